// Saves that fail, as a user meets them: the data folder on a small file system of the test's own
// that fills up, or that is mounted read-only. Each store's change is shown as "Couldn't save
// {file}: {error}", stays in memory, is saved again every 5 s while it stays unsaved (and at the
// next change), and once more when the App goes; the notice goes once the save succeeds. A
// knowledge import whose save failed says so instead of "Added …".
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/knowledge.h"
#include "app/app.h"
#include "app/knowledge_workers.h"
#include "child_process.h"
#include "http_server.h"
#include "log_capture.h"
#include "program_window.h"
#include "small_disk.h"
#include "temp_folder.h"
#include "ui_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::read_bytes;
using testing_support::ScopedEnv;
using testing_support::SmallDisk;
using testing_support::write_bytes;

constexpr std::uint64_t disk_bytes = SmallDisk::default_bytes;
constexpr std::string_view full = SmallDisk::full_text;
constexpr std::string_view read_only = SmallDisk::read_only_text;

// The App on a data folder of the small disk, with a clock the test moves.
struct AppOnDisk {
    explicit AppOnDisk(const fs::path& folder) : data(folder), data_env("VARNHOLT_DATA_DIR", folder.string()) {}

    void start() {
        app::Services services;
        services.list_devices = [] {
            return std::pair<std::vector<std::string>, std::vector<std::string>>({"Mic A"}, {"Speaker A"});
        };
        services.store_clock = [now = now] { return now->load(); };
        app = app::create_app(gui::CreationContext{ui.context}, std::move(services));
    }
    void frame() { ui.frame([&](gui::Frame& f) { app->update(f); }); }
    bool click(std::string_view label) { return ui.click(label, [&](gui::Frame& f) { app->update(f); }); }
    // Stars the saved computer, or takes its star off.
    bool toggle_star() { return click(ui.widgets().find("☆") ? "☆" : "★"); }
    void advance(std::chrono::milliseconds by) { now->store(now->load() + by); }
    std::string file(std::string_view name) const { return read_bytes(data / name).value_or("(none)"); }
    // The notice as the last frame drew it, or "(none)". A failure seen in a frame is the notice
    // from the next one on.
    std::string shown_notice() const {
        if (!app->home.notice) return "(none)";
        return ui.widgets().find_text(*app->home.notice) ? *app->home.notice : "(not drawn) " + *app->home.notice;
    }

    fs::path data;
    ScopedEnv data_env;
    std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>> now =
        std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::now());
    testing_support::UiHarness ui{ImVec2(1280, 2000)};
    std::unique_ptr<app::App> app;
};

constexpr std::string_view one_computer = R"({"entries":[{"id":"123456789","name":"","favorite":false,"last_used":5}]})";
constexpr std::string_view one_source =
    R"({"sources":[{"id":1,"name":"howto.txt","kind":"TXT","added":0,"chunks":1,"chars":4}],"chunks":[{"source":1,"text":"howto"}],"next_id":1})";
constexpr std::string_view assistant_on =
    "{\"enabled\": true, \"provider\": \"Ollama\", \"model\": \"llama3.1\", \"endpoint\": \"http://127.0.0.1:9\"}";

// Each store, changed through its page as a user changes it.
struct StoreCase {
    std::string file;
    std::function<void(const fs::path&)> prepare;  // the files before the start
    app::HomePage page;
    std::function<void(AppOnDisk&)> change;
    std::string saved_part;  // what the file holds once the change is saved
};

std::vector<StoreCase> store_cases() {
    return {
        {"connections.json", [](const fs::path& d) { write_bytes(d / "connections.json", std::string(one_computer)); },
         app::HomePage::Home, [](AppOnDisk& a) { ASSERT_TRUE(a.toggle_star()); }, "\"favorite\": true"},
        {"recording.json", [](const fs::path&) {}, app::HomePage::Settings,
         [](AppOnDisk& a) { ASSERT_TRUE(a.click("Record every session automatically")); }, "\"auto\": true"},
        {"ai.json", [](const fs::path&) {}, app::HomePage::Settings, [](AppOnDisk& a) { ASSERT_TRUE(a.click("Enabled")); },
         "\"enabled\": true"},
        {"viewer.json", [](const fs::path&) {}, app::HomePage::Settings,
         [](AppOnDisk& a) {
             ASSERT_TRUE(a.click("settings-spk"));
             a.frame();
             ASSERT_TRUE(a.click("Speaker A"));
         },
         "\"audio_output\": \"Speaker A\""},
        {"knowledge.json",
         [](const fs::path& d) {
             write_bytes(d / "knowledge.json", std::string(one_source));
             write_bytes(d / "ai.json", std::string(assistant_on));
         },
         app::HomePage::Settings, [](AppOnDisk& a) { ASSERT_TRUE(a.click("Remove")); }, "\"sources\":[]"},
    };
}

TEST(FailedSaves, EveryStoreOnAFullDiskIsShownKeptAndSavedWhenRoomReturns) {
    const std::string error = SmallDisk::run(disk_bytes, [](SmallDisk& disk) {
        int n = 0;
        for (const StoreCase& c : store_cases()) {
            SCOPED_TRACE(c.file);
            AppOnDisk a(disk / fmt::format("data-{}", n++));
            c.prepare(a.data);
            a.start();
            a.app->home.page = c.page;
            a.frame();
            a.frame();
            const std::string before = a.file(c.file);
            EXPECT_EQ(before.find(c.saved_part), std::string::npos) << before;

            disk.fill();
            LogCapture log;
            c.change(a);
            a.frame();
            const std::string notice = fmt::format("Couldn't save {}: {}", c.file, full);
            EXPECT_EQ(a.shown_notice(), notice);
            EXPECT_TRUE(a.app->home.notice_is_error);
            EXPECT_EQ(a.file(c.file), before);  // the old file stays whole
            // Still unsaved a moment before the next try.
            a.advance(4900ms);
            a.frame();
            EXPECT_EQ(a.file(c.file), before);
            EXPECT_EQ(a.shown_notice(), notice);

            // Room again: the next try saves what the user did, and the notice goes.
            disk.make_room();
            a.advance(100ms);
            a.frame();
            EXPECT_NE(a.file(c.file).find(c.saved_part), std::string::npos) << a.file(c.file);
            a.frame();
            EXPECT_EQ(a.shown_notice(), "(none)");
            EXPECT_TRUE(log.has("INFO ", fmt::format("saved {} after its earlier save failed", c.file))) << log.text();
            // The tries that failed in between wrote no line of their own.
            EXPECT_EQ(log.count("INFO ", fmt::format("saved {} after its earlier save failed", c.file)), 1);
        }
    });
    if (!error.empty()) GTEST_SKIP() << SmallDisk::skip_text(error);
}

TEST(FailedSaves, TheNextChangeSavesAndTheEndSavesWhatIsLeft) {
    const std::string error = SmallDisk::run(disk_bytes, [](SmallDisk& disk) {
        AppOnDisk a(disk / "data");
        write_bytes(a.data / "connections.json", std::string(one_computer));
        a.start();
        a.frame();

        // A later change saves the earlier one with it.
        disk.fill();
        ASSERT_TRUE(a.toggle_star());
        a.frame();
        EXPECT_EQ(a.shown_notice(), fmt::format("Couldn't save connections.json: {}", full));
        disk.make_room();
        ASSERT_TRUE(a.toggle_star());
        a.frame();
        EXPECT_NE(a.file("connections.json").find("\"favorite\": false"), std::string::npos);
        EXPECT_EQ(a.shown_notice(), "(none)");

        // A change still unsaved when the program ends is saved as the App goes.
        disk.fill();
        ASSERT_TRUE(a.toggle_star());
        a.frame();
        disk.make_room();
        a.app.reset();
        EXPECT_NE(a.file("connections.json").find("\"favorite\": true"), std::string::npos) << a.file("connections.json");

        // And when even that fails, the log says what is lost.
        a.start();
        a.frame();
        disk.fill();
        ASSERT_TRUE(a.toggle_star());
        a.frame();
        LogCapture log;
        a.app.reset();
        EXPECT_TRUE(log.has("WARN ", fmt::format("couldn't save connections.json as the program ends: {}; its last "
                                                 "changes are lost",
                                                 full)))
            << log.text();
        disk.make_room();
    });
    if (!error.empty()) GTEST_SKIP() << SmallDisk::skip_text(error);
}

TEST(FailedSaves, AReadOnlyDataFolderIsShownAndSavedOnceItIsWritable) {
    const std::string error = SmallDisk::run(disk_bytes, [](SmallDisk& disk) {
        AppOnDisk a(disk / "data");
        write_bytes(a.data / "connections.json", std::string(one_computer));
        disk.set_read_only(true);
        // No viewer.json yet: the new device identity can't be written at the start.
        a.start();
        a.frame();
        a.frame();  // the notice comes at the end of the frame that saw the failure
        EXPECT_EQ(a.shown_notice(), fmt::format("Couldn't save viewer.json: {}", read_only));
        ASSERT_TRUE(a.toggle_star());
        a.frame();
        EXPECT_EQ(a.shown_notice(), fmt::format("Couldn't save connections.json: {}", read_only));

        disk.set_read_only(false);
        a.advance(app::resave_every);
        a.frame();
        a.frame();
        EXPECT_NE(a.file("viewer.json").find(a.app->config.device_id), std::string::npos) << a.file("viewer.json");
        EXPECT_NE(a.file("connections.json").find("\"favorite\": true"), std::string::npos);
        EXPECT_EQ(a.shown_notice(), "(none)");
    });
    if (!error.empty()) GTEST_SKIP() << SmallDisk::skip_text(error);
}

TEST(FailedSaves, AKnowledgeImportOnAFullDiskSaysItCouldntSave) {
    const std::string error = SmallDisk::run(disk_bytes, [](SmallDisk& disk) {
        AppOnDisk a(disk / "data");
        write_bytes(a.data / "in" / "howto.txt", "Restart the router.");
        write_bytes(a.data / "in" / "sheet.xlsx", "PK");
        a.start();
        a.frame();
        app::KnowledgeImport shared{a.app->knowledge, a.app->knowledge_page.status, a.app->knowledge_page.busy,
                                    a.ui.context, {}};
        const std::string not_saved = fmt::format("Couldn't save knowledge.json: {}", full);

        disk.fill();
        const fs::path in = a.data / "in";
        app::add_files_thread_main(shared, [&](const platform::desktop::PickerRequest&) {
            return std::optional(std::vector<fs::path>{in / "howto.txt", in / "sheet.xlsx"});
        });
        // The file that couldn't be read keeps its note after the failed save's.
        EXPECT_EQ(shared.status.peek(), not_saved + " · " + (in / "sheet.xlsx").string() +
                                            ": this file type isn't supported. Use PDF, Word (.docx), text, Markdown, "
                                            "HTML or CSV.");
        a.frame();
        a.frame();
        EXPECT_EQ(a.shown_notice(), not_saved);

        testing_support::LocalHttpServer server;
        server.server().Get("/faq", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<li>Unplug it</li>", "text/html");
        });
        server.start();
        app::add_link_thread_main(server.url("/faq"), shared);
        EXPECT_EQ(shared.status.peek(), not_saved);

        // Both documents stayed in the store and reach the file once there is room.
        disk.make_room();
        a.advance(app::resave_every);
        a.frame();
        const std::string saved = a.file("knowledge.json");
        EXPECT_NE(saved.find("\"name\":\"howto.txt\""), std::string::npos) << saved;
        EXPECT_NE(saved.find("\"name\":\"" + server.url("/faq") + "\""), std::string::npos) << saved;
    });
    if (!error.empty()) GTEST_SKIP() << SmallDisk::skip_text(error);
}

// The real program on a full data folder: the notice is on screen from the first frame, and goes
// once the next try (in 5 s, with nothing else going on in the window) has saved.
TEST(FailedSaves, TheProgramOnAFullDiskShowsTheNoticeUntilThereIsRoom) {
    const std::string error = SmallDisk::run(disk_bytes, [](SmallDisk& disk) {
        testing_support::VirtualDisplay display;
        if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
        testing_support::TempFolder out;
        const fs::path data = disk / "data";
        fs::create_directories(data);
        disk.fill();
        testing_support::ChildEnvironment environment = testing_support::graphics_environment(display.name());
        environment.set["VARNHOLT_DATA_DIR"] = data.string();
        environment.set["VARNHOLT_RENDERER"] = "software";
        testing_support::RunningChild program({VARNHOLT_BINARY_DIR "/viewer/varnholt"}, environment, (out / "output.txt").string());
        ASSERT_TRUE(program.started());
        testing_support::ProgramWindow shown{.display = display.name(), .shot_file = out / "shot.ppm", .process = &program};
        shown.window = shown.until_window("^Varnholt$", 120s);
        ASSERT_FALSE(shown.window.empty()) << program.output();
        // The error notice's fill, across the top of the page, right of the text.
        const testing_support::PixelCheck notice[] = {{"error notice", 900, 35, {0xFE, 0xE2, 0xE2}}};
        const testing_support::PixelCheck no_notice[] = {{"page without a notice", 900, 35, {0xF4, 0xF6, 0xF9}}};
        EXPECT_EQ(shown.until_shown([&](const auto& picture) { return testing_support::pixel_failures(picture, notice); }), "")
            << program.output();
        EXPECT_NE(program.output().find(fmt::format("WARN  [main] couldn't save {}: {}", (data / "viewer.json").string(), full)),
                  std::string::npos)
            << program.output();
        EXPECT_FALSE(fs::exists(data / "viewer.json"));

        disk.make_room();
        EXPECT_EQ(shown.until_shown([&](const auto& picture) { return testing_support::pixel_failures(picture, no_notice); },
                                    30s),
                  "")
            << program.output();
        EXPECT_NE(program.output().find("INFO  [main] saved viewer.json after its earlier save failed"), std::string::npos)
            << program.output();
        EXPECT_TRUE(fs::exists(data / "viewer.json"));
        EXPECT_EQ(program.stop(30s).exit_code, 0);
    });
    if (!error.empty()) GTEST_SKIP() << SmallDisk::skip_text(error);
}

}  // namespace
