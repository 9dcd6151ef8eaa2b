// The session window's record and frame against the fake host: what opening tells the host about
// the assistant, the bars under the toolbar, the toast's life, picked files and the side panel.
#include <gtest/gtest.h>

#include "session_ui/bars.h"
#include "session_ui/support.h"

namespace {

using namespace session_ui_support;
using ai::provider::Provider;

// Gives a config with every part filled in, so that a test can spoil one part at a time. The key
// is only a placeholder: the tests that use this config supply their own can_unprotect, which
// decides whether the key counts as one that opens.
ai::provider::AiConfig ready(Provider provider, bool screen, bool voice) {
    ai::provider::AiConfig config;
    config.enabled = true;
    config.provider = provider;
    config.api_key = "dpapi:abcd";
    config.model = "a-model";
    config.endpoint = "http://127.0.0.1:9";
    config.use_screen = screen;
    config.use_voice = voice;
    return config;
}

// Opens one window per case and compares three results: the AiStatus messages the host got,
// whether the window holds an assistant, and how often voice capture was started. An assistant
// that isn't ready must leave no trace in any of them.
TEST(SessionWindowOpen, TellsTheHostWhatAReadyAssistantReads) {
    struct Case {
        const char* what;
        ai::provider::AiConfig config;
        bool key_opens;
        // Empty means that no status may be sent and that the window must have no assistant. The
        // uses are compared in order, chat first.
        std::optional<std::pair<std::string, Strings>> status;  // provider text and uses
        bool listens;
    };
    ai::provider::AiConfig off = ready(Provider::OpenAi, true, true);
    off.enabled = false;
    ai::provider::AiConfig no_model = ready(Provider::OpenAi, true, true);
    // A single space rather than an empty text: a model name that is only blank must count as no
    // model, which a plain check for emptiness would miss.
    no_model.model = " ";
    const Case cases[] = {
        {"assistant off", off, true, std::nullopt, false},
        {"no model", no_model, true, std::nullopt, false},
        {"a key that can't be opened", ready(Provider::OpenAi, true, true), false, std::nullopt, false},
        {"everything", ready(Provider::OpenAi, true, true), true, {{"OpenAI (ChatGPT)", {"chat", "screen", "voice"}}}, true},
        {"chat only", ready(Provider::Gemini, false, false), true, {{"Google (Gemini)", {"chat"}}}, false},
        {"a service that can't transcribe", ready(Provider::Claude, true, true), true,
         {{"Anthropic (Claude)", {"chat", "screen"}}}, false},
        {"local model, no key needed", ready(Provider::Ollama, false, true), false,
         {{"a local AI model on the supporter's network", {"chat"}}}, false},
        {"Azure listens", ready(Provider::Azure, false, true), true, {{"Microsoft Azure OpenAI", {"chat", "voice"}}}, true},
        {"compatible service", ready(Provider::Compatible, true, false), true,
         {{"the supporter's AI service", {"chat", "screen"}}}, false},
    };
    for (const Case& c : cases) {
        // The count is shared because the callback that raises it is moved into the window's
        // arguments, while the test still has to read it afterwards.
        auto started = std::make_shared<int>(0);
        session_ui::OpenArgs args;
        args.ai_config = c.config;
        // Takes the place of really opening the key. The local model's case answers false here and
        // still expects a status, so readiness must not depend on the key for that provider. The
        // captured case outlives the window, which goes at the end of each round of the loop.
        args.can_unprotect = [&c](std::string_view) { return c.key_opens; };
        // Counts the start instead of capturing sound. It must run once in just the cases whose
        // uses include "voice": the Claude and Ollama cases ask for voice too, but expect neither
        // the use nor a start.
        args.start_voice = [started](std::shared_ptr<ai::voice::VoiceCapture> voice, ai::provider::AiConfig config,
                                     gui::ContextHandle context) {
            EXPECT_TRUE(voice && context);
            EXPECT_TRUE(config.use_voice);
            ++*started;
        };
        OpenWindow open({}, std::move(args));
        ASSERT_TRUE(open.window) << c.what;
        open.received();  // the barrier: everything opening sent is in
        // Read only after the barrier above, since otherwise an empty list could just mean that
        // the status was still on its way.
        std::vector<Message::AiStatus> sent = open.host().record().all<Message::AiStatus>();
        EXPECT_EQ(*started, c.listens ? 1 : 0) << c.what;
        EXPECT_EQ(open.window->ai.has_value(), c.status.has_value()) << c.what;
        if (!c.status) {
            EXPECT_TRUE(sent.empty()) << c.what;
            continue;
        }
        // Stops the test unless there is exactly one status, because the checks below index the
        // first element.
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_TRUE(sent[0].active) << c.what;
        EXPECT_EQ(sent[0].provider, c.status->first) << c.what;
        EXPECT_EQ(sent[0].uses, c.status->second) << c.what;
    }
}

// Runs the same checks on two windows in turn. The first round ends by changing the panel, the
// messages and the picture, so anything kept outside the window's own record would show up in the
// second round's checks.
TEST(SessionWindowOpen, ANewWindowStartsWithNothingOfAnEarlierSession) {
    for (int round = 0; round < 2; ++round) {
        OpenWindow open;
        ASSERT_TRUE(open.window);
        const session_ui::SessionWindow& w = *open.window;
        EXPECT_EQ(w.side_panel, SidePanel::None);
        EXPECT_FALSE(w.messages_open);
        EXPECT_FALSE(w.texture);
        EXPECT_EQ(w.frame_width, 0u);
        EXPECT_EQ(w.frame_height, 0u);
        EXPECT_FALSE(w.remote_input.last_pointer());
        EXPECT_EQ(w.remote_input.wheel_remainder(), 0.0f);
        EXPECT_EQ(w.remote_input.sent_modifiers(), session_ui::SentModifiers{});
        EXPECT_EQ(w.remote_input.pressed_buttons(), (std::array<bool, 3>{}));
        EXPECT_FALSE(w.fullscreen);
        EXPECT_FALSE(w.ai);
        EXPECT_FALSE(w.guide);
        // The first session is left in a changed state.
        open.window->side_panel = SidePanel::Chat;
        open.window->messages_open = true;
        open.show_picture(64, 48);
        EXPECT_EQ(open.window->frame_width, 64u);
    }
}

// Shows the same two pictures in a window whose assistant reads the screen and in one without an
// assistant. Both must upload alike; only the first may keep a copy of the pixels.
TEST(SessionWindowFrame, ThePictureIsUploadedOnceAndKeptForTheAssistantOnlyWithIt) {
    session_ui::OpenArgs args;
    args.ai_config = ready(Provider::Gemini, true, false);
    args.can_unprotect = [](std::string_view) { return true; };
    OpenWindow with_ai({}, std::move(args));
    OpenWindow without;
    ASSERT_TRUE(with_ai.window && without.window);
    for (OpenWindow* open : {&with_ai, &without}) {
        open->show_picture(64, 48);
        ASSERT_TRUE(open->ui.textures.entries.contains("remote-screen"));
        EXPECT_EQ(open->ui.textures.entries.at("remote-screen").updates, 1u);
        EXPECT_EQ(open->window->frame_width, 64u);
        EXPECT_EQ(open->window->frame_height, 48u);
        // Drawing takes the frame out of the session's state. If it stayed there, the next frame
        // would find it again and the picture could be uploaded twice.
        EXPECT_FALSE(open->session().state->with([](const session::SessionState& s) { return s.frame.has_value(); }));
        // A second picture of another size goes into the same entry: its update count goes on from
        // 1 to 2 and its width becomes 32, so a change of size doesn't leave a second texture
        // under another name.
        open->show_picture(32, 16);
        EXPECT_EQ(open->ui.textures.entries.at("remote-screen").updates, 2u);
        EXPECT_EQ(open->ui.textures.entries.at("remote-screen").width, 32u);
    }
    ASSERT_TRUE(with_ai.window->ai_frame);
    EXPECT_EQ(with_ai.window->ai_frame->width, 32u);
    // The kept copy is the latest picture, with three bytes for each pixel and no padding between
    // rows: 32 × 16 × 3 = 1536 bytes.
    EXPECT_EQ(with_ai.window->ai_frame->rgb->size(), 32u * 16 * 3);
    EXPECT_FALSE(without.window->ai_frame);
}

// The initial is the first letter or digit, in upper case, after skipping spaces, punctuation and
// bytes that aren't UTF-8; with none, it is "?". Upper-casing may give more than one letter, as
// "ß" gives "SS".
TEST(SessionWindowBars, RequesterInitials) {
    const std::pair<std::string, std::string> cases[] = {
        {"  42 Wilma", "4"}, {"!?-", "?"}, {"", "?"}, {"ßtefan", "SS"}, {"émile", "É"}, {"\xff" "bob", "B"}, {"Ⅻ hours", "Ⅻ"},
    };
    for (const auto& [name, initial] : cases) EXPECT_EQ(session_ui::requester_initial(name), initial) << name;
}

// Two requests come one after the other, the first denied and the second allowed, so that the
// answers show both the choice and the number of the viewer it belongs to.
TEST(SessionWindowBars, AnotherViewersRequestHidesTheToastAndIsAnswered) {
    OpenWindow open;
    ASSERT_TRUE(open.window);
    // Set before the request arrives, so that the bar and the toast both have something to show
    // and the bar has to win.
    session_ui::set_toast(open.session().state, "A toast");
    ASSERT_TRUE(open.host().send(Message::ControlRequest{7, "Ann"}));
    ASSERT_TRUE(open.frames_until([&] { return open.ui.widgets().find("Allow") != nullptr; }));
    open.frames(1);
    EXPECT_NE(open.ui.widgets().find_text("Ann, asks for control of the mouse and keyboard."), nullptr);
    EXPECT_EQ(open.ui.widgets().find_text("A toast"), nullptr);
    ASSERT_TRUE(open.click("Deny"));
    open.frames(1);
    EXPECT_EQ(open.ui.widgets().find("Allow"), nullptr);
    EXPECT_NE(open.ui.widgets().find_text("A toast"), nullptr);  // the toast comes back
    ASSERT_TRUE(open.host().send(Message::ControlRequest{8, "Bo"}));
    ASSERT_TRUE(open.frames_until([&] { return open.ui.widgets().find("Allow") != nullptr; }));
    open.frames(1);
    ASSERT_TRUE(open.click("Allow"));
    EXPECT_EQ(open.received([](const Message& m) { return m.is<Message::ControlAnswer>(); }),
              (Strings{"answer 7 false", "answer 8 true"}));
}

TEST(SessionWindowBars, AToastLivesEightWholeSeconds) {
    OpenWindow open;
    ASSERT_TRUE(open.window);
    // Backdates the toast's start instead of sleeping, then draws one frame. Each call replaces
    // the toast, so the two ages are tested independently.
    const auto set = [&](std::chrono::milliseconds age) {
        open.session().state->with([&](session::SessionState& s) {
            s.toast = session::Toast{"Saved", std::chrono::steady_clock::now() - age};
        });
        open.frame();
    };
    // In its last second (a second of margin: on a loaded machine the next frame may come late).
    set(7000ms);
    EXPECT_NE(open.ui.widgets().find_text("Saved"), nullptr);
    const long repaints = open.ui.context->repaints;
    open.frame();
    EXPECT_GT(open.ui.context->repaints, repaints);  // it asks to be drawn again to go on time
    set(8000ms);
    EXPECT_EQ(open.ui.widgets().find_text("Saved"), nullptr);
    // Drawing also clears the expired toast from the state, rather than merely leaving it out of
    // the frame.
    EXPECT_FALSE(open.session().state->with([](const session::SessionState& s) { return s.toast.has_value(); }));
}

TEST(SessionWindowFrame, PickedFilesAreSentOnlyByTheViewerInControl) {
    OpenWindow open;
    ASSERT_TRUE(open.window);
    const auto file = open.environment.folder / "report.txt";
    testing_support::write_bytes(file, "picked bytes");
    // Puts the file where the window looks for picked files; the next frame takes it, opens the
    // files panel and starts the upload.
    open.window->picked_files.put({file});
    open.frame();
    EXPECT_EQ(open.window->side_panel, SidePanel::Files);
    // The upload goes on after the frame that started it, so the test waits for its end; the bytes
    // compared below could otherwise be incomplete.
    ASSERT_TRUE(open.host().wait_until([](const fake_host::Record& r) { return !r.uploads.empty() && r.uploads[0].ended; }));
    const fake_host::Upload upload = open.host().record().uploads[0];
    EXPECT_EQ(upload.dest_dir, std::nullopt);  // no listing: the host's default folder
    EXPECT_EQ(std::string(upload.bytes.begin(), upload.bytes.end()), "picked bytes");

    ASSERT_TRUE(open.host().send(Message::ControlState{false, std::string("Ann"), 2}));
    ASSERT_TRUE(open.frames_until([&] { return !session::in_control(open.session().state); }));
    open.frame();  // the state may have changed after the last frame was drawn: one that sees it
    EXPECT_EQ(open.window->side_panel, SidePanel::None);  // losing control closed the files
    // The same file is picked again, now without control, so only the change of control can
    // explain a different result.
    open.window->picked_files.put({file});
    open.frames(2);
    // A refused pick is used up as well. Left in place, it could be sent later, once control came
    // back.
    EXPECT_FALSE(open.window->picked_files.has_value());
    EXPECT_NE(open.ui.widgets().find_text("Only the viewer in control can send files."), nullptr);
    // Waits for what the window has sent, so that a wrongly started upload would have had its
    // chance to appear. The count of 1 is the upload from the first half.
    open.received();
    EXPECT_EQ(open.host().record().uploads.size(), 1u);
}

TEST(SessionWindowFrame, NewChatLinesBringTheChatUpUnlessTheAssistantIsOpen) {
    struct Case {
        SidePanel before;
        SidePanel after;
    };
    const Case cases[] = {
        {SidePanel::None, SidePanel::Chat},
        {SidePanel::Files, SidePanel::Chat},
        {SidePanel::Ai, SidePanel::Ai},
        {SidePanel::Chat, SidePanel::Chat},
    };
    OpenWindow open;
    ASSERT_TRUE(open.window);
    auto lines = [&] { return open.session().state->with([](const session::SessionState& s) { return s.chat.size(); }); };
    for (const Case& c : cases) {
        // All cases share one window, so the count of received lines is cleared before each, and
        // only the line sent below can bring up the chat.
        open.session().state->with([](session::SessionState& s) { s.chat_received = 0; });
        open.window->side_panel = c.before;
        const std::size_t before = lines();
        // The line arrives between two frames, as the receive thread delivers it.
        ASSERT_TRUE(open.host().send(Message::Chat{"Ann", "hello"}));
        // Waits without drawing, so that the frame after it is the first to see the new line with
        // the case's panel open.
        ASSERT_TRUE(session_support::eventually([&] { return lines() > before; }));
        open.frame();
        EXPECT_EQ(open.window->side_panel, c.after) << static_cast<int>(c.before);
    }
}

TEST(SessionWindowPicture, AWindowDrawnByTheProcessorGetsThePictureAtItsSizeOnScreen) {
    // The host streams a 640 × 360 screen; the window's textures are a CPU adapter's.
    fake_host::Options host;
    host.video = session_support::test_video(640, 360);
    host.script = {fake_host::step::StreamVideo{0, std::chrono::milliseconds(30)}};
    OpenWindow open(std::move(host));
    // This order is what makes the fake textures those of a CPU adapter; the next test leaves it
    // unset and expects full-size pictures.
    open.ui.textures.shown_order = gui::PixelOrder::Bgra;
    // An entry that merely exists isn't enough, so the wait goes on until the texture is marked as
    // sized to the window.
    const auto sized = [&] {
        auto it = open.ui.textures.entries.find("remote-screen");
        return it != open.ui.textures.entries.end() && it->second.sized;
    };
    ASSERT_TRUE(open.frames_until(sized));
    open.frames(2);
    const gui::HeadlessTextures::Entry& texture = open.ui.textures.entries.at("remote-screen");
    ASSERT_TRUE(texture.sized);
    // The window asked for its area in the window's pixel order, and the texture is the picture
    // fitted into it in whole pixels: the image the input is mapped to, rounded.
    const std::optional<session::PictureTarget> target = open.session().pictures->target();
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->order, gui::PixelOrder::Bgra);
    const gui::WidgetRecord* image = open.widget("remote-screen");
    ASSERT_NE(image, nullptr);
    // The texture has whole pixels while the image's edges may fall between them, hence the
    // tolerance of one pixel.
    EXPECT_NEAR(float(texture.width), image->max.x - image->min.x, 1.0f);
    EXPECT_NEAR(float(texture.height), image->max.y - image->min.y, 1.0f);
    EXPECT_EQ((session::ShownSize{texture.width, texture.height}),
              session::shown_size(target->area_width, target->area_height, 640, 360));
    // The image keeps the screen's aspect and the input its mapping.
    EXPECT_NEAR((image->max.x - image->min.x) / (image->max.y - image->min.y), 640.0f / 360.0f, 0.01f);
}

// The counterpart of the test above, with the same stream but an adapter that scales by itself.
// The window sets no target, so the texture keeps the 640 × 360 of the host's screen.
TEST(SessionWindowPicture, AWindowWhoseAdapterScalesGetsFullSizePictures) {
    fake_host::Options host;
    host.video = session_support::test_video(640, 360);
    host.script = {fake_host::step::StreamVideo{0, std::chrono::milliseconds(30)}};
    OpenWindow open(std::move(host));
    const auto shown = [&] { return open.ui.textures.entries.count("remote-screen") == 1; };
    ASSERT_TRUE(open.frames_until(shown));
    const gui::HeadlessTextures::Entry& texture = open.ui.textures.entries.at("remote-screen");
    EXPECT_FALSE(texture.sized);
    EXPECT_EQ(texture.width, 640u);
    EXPECT_EQ(texture.height, 360u);
    EXPECT_FALSE(open.session().pictures->target().has_value());
}

}  // namespace
