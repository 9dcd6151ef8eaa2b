// The real program started on data folders whose stores are damaged the way disks, crashes and
// other programs leave them: a pipe or a device in a store's place, a folder, a file far too big,
// the temporary file of a save that was killed, a file-size limit. Each time the program must start
// (its window runs and closes normally on SIGTERM), keep the old file and say what it did in WARN
// lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "program_window.h"
#include "screenshot.h"
#include "storage.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::write_bytes;

const std::string program = VARNHOLT_BINARY_DIR "/viewer/varnholt";

const std::string good_book = R"({"entries":[{"id":"123456789","name":"Front desk","favorite":true,"last_used":5}]})";
const std::string good_config =
    "{\n  \"device_id\": \"111222333\",\n  \"device_secret\": \"s3cr3t\",\n  \"mic_on\": true,\n  \"speaker_on\": true,\n"
    "  \"audio_input\": null,\n  \"audio_output\": null,\n  \"start_minimized\": true,\n  \"allow_ai\": true\n}";

std::string kept_aside(const fs::path& path, std::string_view reason) {
    return fmt::format("couldn't read {}: {}; kept it as {}.bad", path.string(), reason, path.string());
}

mode_t type_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & S_IFMT;
}

struct StoreCase {
    const char* name;
    std::function<void(const fs::path& data)> prepare;
    // The WARN lines the program must write, for the data folder.
    std::function<std::vector<std::string>(const fs::path& data)> warnings;
    // What must hold of the data folder after the program ended.
    std::function<void(const fs::path& data)> check;
    long file_size_limit = 0;  // bytes (RLIMIT_FSIZE); 0: none
};

const StoreCase cases[] = {
    {"connections.json is a pipe",
     [](const fs::path& data) { ASSERT_EQ(::mkfifo((data / "connections.json").c_str(), 0600), 0); },
     [](const fs::path& data) { return std::vector{kept_aside(data / "connections.json", "not a regular file")}; },
     [](const fs::path& data) { EXPECT_EQ(type_of(data / "connections.json.bad"), S_IFIFO); }},
    {"viewer.json is a pipe",
     [](const fs::path& data) { ASSERT_EQ(::mkfifo((data / "viewer.json").c_str(), 0600), 0); },
     [](const fs::path& data) { return std::vector{kept_aside(data / "viewer.json", "not a regular file")}; },
     [](const fs::path& data) {
         EXPECT_EQ(type_of(data / "viewer.json.bad"), S_IFIFO);
         EXPECT_EQ(type_of(data / "viewer.json"), S_IFREG);  // written afresh with a new identity
     }},
    {"knowledge.json is a link to /dev/zero",
     [](const fs::path& data) { fs::create_symlink("/dev/zero", data / "knowledge.json"); },
     [](const fs::path& data) { return std::vector{kept_aside(data / "knowledge.json", "not a regular file")}; },
     [](const fs::path& data) { EXPECT_EQ(fs::read_symlink(data / "knowledge.json.bad"), "/dev/zero"); }},
    {"recording.json is a folder",
     [](const fs::path& data) { fs::create_directory(data / "recording.json"); },
     [](const fs::path& data) { return std::vector{kept_aside(data / "recording.json", "Is a directory (os error 21)")}; },
     [](const fs::path& data) {
         // Out of the way, so that saving the setting works again.
         EXPECT_EQ(type_of(data / "recording.json.bad"), S_IFDIR);
         EXPECT_FALSE(fs::exists(data / "recording.json"));
     }},
    {"ai.json is over 64 MiB",
     [](const fs::path& data) {
         write_bytes(data / "ai.json", "{}");
         fs::resize_file(data / "ai.json", protocol::max_store_bytes + 1);
     },
     [](const fs::path& data) { return std::vector{kept_aside(data / "ai.json", "larger than 64 MiB")}; },
     [](const fs::path& data) { EXPECT_EQ(fs::file_size(data / "ai.json.bad"), protocol::max_store_bytes + 1); }},
    {"a save was killed and left its temporary file",
     [](const fs::path& data) {
         write_bytes(data / "connections.json", good_book);
         const fs::path left = data / ".connections.json.00112233445566ff.tmp";
         write_bytes(left, R"({"entries":[{"id":"9)");
         fs::last_write_time(left, fs::file_time_type::clock::now() - 5min);
     },
     [](const fs::path& data) {
         return std::vector{fmt::format("removed {}, left by an interrupted save",
                                        (data / ".connections.json.00112233445566ff.tmp").string())};
     },
     [](const fs::path& data) {
         EXPECT_FALSE(fs::exists(data / ".connections.json.00112233445566ff.tmp"));
         EXPECT_EQ(read_bytes(data / "connections.json"), good_book);
     }},
    {"the audio start marker is a pipe",
     [](const fs::path& data) { ASSERT_EQ(::mkfifo((data / "viewer-audio-starting.txt").c_str(), 0600), 0); },
     [](const fs::path&) { return std::vector<std::string>{}; },
     [](const fs::path& data) { EXPECT_FALSE(fs::exists(fs::symlink_status(data / "viewer-audio-starting.txt"))); }},
    {"files may be at most 100 bytes",
     [](const fs::path& data) {
         // The crash guard switches the microphone off and saves viewer.json, which can't grow.
         write_bytes(data / "viewer.json", good_config);
         write_bytes(data / "viewer-audio-starting.txt", "microphone");
     },
     [](const fs::path&) {
         return std::vector<std::string>{
             "audio: the program ended while opening the microphone last time \u2014 switching it off",
             "couldn't save audio settings: File too large (os error 27)"};
     },
     [](const fs::path& data) {
         EXPECT_EQ(read_bytes(data / "viewer.json"), good_config);
         for (const auto& entry : fs::directory_iterator(data)) {
             EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
         }
     },
     100},
};

// Starts the program on `data` (the rest of its folders in `folder`), waits until its window is up
// and it has written every one of the WARN lines, then closes it with SIGTERM: it must have run
// and ended normally.
void start_and_close(const testing_support::VirtualDisplay& display, const testing_support::TempFolder& folder,
                     const fs::path& data, const std::vector<std::string>& warnings, long file_size_limit = 0) {
    testing_support::ChildEnvironment environment = testing_support::graphics_environment(display.name());
    environment.set["VARNHOLT_DATA_DIR"] = data.string();
    environment.set["VARNHOLT_RENDERER"] = "opengl";
    environment.set["HOME"] = (folder / "home").string();
    environment.set["XDG_CONFIG_HOME"] = (folder / "config").string();
    environment.set["XDG_CACHE_HOME"] = (folder / "cache").string();
    environment.set["XDG_DATA_HOME"] = (folder / "share").string();
    std::vector<std::string> args = {program};
    if (file_size_limit > 0) args = {"/usr/bin/prlimit", fmt::format("--fsize={}", file_size_limit), program};
    // The output comes through a pipe: a file would be held to the file-size limit too.
    testing_support::RunningChild child(args, environment, "");
    ASSERT_TRUE(child.started());

    auto all_warned = [&](const std::string& output) {
        for (const std::string& warning : warnings) {
            if (output.find("] WARN  [main] " + warning + "\n") == std::string::npos) return false;
        }
        return true;
    };
    std::string window;
    auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline && child.running()) {
        if (window.empty()) window = testing_support::find_window(display.name(), "^Varnholt$");
        if (!window.empty() && all_warned(child.output())) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(child.running()) << child.output();
    EXPECT_FALSE(window.empty()) << "no window appeared\n" << child.output();
    // Closing normally shows that the window's event loop runs: nothing hangs at start-up.
    const testing_support::ChildResult ended = child.stop(30s);
    EXPECT_FALSE(ended.timed_out) << ended.output;
    EXPECT_EQ(ended.exit_code, 0) << ended.output;
    for (const std::string& warning : warnings) {
        EXPECT_NE(ended.output.find("] WARN  [main] " + warning + "\n"), std::string::npos) << warning << "\n" << ended.output;
    }
}

TEST(DamagedStores, TheProgramStartsKeepsTheOldFileAndWarns) {
    testing_support::VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    ASSERT_FALSE(testing_support::find_program("xdotool").empty());
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempFolder folder;
        const fs::path data = folder / "data";
        fs::create_directories(data);
        c.prepare(data);
        if (::testing::Test::HasFatalFailure()) return;
        start_and_close(display, folder, data, c.warnings(data), c.file_size_limit);
        c.check(data);
    }
}

TEST(DamagedStores, EveryDamagedStoreIsKeptOnceAndNoCopyIsLost) {
    testing_support::VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    testing_support::TempFolder folder;
    const fs::path data = folder / "data";
    fs::create_directories(data);
    const fs::path book = data / "connections.json";
    // The user's computers in a file cut short, then another damage of it.
    const std::string first = good_book.substr(0, good_book.size() - 3);
    const std::string second = "{\"entries\":[{\"id\":123}]}";
    const struct {
        const std::string& damaged;
        std::string warning;
    } starts[] = {
        {first, kept_aside(book, "EOF while parsing an object at line 1 column 79")},
        {second, fmt::format("couldn't read {}: invalid type: integer `123`, expected a string at line 1 column 21; "
                             "kept it as {}.bad.2",
                             book.string(), book.string())},
        {first, fmt::format("couldn't read {}: EOF while parsing an object at line 1 column 79; already kept as {}.bad",
                            book.string(), book.string())},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.warning);
        write_bytes(book, start.damaged);
        start_and_close(display, folder, data, {start.warning});
        if (::testing::Test::HasFailure()) return;
    }
    // Two copies, each holding the damage it was made from; the third start added none.
    std::vector<std::string> copies;
    for (const auto& entry : fs::directory_iterator(data)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("connections.json.")) copies.push_back(name);
    }
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<std::string>{"connections.json.bad", "connections.json.bad.2"}));
    EXPECT_EQ(read_bytes(data / "connections.json.bad"), first);
    EXPECT_EQ(read_bytes(data / "connections.json.bad.2"), second);
}

}  // namespace
