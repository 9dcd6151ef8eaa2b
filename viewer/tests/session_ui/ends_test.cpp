// The App with a real session window on the fake host: opening on a connect, automatic recording,
// saved audio choices, and every way a session ends (Disconnect, the host's end, a reset, a
// time-out), each leaving full screen and returning to the home window with the reason, with no
// thread or socket of the session left.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "session_ui/app_support.h"

namespace {

using namespace std::chrono_literals;
using protocol::Message;
using session_support::ResourceCount;
using session_ui_support::AppWithHost;

constexpr std::string_view interrupted =
    "The connection was interrupted (by the network, the server, or the other computer).";
constexpr std::string_view timed_out =
    "The connection timed out: nothing arrived from the other side for too long. The network between the "
    "computers and the server may have dropped.";

enum class End { Disconnect, HostEnds, Reset, TimeOut };

TEST(SessionEnds, EveryEndLeavesFullScreenAndLeavesNothingOfTheSession) {
    struct Case {
        End end;
        std::string reason;  // empty: contains the host's text
    };
    const Case cases[] = {
        {End::Disconnect, "You ended the session."},
        {End::HostEnds, "The remote user ended the session."},
        {End::Reset, std::string(interrupted)},
        {End::TimeOut, std::string(timed_out)},
    };
    for (const Case& c : cases) {
        AppWithHost fixture;
        ResourceCount before;
        if (c.end == End::TimeOut) fixture.read_timeout = 300ms;
        ASSERT_TRUE(fixture.connect()) << c.reason;
        EXPECT_EQ(fixture.ui.window.maximized, 1);
        ASSERT_TRUE(fixture.click("Full screen"));
        ASSERT_TRUE(fixture.ui.window.full);
        testing_support::LogCapture log;
        std::size_t sent_before_end = 0;
        switch (c.end) {
        case End::Disconnect:
            ASSERT_TRUE(fixture.host.wait_until([](const fake_host::Record& r) { return r.session_started; }));
            fixture.frame();
            sent_before_end = fixture.host.record().messages.size();
            ASSERT_TRUE(fixture.click("Disconnect"));
            break;
        case End::HostEnds: ASSERT_TRUE(fixture.host.send(Message::SessionEnded{c.reason})); break;
        case End::Reset: ASSERT_TRUE(fixture.host.run(fake_host::step::Reset{})); break;
        case End::TimeOut: break;  // the host says nothing; the connection's read time-out runs out
        }
        ASSERT_TRUE(fixture.frames_until([&] { return fixture.app->session == nullptr; })) << c.reason;
        fixture.frame();
        EXPECT_EQ(fixture.app->home.notice, c.reason);
        EXPECT_FALSE(fixture.app->home.notice_is_error);
        EXPECT_TRUE(log.has("INFO ", "session ended: " + c.reason)) << log.text();
        EXPECT_FALSE(fixture.ui.window.full) << c.reason;
        EXPECT_NE(fixture.ui.widgets().find("Home"), nullptr) << c.reason;  // the home window's navigation
        EXPECT_FALSE(fixture.ui.textures.entries.contains("remote-screen")) << c.reason;
        ASSERT_TRUE(fixture.host.wait_finished()) << c.reason;
        if (c.end == End::Disconnect) {
            // The connection was shut down without a word to the host.
            const fake_host::Record record = fixture.host.record();
            EXPECT_EQ(record.messages.size(), sent_before_end) << session_ui_support::describe(record.messages.back());
            ASSERT_TRUE(record.viewer_end);
            EXPECT_EQ(record.viewer_end->kind, protocol::ErrorKind::UnexpectedEof);
        }
        EXPECT_TRUE(before.settled()) << c.reason << ": " << before.report();
    }
}

TEST(SessionEnds, AutomaticRecordingRunsUntilTheEndAndAudioChoicesAreSaved) {
    AppWithHost fixture;
    fixture.app->auto_record = true;
    ASSERT_TRUE(fixture.connect());
    ASSERT_TRUE(fixture.host.wait_until([](const fake_host::Record& r) {
        return r.count<Message::RecordingState>() == 1 && r.count<Message::KeyframeRequest>() >= 1;
    }));
    // The speaker was on: switching it off in the toolbar becomes the saved choice.
    ASSERT_TRUE(fixture.app->config.speaker_on);
    ASSERT_TRUE(fixture.click("Speaker"));
    EXPECT_FALSE(fixture.app->config.speaker_on);
    const std::optional<std::string> saved = testing_support::read_bytes(fixture.data / "viewer.json");
    ASSERT_TRUE(saved);
    EXPECT_NE(saved->find("\"speaker_on\": false"), std::string::npos) << *saved;

    ASSERT_TRUE(fixture.host.send(Message::SessionEnded{"Bye."}));
    ASSERT_TRUE(fixture.frames_until([&] { return fixture.app->session == nullptr; }));
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(fixture.environment.recordings())) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    const auto recording = session_support::read_recording(files[0]);
    ASSERT_TRUE(recording);  // closed whole: every record complete
    EXPECT_NE(recording->header.find("\"host_id\":\"123456789\""), std::string::npos) << recording->header;
}

}  // namespace
