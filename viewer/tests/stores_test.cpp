// What every file of the program shares: the data folder, the log, the stores and the recordings
// are their owner's alone (folders 0700, files 0600), since they hold host IDs, file names, screens
// and chat; a text that isn't UTF-8 is written with U+FFFD instead of failing the save; and a store
// whose save fails says so in a WARN line each time.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/knowledge.h"
#include "ai/provider_settings.h"
#include "app/book.h"
#include "applog.h"
#include "config.h"
#include "log_capture.h"
#include "recording/recorder.h"
#include "recording/settings.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A umask that would let everyone read, for the length of a test.
struct OpenUmask {
    mode_t old = ::umask(022);
    ~OpenUmask() { ::umask(old); }
};

TEST(Stores, EveryFileAndTheFoldersMadeForThemAreTheOwnersAlone) {
    OpenUmask umask;
    TempFolder folder;
    const fs::path data = folder / "new" / "Varnholt";
    ScopedEnv data_env("VARNHOLT_DATA_DIR", data.string());

    // The log makes the data folder first, as at start-up.
    {
        applog::Log log(applog::Log::Options{-1, &applog::system_now});
        log.open(data / "viewer.log");
    }
    EXPECT_EQ(mode_of(folder / "new"), 0700u);
    EXPECT_EQ(mode_of(data), 0700u);

    struct Case {
        const char* file;
        std::function<void(const fs::path&)> save;
    };
    const Case cases[] = {
        {"viewer.log", [](const fs::path&) {}},
        {"viewer.json", [](const fs::path&) { ASSERT_TRUE(protocol::Config{}.save("viewer.json")); }},
        {"connections.json",
         [](const fs::path& path) {
             app::Book book;
             book.path = path;
             ASSERT_TRUE(book.save());
         }},
        {"recording.json", [](const fs::path& path) { ASSERT_TRUE(recording::RecordSettings{}.save(path)); }},
        {"ai.json", [](const fs::path& path) { ASSERT_TRUE(ai::provider::AiConfig{}.save(path).has_value()); }},
        {"knowledge.json", [](const fs::path& path) { ASSERT_TRUE(ai::knowledge::Knowledge{}.save(path).has_value()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        c.save(data / c.file);
        EXPECT_EQ(mode_of(data / c.file), 0600u);
    }

    // A recording and the folder made for it.
    recording::RecorderEnv env = recording::RecorderEnv::real();
    const fs::path recordings = folder / "Documents" / "Varnholt Recordings";
    env.folder = [recordings] { return recordings; };
    recording::Recorder recorder(env);
    auto started = recording::start(recorder, "Front desk", "123 456 789");
    ASSERT_TRUE(started) << started.error();
    auto stopped = recording::stop(recorder);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(mode_of(recordings), 0700u);
    EXPECT_EQ(mode_of(folder / "Documents"), 0700u);
    EXPECT_EQ(mode_of(*stopped), 0600u);
}

TEST(Stores, ATextThatIsntUtf8IsSavedAsTheReplacementCharacter) {
    TempFolder folder;
    const std::string bad = "Front \xff desk";
    const std::string replaced = "Front \xef\xbf\xbd desk";

    app::Book book;
    book.path = folder / "connections.json";
    book.entries.push_back(app::Entry{"123456789", bad, false, 5, std::nullopt});
    ASSERT_TRUE(book.save());
    EXPECT_EQ(app::Book::load(book.path).entries.at(0).name, replaced);

    ai::provider::AiConfig ai;
    ai.model = bad;
    ASSERT_TRUE(ai.save(folder / "ai.json").has_value());
    EXPECT_EQ(ai::provider::AiConfig::load(folder / "ai.json").model, replaced);
}

TEST(Stores, EverySaveThatFailsIsLogged) {
    // Nobody reports these saves' failures, so the store logs each one.
    TempFolder folder;
    testing_support::write_bytes(folder / "file", "");
    const fs::path under_file = folder / "file";
    struct Case {
        const char* name;
        fs::path path;
        std::function<std::string(const fs::path&)> save;  // the error text
    };
    const Case cases[] = {
        {"saved computers", under_file / "connections.json",
         [](const fs::path& path) {
             app::Book book;
             book.path = path;
             auto saved = book.save();
             return saved ? std::string() : saved.error().text;
         }},
        {"recording setting", under_file / "recording.json",
         [](const fs::path& path) {
             auto saved = recording::RecordSettings{true}.save(path);
             return saved ? std::string() : saved.error().text;
         }},
        {"knowledge", under_file / "knowledge.json",
         [](const fs::path& path) {
             auto saved = ai::knowledge::Knowledge{}.save(path);
             return saved ? std::string() : saved.error();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::LogCapture log;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            const std::string error = c.save(c.path);
            ASSERT_FALSE(error.empty());
            EXPECT_EQ(log.count("WARN ", fmt::format("couldn't save {}: {}", c.path.string(), error)), attempt);
        }
    }
}

}  // namespace
