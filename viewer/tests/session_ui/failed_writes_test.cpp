// A session whose writes fail, on a small file system of the test's own that fills up: a
// recording stopped by a failed write tells the host (its last RecordingState is false) and the
// supporter (the toast with the reason), and leaves no file that holds nothing; a store that can't
// be saved during a session is said in the session's toast and saved once there is room.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "recording/reader.h"
#include "session_ui/app_support.h"
#include "small_disk.h"

namespace {

namespace fs = std::filesystem;
using protocol::Message;
using session_ui_support::AppWithHost;
using testing_support::LogCapture;
using testing_support::SmallDisk;

// A keyframe larger than the recorder's write buffer: recording it writes to the file at once.
Message large_keyframe() { return Message::Video{64, 64, true, protocol::Bytes(12 * 1024, 0x17)}; }

// The RecordingState values the host received, in order.
std::vector<bool> recording_states(const fake_host::Record& record) {
    std::vector<bool> states;
    for (const Message& message : record.messages) {
        if (const auto* state = message.get<Message::RecordingState>()) states.push_back(state->recording);
    }
    return states;
}

// The path of the recording the log says was started since `log` began.
fs::path started_recording(const LogCapture& log) {
    for (const testing_support::LoggedLine& line : log.lines()) {
        if (line.message.starts_with("recording started: ")) return line.message.substr(19);
    }
    return {};
}

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) files.push_back(entry.path());
    return files;
}

TEST(FailedWrites, AnAutomaticRecordingOnAFullDiskTellsTheHostItStoppedAndLeavesNoFile) {
    const std::string error = SmallDisk::run(SmallDisk::default_bytes, [](SmallDisk& disk) {
        const fs::path recordings = disk / "Varnholt Recordings";
        fs::create_directories(recordings);
        AppWithHost fixture(std::nullopt, recordings);
        fixture.app->auto_record = true;
        disk.fill();
        LogCapture log;
        ASSERT_TRUE(fixture.connect());
        ASSERT_TRUE(fixture.host.wait_until([](const fake_host::Record& r) { return r.count<Message::RecordingState>() == 1; }));
        const fs::path path = started_recording(log);
        ASSERT_FALSE(path.empty()) << log.text();

        ASSERT_TRUE(fixture.host.send(large_keyframe()));
        const std::string toast =
            fmt::format("Recording stopped: couldn't write {}: {}. Nothing of it could be kept.", path.filename().string(), SmallDisk::full_text);
        EXPECT_TRUE(fixture.frames_until([&] { return fixture.ui.widgets().find_text(toast) != nullptr; })) << log.text();
        // The customer is told at once that the recording ended, and nothing is left behind.
        EXPECT_TRUE(fixture.host.wait_until([](const fake_host::Record& r) { return r.count<Message::RecordingState>() == 2; }));
        EXPECT_EQ(recording_states(fixture.host.record()), (std::vector<bool>{true, false}));
        EXPECT_EQ(files_in(recordings), std::vector<fs::path>{});
        EXPECT_TRUE(log.has("WARN ", "recording: couldn't write (disk full?); recording stopped")) << log.text();
        EXPECT_TRUE(log.has("WARN ", fmt::format("recording: {} held no complete record; removed it", path.string())));
        EXPECT_EQ(log.text().find("recording saved: "), std::string::npos) << log.text();
        EXPECT_NE(fixture.ui.widgets().find("Record"), nullptr);  // the toolbar offers Record again

        // The session's end has no recording to stop: the host hears nothing more of it.
        disk.make_room();
        ASSERT_TRUE(fixture.click("Disconnect"));
        ASSERT_TRUE(fixture.frames_until([&] { return fixture.app->session == nullptr; }));
        EXPECT_EQ(recording_states(fixture.host.record()), (std::vector<bool>{true, false}));
    });
    if (!error.empty()) GTEST_SKIP() << SmallDisk::skip_text(error);
}

TEST(FailedWrites, ARecordingThatFillsTheDiskKeepsWhatWasWritten) {
    const std::string error = SmallDisk::run(SmallDisk::default_bytes, [](SmallDisk& disk) {
        const fs::path recordings = disk / "Varnholt Recordings";
        AppWithHost fixture(std::nullopt, recordings);
        ASSERT_TRUE(fixture.connect());
        LogCapture log;
        ASSERT_TRUE(fixture.click("Record"));
        ASSERT_TRUE(fixture.host.wait_until([](const fake_host::Record& r) { return r.count<Message::RecordingState>() == 1; }));
        const fs::path path = started_recording(log);
        ASSERT_TRUE(fixture.host.send(large_keyframe()));
        ASSERT_TRUE(session_support::eventually([&] {
            std::error_code ignored;
            return fs::file_size(path, ignored) > 12 * 1024 && !ignored;
        }));

        disk.fill();
        ASSERT_TRUE(fixture.host.send(large_keyframe()));
        const std::string toast = fmt::format(
            "Recording stopped: couldn't write {}: {}. What was recorded until then is on the Recordings page.",
            path.filename().string(), SmallDisk::full_text);
        EXPECT_TRUE(fixture.frames_until([&] { return fixture.ui.widgets().find_text(toast) != nullptr; })) << log.text();
        EXPECT_TRUE(fixture.host.wait_until([](const fake_host::Record& r) { return r.count<Message::RecordingState>() == 2; }));
        EXPECT_EQ(recording_states(fixture.host.record()), (std::vector<bool>{true, false}));
        EXPECT_TRUE(log.has("INFO ", "recording saved: " + path.string())) << log.text();
        disk.make_room();
        auto kept = recording::Recording::open(path);
        ASSERT_TRUE(kept) << kept.error();
        ASSERT_GE(kept->index.size(), 1u);
        EXPECT_TRUE(kept->index.front().keyframe);
    });
    if (!error.empty()) GTEST_SKIP() << SmallDisk::skip_text(error);
}

TEST(FailedWrites, ASaveThatFailsDuringASessionIsItsToastAndIsMadeGoodLater) {
    const std::string error = SmallDisk::run(SmallDisk::default_bytes, [](SmallDisk& disk) {
        const fs::path data = disk / "data";
        AppWithHost fixture(data);
        disk.fill();
        // The computer just connected to can't be saved.
        ASSERT_TRUE(fixture.connect());
        const std::string toast = fmt::format("Couldn't save connections.json: {}", SmallDisk::full_text);
        EXPECT_TRUE(fixture.frames_until([&] { return fixture.ui.widgets().find_text(toast) != nullptr; }));
        EXPECT_FALSE(fs::exists(data / "connections.json"));

        disk.make_room();
        ASSERT_TRUE(fixture.click("Disconnect"));
        ASSERT_TRUE(fixture.frames_until([&] { return fixture.app->session == nullptr; }));
        // Saved at the latest as the program ends.
        fixture.app.reset();
        const std::optional<std::string> saved = testing_support::read_bytes(data / "connections.json");
        ASSERT_TRUE(saved);
        EXPECT_NE(saved->find("\"id\": \"123456789\""), std::string::npos) << *saved;
    });
    if (!error.empty()) GTEST_SKIP() << SmallDisk::skip_text(error);
}

}  // namespace
