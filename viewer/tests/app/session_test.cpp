// The App's connect service and the session window it opens, over the fake rendezvous server and
// host: the connect's outcome, the remote picture on screen, recordings, both ways a session ends,
// and the voice threads of an assistant that listens to the call.
#include <gtest/gtest.h>

#include "app/session.h"
#include "audio.h"
#include "fake_ai.h"
#include "fake_host.h"
#include "session/support.h"
#include "speech.h"
#include "temp_folder.h"
#include "ui_harness.h"

namespace {

using namespace std::chrono_literals;
using fake_host::Host;
using fake_host::Record;
using protocol::Message;

// Makes the request the Home page would make for this host. The code decides the outcome: these
// hosts accept "123456" and refuse "654321".
app::ConnectRequest request_for(const Host& host, std::string code) {
    app::ConnectRequest request;
    request.config = session_support::config_for(host);
    request.host_id = "123456789";
    request.secret = std::move(code);
    request.context = std::make_shared<gui::CountingContext>();
    return request;
}

// The picture size set here is the one ShowsTheRemotePictureAndEndsOnDisconnect expects of the
// texture.
fake_host::Options streaming_host() {
    fake_host::Options options;
    options.video = session_support::test_video(320, 240);
    return options;
}

// An open session window with everything it needs. The order of the members matters: view is
// destroyed first, while the host and the environment it talks to still exist.
struct OpenView {
    session_support::Environment environment;
    Host host{streaming_host()};
    std::unique_ptr<app::SessionView> view;

    OpenView() {
        // Opening goes in two steps: the connect yields either an error text or a function, and
        // calling that function with the window's arguments makes the view.
        app::ConnectResult result = app::connect_session(request_for(host, "123456"), environment.options());
        if (!result) {
            // GoogleTest's fatal assertions can't be used in a constructor. The failure is noted
            // and view stays null, so every test using this checks view before anything else.
            ADD_FAILURE() << result.error();
            return;
        }
        app::SessionWindowArgs args;
        args.name = "Front desk";
        view = (*result)(std::move(args));
    }
};

TEST(AppSession, AFailedConnectGivesTheConnectText) {
    session_support::Environment environment;
    Host host;
    app::ConnectResult result = app::connect_session(request_for(host, "654321"), environment.options());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Access denied: wrong access code.");
}

TEST(AppSession, ShowsTheRemotePictureAndEndsOnDisconnect) {
    OpenView open;
    ASSERT_TRUE(open.view);
    EXPECT_EQ(open.view->name(), "Front desk");
    testing_support::UiHarness ui;
    // While the session runs show() returns nothing; a value means that it has ended and says why.
    auto draw = [&](gui::Frame& frame) { EXPECT_FALSE(open.view->show(frame)); };
    ASSERT_TRUE(open.host.run(fake_host::step::StreamVideo{2}));
    // The picture arrives on its own time and becomes a texture only when the view is drawn, so
    // each try draws a frame before looking.
    ASSERT_TRUE(session_support::eventually([&] {
        ui.frame(draw);
        return ui.textures.entries.contains("remote-screen");
    }));
    EXPECT_EQ(ui.textures.entries.at("remote-screen").width, 320u);
    EXPECT_EQ(ui.textures.entries.at("remote-screen").height, 240u);
    // The picture may have come with the very first frame, whose toolbar the toolkit has not yet
    // fitted to its tiles; the next frame places them where they stay.
    ui.frame(draw);

    std::optional<std::string> ended;
    // The click needs its own draw function: the one above treats an end as a failure, while this
    // one keeps what show() returned.
    ASSERT_TRUE(ui.click("Disconnect", [&](gui::Frame& frame) { ended = open.view->show(frame); }));
    EXPECT_EQ(ended, "You ended the session.");
    // Closing on this side isn't enough; the host must learn of it too, within ten seconds.
    EXPECT_TRUE(open.host.wait_until([](const Record& r) { return r.finished; }, 10s));
}

TEST(AppSession, TheHostsEndReasonEndsTheView) {
    OpenView open;
    ASSERT_TRUE(open.view);
    ASSERT_TRUE(open.host.run(fake_host::step::Send{Message::SessionEnded{"The supporter was disconnected."}}));
    testing_support::UiHarness ui;
    std::optional<std::string> ended;
    // Draws until show() returns a value and then stops, so the message may take as long as it
    // needs within the limit of eventually().
    ASSERT_TRUE(session_support::eventually([&] {
        ui.frame([&](gui::Frame& frame) { ended = open.view->show(frame); });
        return ended.has_value();
    }));
    // The host's words are part of a longer text, so they are searched for and not compared whole.
    EXPECT_NE(ended->find("The supporter was disconnected."), std::string::npos) << *ended;
}

TEST(AppSession, RecordingTellsTheHostAndAsksForAKeyframe) {
    OpenView open;
    ASSERT_TRUE(open.view);
    open.view->start_recording();
    open.view->start_recording();  // a second start closes the first file silently and begins a new one
    open.view->stop_recording();
    open.view->stop_recording();   // nothing runs any more: nothing is sent
    // Two starts and two stops give three messages: on, on, off. The restart sends no "off" in
    // between, and the second stop is silent. Each start asks for a keyframe, so that the new file
    // can begin with a whole picture; the count is a minimum because other parts of the session
    // may ask as well.
    ASSERT_TRUE(open.host.wait_until(
        [](const Record& r) {
            return r.count<Message::RecordingState>() == 3 && r.count<Message::KeyframeRequest>() >= 2;
        },
        10s));
    auto states = open.host.record().all<Message::RecordingState>();
    ASSERT_EQ(states.size(), 3u);
    EXPECT_TRUE(states[0].recording);
    EXPECT_TRUE(states[1].recording);
    EXPECT_FALSE(states[2].recording);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(open.environment.recordings())) files.push_back(entry.path());
    // One file for each start, so the restart didn't overwrite the first.
    ASSERT_EQ(files.size(), 2u);
    for (const auto& file : files) EXPECT_EQ(file.extension(), ".vhrec");
}

TEST(AppSession, AListeningAssistantTranscribesTheCallUntilTheSessionEnds) {
    testing_support::TempFolder speech_folder;
    const auto phrase = testing_support::spoken("My printer does not print anything", speech_folder.path());
    // Stops here with a clear message if the speech wasn't made, instead of failing much later on
    // an empty transcript.
    ASSERT_GT(phrase.size(), 16'000u) << "espeak-ng and sox make the test's speech";
    session_support::Environment environment;
    testing_support::FakeAiService ai_service;
    ai_service.set_reply("My printer doesn't print.");
    // Counted after the AI service has started and before the session exists, so whatever is left
    // over at the end belongs to the session and its window.
    const session_support::ResourceCount before;
    {
        fake_host::Options options;
        // Long enough to outlast the waits below, including the twenty seconds allowed for the
        // transcript.
        options.lifetime = 120s;
        Host host(options);
        auto gui = std::make_shared<gui::CountingContext>();
        // Connects directly, not through app::connect_session, because the test needs the Session
        // itself to look at its voice state.
        session::ConnectOutcome outcome =
            session::connect(session_support::config_for(host), "123456789", "123456", false, gui, environment.options());
        ASSERT_TRUE(outcome) << outcome.error();
        // Refers to the object, not to the pointer that owns it. The pointer is moved into the
        // window below, and the reference stays good for as long as the view lives.
        const session::Session& session = **outcome;
        ASSERT_TRUE(host.wait_until([](const Record& r) { return r.session_started; }));

        app::SessionWindowArgs args;
        args.name = "Front desk";
        args.ai.enabled = true;
        args.ai.provider = ai::provider::Provider::Compatible;
        args.ai.api_key = "dpapi:abcd";
        args.ai.model = "a-model";
        args.ai.endpoint = ai_service.url("/v1");
        // Suggestions would send requests of their own and upset the count of exactly one further
        // down.
        args.ai.auto_suggest = false;
        args.ai.use_voice = true;
        args.knowledge = std::make_shared<ai::knowledge::SharedKnowledge>();
        args.context = gui;
        session_ui::OpenArgs window_options;
        // Accepts every stored key, so the made-up api_key above counts as usable whatever this
        // machine can open.
        window_options.can_unprotect = [](std::string_view) { return true; };
        std::unique_ptr<app::SessionView> view =
            app::open_session_window(std::move(*outcome), std::move(args), std::move(window_options));

        // The customer allows AI; from the next frame on the call is transcribed.
        ASSERT_TRUE(host.send(Message::AiPermission{true, ""}));
        testing_support::UiHarness ui;
        auto draw = [&](gui::Frame& frame) { EXPECT_FALSE(view->show(frame)); };
        // The permission is acted on while the window draws, so frames have to go on until
        // listening turns true. Audio sent before that could be missed.
        ASSERT_TRUE(session_support::eventually([&] {
            ui.frame(draw);
            return session.voice->listening.load();
        }));
        std::vector<std::int16_t> said = testing_support::silence(0.5);
        said.insert(said.end(), phrase.begin(), phrase.end());
        // The silence after the phrase lets the listener notice that the speaker has finished.
        const auto pause = testing_support::silence(1.2);
        said.insert(said.end(), pause.begin(), pause.end());
        // Lives outside the loop because the encoder's state carries over from one chunk to the
        // next.
        std::int32_t index = 0;
        // Sends whole chunks only. A shorter rest at the end is dropped, which costs nothing but a
        // little of the closing silence.
        for (std::size_t at = 0; at + audio::chunk_samples <= said.size(); at += audio::chunk_samples) {
            const std::span<const std::int16_t> chunk(said.data() + at, audio::chunk_samples);
            ASSERT_TRUE(host.send(Message::Audio{0, audio::encode_chunk(chunk, index)}));
        }
        ASSERT_TRUE(session_support::eventually([&] {
            ui.frame(draw);
            return !session.voice->transcript().empty();
        }, 20s));
        const std::vector<ai::voice::TranscriptLine> lines = session.voice->transcript();
        // One line and one request show that the phrase went out in one piece.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].speaker, "Customer");
        // This is the reply set on the fake service, not a recognition of the spoken phrase: the
        // test follows the path of the audio, not the quality of the transcript.
        EXPECT_EQ(lines[0].text, "My printer doesn't print.");
        ASSERT_EQ(ai_service.requests().size(), 1u);
        EXPECT_EQ(ai_service.requests()[0].route, testing_support::AiRoute::Transcriptions);
    }
    // The session is gone, and with it the "ai-voice" and "ai-transcribe" threads.
    EXPECT_TRUE(before.settled()) << before.report();
}

}  // namespace
