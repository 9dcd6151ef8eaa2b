// The toolbar and its menus through the headless harness against the fake host: what the tiles
// show in each control state, what their clicks change and send, and the three pop-up menus.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "messages/log.h"
#include "session_ui/menus.h"
#include "session_ui/support.h"
#include "session_ui/toolbar.h"

namespace {

using namespace session_ui_support;

// The window with the host's word on control, monitors and the remote system already in.
struct ToolbarWindow : OpenWindow {
    // The base class has waited for the session to start; the three frames let a test look up
    // tiles without drawing first.
    explicit ToolbarWindow(fake_host::Options options = {}, session_ui::OpenArgs args = {}) : OpenWindow(std::move(options), std::move(args)) {
        frames(3);
    }
    // The host tells something and the window has drawn it.
    void told(Message message, const std::function<bool(const session::SessionState&)>& arrived) {
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(host().send(std::move(message)));
        // `arrived` must be false for the state before the message. If it already holds, the wait
        // ends after one frame, perhaps before the message is in.
        ASSERT_TRUE(frames_until([&] { return session().state->with(arrived); }));
        // `frames_until` draws first and checks afterwards, so the state may have come in after
        // the last drawing. These frames make sure that the widgets looked up next show it.
        frames(2);
    }
    // Opens a tile's menu; it takes the pointer from the frame after it first shows.
    bool open_menu(std::string_view tile) {
        if (!click(tile)) return false;
        frames(1);
        return true;
    }
    // Hovers the widget for a frame and gives the tooltips shown.
    std::vector<std::string> hover(std::string_view label) {
        // An empty result can mean that there is no such widget as well as that it has no tooltip;
        // comparing with the expected text catches both.
        const gui::WidgetRecord* w = widget(label);
        if (!w) return {};
        ImGui::GetIO().MousePos = ImVec2((w->min.x + w->max.x) * 0.5f, (w->min.y + w->max.y) * 0.5f);
        frames(2);
        // Copied before the next frame is drawn, because the harness's record describes the last
        // frame only.
        std::vector<std::string> shown = ui.widgets().tooltips;
        // Moves the pointer outside the window, so that no tile stays hovered in the checks that
        // follow.
        ImGui::GetIO().MousePos = ImVec2(-100, -100);
        frames(1);
        return shown;
    }
};

// With a device of each kind the two audio tiles can be used; a window opened without these shows
// "No speaker" and "No mic". The speaker starts on, the microphone keeps its default.
session_ui::OpenArgs with_devices() {
    session_ui::OpenArgs args;
    args.mic_devices = {"Mic A"};
    args.speaker_devices = {"Speaker A"};
    args.audio.speaker_on = true;
    return args;
}

// The first argument leads the line, with runs of spaces made one, unless it equals the second
// once spaces are ignored: "123456789" against "123 456 789" is left out. The number of viewers
// appears from two upwards.
TEST(ToolbarTexts, StatusRecordingAndBadge) {
    EXPECT_EQ(session_ui::status_line("123456789", "Front desk", 3), "123456789 · 🔒 encrypted · 3 viewers");
    EXPECT_EQ(session_ui::status_line("123 456  789", "Front desk", 1), "123 456 789 · 🔒 encrypted");
    EXPECT_EQ(session_ui::status_line("123456789", "123456789", 2), "🔒 encrypted · 2 viewers");
    EXPECT_EQ(session_ui::status_line(" 123456789 ", "123456789", 1), "🔒 encrypted");
    // The App's name of an unsaved computer is its ID in groups of three.
    EXPECT_EQ(session_ui::status_line("123456789", "123 456 789", 1), "🔒 encrypted");
    // Minutes are never turned into hours: 61 s is 1 minute and 1 second, and 6000 s is 100
    // minutes.
    EXPECT_EQ(session_ui::record_label(0), "REC 00:00");
    EXPECT_EQ(session_ui::record_label(61), "REC 01:01");
    EXPECT_EQ(session_ui::record_label(6000), "REC 100:00");
    EXPECT_EQ(session_ui::view_only_text(std::nullopt), "👁 View only — nobody has control");
    EXPECT_EQ(session_ui::view_only_text(std::string("Ann")), "👁 View only — Ann has control");
}

TEST(Toolbar, TilesFollowWhoHasControl) {
    ToolbarWindow open({}, with_devices());
    ASSERT_TRUE(open.window);
    struct Case {
        const char* what;
        Message::ControlState control;
        Strings shown;
        Strings absent;
        bool controls;
    };
    // The first two rows differ only in the number of viewers: "Give up control" needs someone
    // else to take over, so it is missing with one viewer and there with two.
    const Case cases[] = {
        {"in control alone", {true, std::string("support-pc"), 1}, {"✔ You have control", "🔒 encrypted"}, {"Give up control", "Request control"}, true},
        {"in control with another viewer", {true, std::string("support-pc"), 2},
         {"✔ You have control", "Give up control", "🔒 encrypted · 2 viewers"}, {"Request control"}, true},
        {"another viewer in control", {false, std::string("Other viewer"), 2},
         {"👁 View only — Other viewer has control", "Request control"}, {"✔ You have control", "Give up control"}, false},
        {"nobody in control", {false, std::nullopt, 2}, {"👁 View only — nobody has control", "Request control"}, {}, false},
    };
    // One window goes through all the rows, so each also tests the change from the one before.
    // Neighbouring rows differ in at least one of the three fields compared, which keeps `told`
    // from being satisfied by the old state.
    for (const Case& c : cases) {
        const Message::ControlState control = c.control;
        open.told(Message{control}, [&](const session::SessionState& s) {
            return s.you_control == control.you_control && s.viewers == control.viewers && s.controller == control.controller;
        });
        for (const std::string& text : c.shown) {
            // An expected string may be plain text or the label of a tile, and the harness looks
            // these up separately, so either one counts.
            EXPECT_TRUE(open.shows(text) || open.widget(text)) << c.what << ": " << text;
        }
        for (const std::string& text : c.absent) {
            EXPECT_FALSE(open.shows(text) || open.widget(text)) << c.what << ": " << text;
        }
        // These act on the remote computer and are grey without control. They are still drawn, so
        // the test looks for the tile first and then at whether it is enabled.
        for (const char* tile : {"Privacy", "Keys", "Files"}) {
            ASSERT_TRUE(open.widget(tile)) << c.what << ": " << tile;
            EXPECT_EQ(open.widget(tile)->enabled, c.controls) << c.what << ": " << tile;
        }
        // These work for a viewer who only watches, so they must be enabled in every row.
        for (const char* tile : {"Speaker", "Mic off", "Full screen", "Record", "Messages", "Chat"}) {
            ASSERT_TRUE(open.widget(tile)) << c.what << ": " << tile;
            EXPECT_TRUE(open.widget(tile)->enabled) << c.what << ": " << tile;
        }
        EXPECT_FALSE(open.widget("AI Assistant")) << c.what;  // the assistant wasn't ready
        EXPECT_FALSE(open.widget("Monitor 1")) << c.what;     // one monitor
    }
    // Without control, the grey tiles say why when hovered.
    EXPECT_EQ(open.hover("Privacy"), Strings{"Only the viewer in control can use privacy mode"});
    EXPECT_EQ(open.hover("Keys"), Strings{"Only the viewer in control can send keys"});
    EXPECT_EQ(open.hover("Files"), Strings{"Only the viewer in control can transfer files"});
    // The last row left the window without control. `click` finds enabled widgets only, so false
    // here means that the grey tile can't be pressed.
    EXPECT_FALSE(open.click("Files"));
}

TEST(Toolbar, ControlIsAskedForWaitedForAndGivenUp) {
    fake_host::Options options;
    // The fake host gives no answer of its own to a request for control, so the waiting state
    // lasts until the test sends the next `ControlState`.
    options.reactions.control = fake_host::ControlReply::None;
    ToolbarWindow open(std::move(options));
    ASSERT_TRUE(open.window);
    open.told(Message::ControlState{false, std::string("Ann"), 2}, [](const session::SessionState& s) { return !s.you_control; });
    ASSERT_TRUE(open.click("Request control"));
    open.frames(2);
    ASSERT_TRUE(open.widget("Request sent…"));
    // The tile stays in place but grey while the request is open, so it can't be sent twice;
    // taking it back has a tile of its own.
    EXPECT_FALSE(open.widget("Request sent…")->enabled);
    EXPECT_TRUE(open.shows("🕓 You asked Ann for control. You'll get it as soon as they allow it."));
    ASSERT_TRUE(open.click("Cancel request"));
    open.frames(2);
    EXPECT_TRUE(open.widget("Request control"));
    EXPECT_FALSE(open.shows("🕓 You asked Ann for control. You'll get it as soon as they allow it."));
    // With no controller named the bar names the viewer in control.
    open.told(Message::ControlState{false, std::nullopt, 2}, [](const session::SessionState& s) { return !s.controller; });
    ASSERT_TRUE(open.click("Request control"));
    open.frames(2);
    EXPECT_TRUE(open.shows("🕓 You asked the viewer in control for control. You'll get it as soon as they allow it."));
    // Granted, with another viewer watching: control is given up by asking the host.
    open.told(Message::ControlState{true, std::string("support-pc"), 2}, [](const session::SessionState& s) { return s.you_control; });
    // Being given control ends the waiting too, although the viewer never withdrew this second
    // request.
    EXPECT_FALSE(open.session().state->with([](const session::SessionState& s) { return s.control_requested; }));
    EXPECT_EQ(open.hover("Give up control"), Strings{"Let another viewer take over"});
    ASSERT_TRUE(open.click("Give up control"));
    // The first call of `received` in this test, so it covers everything since the window opened.
    // The second request has no "withdraw request" after it, because the grant ended it.
    EXPECT_EQ(open.received([](const Message& m) {
                  return m.is<Message::RequestControl>() || m.is<Message::WithdrawControlRequest>() || m.is<Message::ReleaseControl>();
              }),
              (Strings{"request control", "withdraw request", "request control", "release control"}));
    // The local state waits for the host's answer.
    EXPECT_TRUE(session::in_control(open.session().state));
}

TEST(Toolbar, AudioTilesFlipTheWindowsSwitches) {
    ToolbarWindow open({}, with_devices());
    ASSERT_TRUE(open.window);
    // The labels name the present state and `selected` means on, so the speaker starts on and the
    // microphone off.
    EXPECT_TRUE(open.widget("Speaker")->selected);
    EXPECT_FALSE(open.widget("Mic off")->selected);
    ASSERT_TRUE(open.click("Speaker"));
    ASSERT_TRUE(open.click("Mic off"));
    // Draws once more after the second click, so that the tiles looked up below carry their new
    // labels.
    open.frame();
    EXPECT_FALSE(open.window->speaker_on);
    EXPECT_TRUE(open.window->mic_on);
    ASSERT_TRUE(open.widget("Speaker off"));
    ASSERT_TRUE(open.widget("Mic on"));
    EXPECT_TRUE(open.widget("Mic on")->selected);
    EXPECT_EQ(open.hover("Mic on"), Strings{"Let the remote computer and other viewers hear you"});
    // The engine follows the switches.
    EXPECT_TRUE(open.session().audio->with([](audio::AudioEngine& e) { return e.mic_on && !e.speaker_on; }));

    // A second window without devices: its tiles are drawn grey with a label that says why,
    // instead of being left out.
    ToolbarWindow none;
    ASSERT_TRUE(none.window);
    for (const char* tile : {"No speaker", "No mic"}) {
        ASSERT_TRUE(none.widget(tile)) << tile;
        EXPECT_FALSE(none.widget(tile)->enabled) << tile;
    }
    EXPECT_FALSE(none.click("No mic"));
    // A failed device start shows as the red sign with the engine's text.
    none.session().audio->with([](audio::AudioEngine& e) { e.problem = "Microphone: no device"; });
    // The problem was written straight into the engine, so the sign can be tested without a device
    // that fails.
    none.frames(2);
    const gui::WidgetRecord* sign = none.ui.widgets().find_text("⚠");
    ASSERT_TRUE(sign);
    EXPECT_EQ(sign->colour, IM_COL32(185, 28, 28, 255));
    // The sign is recorded as a text and `hover` looks up widgets by label, so the pointer is put
    // on its centre by hand.
    ImGui::GetIO().MousePos = ImVec2((sign->min.x + sign->max.x) * 0.5f, (sign->min.y + sign->max.y) * 0.5f);
    none.frames(2);
    EXPECT_TRUE(none.ui.widgets().has_tooltip("Voice problem: Microphone: no device"));
}

TEST(Toolbar, PanelTilesAndFullScreen) {
    ToolbarWindow open;
    ASSERT_TRUE(open.window);
    // The message list is shared by the whole process, so lines left by other tests would change
    // the count in the label.
    messages::clear();
    messages::push("2026-01-01 10:00:00.000 UTC", "INFO ", "one", 0);
    messages::push("2026-01-01 10:00:00.000 UTC", "INFO ", "two", 0);
    messages::push("2026-01-01 10:00:00.000 UTC", "WARN ", "three", 0);
    open.frames(1);
    // The count takes in every unseen line whatever its level: two INFO and one WARN make 3.
    ASSERT_TRUE(open.click("Messages (3)"));
    open.frames(2);
    ASSERT_TRUE(open.widget("Messages"));
    EXPECT_TRUE(open.widget("Messages")->selected);
    EXPECT_TRUE(open.window->messages_open);
    EXPECT_EQ(messages::unseen_count(), 0u);  // the panel shows them

    // Files: the first opening asks for the default folder; closing sends nothing.
    ASSERT_TRUE(open.click("Files"));
    EXPECT_EQ(open.window->side_panel, SidePanel::Files);
    ASSERT_TRUE(open.click("Files"));
    EXPECT_EQ(open.window->side_panel, SidePanel::None);
    // Puts a listing into the state as if the host had answered. The next opening then has no need
    // to ask, so two openings leave a single "list ''" in the host's record.
    open.session().state->with([](session::SessionState& s) {
        s.listing = Message::DirListing{"C:\\", std::nullopt, {}, std::nullopt};
    });
    ASSERT_TRUE(open.click("Files"));
    EXPECT_EQ(open.received([](const Message& m) { return m.is<Message::ListDir>(); }), Strings{"list ''"});

    // Chat: unread lines show in the label while another panel is chosen by hand.
    open.window->side_panel = SidePanel::Ai;
    // Two lines received and none of them seen give "Chat (2)".
    open.session().state->with([](session::SessionState& s) { s.chat_received = 2; });
    open.frames(2);
    EXPECT_EQ(open.window->side_panel, SidePanel::Ai);  // the assistant stays open
    ASSERT_TRUE(open.widget("Chat (2)"));
    ASSERT_TRUE(open.click("Chat (2)"));
    EXPECT_EQ(open.window->side_panel, SidePanel::Chat);

    // Full screen, there and back.
    ASSERT_TRUE(open.click("Full screen"));
    // The harness window's flag and the session window's own are separate values and have to
    // change together.
    EXPECT_TRUE(open.ui.window.full);
    EXPECT_TRUE(open.window->fullscreen);
    // The tile takes its new label, "Exit full", only when it is drawn again.
    open.frames(1);
    ASSERT_TRUE(open.click("Exit full"));
    EXPECT_FALSE(open.ui.window.full);
}

TEST(Toolbar, RecordTileStartsAndStopsWithTheHostTold) {
    ToolbarWindow open;
    ASSERT_TRUE(open.window);
    EXPECT_EQ(open.hover("Record"), Strings{"Record this session (the remote computer shows it)"});
    ASSERT_TRUE(open.click("Record"));
    open.frames(1);
    // The timer's label, whatever second it has reached.
    auto timer = [&]() -> const gui::WidgetRecord* {
        // Searches by prefix because the label changes each second. The pointer leads into the
        // records of the last frame, so `timer` is called afresh each time and its result isn't
        // kept across frames.
        for (const gui::WidgetRecord& w : open.ui.widgets().widgets)
            if (w.label.starts_with("REC ")) return &w;
        return nullptr;
    };
    ASSERT_TRUE(timer());
    // A second may pass between the click and the drawing, so both labels are right.
    EXPECT_TRUE(timer()->label == "REC 00:00" || timer()->label == "REC 00:01") << timer()->label;
    EXPECT_TRUE(timer()->selected);
    // While recording a keyframe is asked for every 10 s.
    open.window->last_keyframe_request -= 10s;
    // The time of the last request was set back by 10 s, so this frame finds the interval over
    // without the test having to wait for it.
    open.frames(1);
    // The label is copied because `click` draws frames of its own, which replace the record it
    // came from.
    ASSERT_TRUE(open.click(std::string(timer()->label)));
    open.frames(1);
    EXPECT_TRUE(open.widget("Record"));
    auto kinds = [](const Message& m) { return m.is<Message::RecordingState>() || m.is<Message::KeyframeRequest>(); };
    // The first keyframe request comes with the start, so that the recording has a picture to
    // begin from; the second comes from the interval passed above. The host hears of the start
    // before either and of the stop last.
    EXPECT_EQ(open.received(kinds), (Strings{"recording true", "keyframe request", "keyframe request", "recording false"}));
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(open.environment.recordings())) files.push_back(entry.path());
    // One start and one stop leave exactly one file, and the toast has to name that one.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(open.shows(fmt::format("Recording saved: {} (Recordings page)", files[0].filename().string())));

    // Stopping with nothing running sends nothing and says nothing.
    open.session().state->with([](session::SessionState& s) { s.toast.reset(); });
    // The toast of the first recording was cleared just before, so one seen after this call could
    // only come from the call itself.
    open.window->stop_recording();
    // `received` starts after the barrier of the previous call, so the messages of the first
    // recording aren't counted again.
    EXPECT_EQ(open.received(kinds), Strings{});
    EXPECT_FALSE(open.session().state->with([](const session::SessionState& s) { return s.toast.has_value(); }));

    // A recording that can't start: the toast holds the error itself, the log says more.
    std::filesystem::remove_all(open.environment.recordings());
    // With a plain file where the folder belongs, no recording can be created there, whatever
    // rights the user running the test has.
    testing_support::write_bytes(open.environment.recordings(), "a file where the folder should be");
    // Set up before the click, because the warning is logged while the click is handled.
    testing_support::LogCapture log;
    ASSERT_TRUE(open.click("Record"));
    const std::optional<std::string> toast =
        open.session().state->with([](const session::SessionState& s) { return s.toast ? std::optional(s.toast->text) : std::nullopt; });
    ASSERT_TRUE(toast);
    EXPECT_TRUE(log.has("WARN ", "recording: " + *toast)) << log.text();
    EXPECT_TRUE(open.widget("Record"));
    // A start that fails is never announced, so the host doesn't show a recording that isn't
    // running.
    EXPECT_EQ(open.received(kinds), Strings{});
}

TEST(Toolbar, MonitorMenuChoosesByTheMonitorsOwnIndex) {
    ToolbarWindow open;
    ASSERT_TRUE(open.window);
    // The indexes 3 and 7 differ from the positions 0 and 1 on purpose, so using a position where
    // the index belongs shows up as a wrong number.
    const std::vector<protocol::MonitorInfo> monitors = {{3, "left", 1920, 1080, true}, {7, "right", 1280, 1024, false}};
    open.told(Message::Monitors{monitors, 7}, [](const session::SessionState& s) { return s.monitors.size() == 2; });
    // Labels show the index plus one: 7 is "Monitor 8" and 3 is "4 · …". The message to the host
    // carries the index itself.
    ASSERT_TRUE(open.widget("Monitor 8"));
    EXPECT_EQ(open.hover("Monitor 8"), Strings{"Choose which monitor to see"});
    ASSERT_TRUE(open.open_menu("Monitor 8"));
    ASSERT_TRUE(open.widget("4 · 1920×1080 (main)"));
    ASSERT_TRUE(open.widget("8 · 1280×1024"));
    EXPECT_FALSE(open.widget("4 · 1920×1080 (main)")->selected);
    EXPECT_TRUE(open.widget("8 · 1280×1024")->selected);
    testing_support::LogCapture log;
    ASSERT_TRUE(open.click("4 · 1920×1080 (main)"));
    EXPECT_TRUE(log.has("INFO ", "asking for monitor 4"));
    // The log says 4 and the host gets 3 for the same choice.
    EXPECT_EQ(open.received([](const Message& m) { return m.is<Message::SelectMonitor>(); }), Strings{"monitor 3"});
    // The selection waits for the host.
    open.frames(1);
    EXPECT_FALSE(open.widget("4 · 1920×1080 (main)"));  // the menu closed

    // The chosen monitor is still index 7, as the host hasn't confirmed the other, so the tile
    // below keeps the label "Monitor 8".
    open.told(Message::ControlState{false, std::string("Ann"), 2}, [](const session::SessionState& s) { return !s.you_control; });
    EXPECT_EQ(open.hover("Monitor 8"), Strings{"The viewer in control chooses the monitor"});
    // The menu still opens without control, so that the monitors can be seen; its entries are grey
    // and a text gives the reason.
    ASSERT_TRUE(open.open_menu("Monitor 8"));
    ASSERT_TRUE(open.widget("8 · 1280×1024"));
    EXPECT_FALSE(open.widget("8 · 1280×1024")->enabled);
    EXPECT_TRUE(open.shows("Only the viewer in control can switch."));
    EXPECT_FALSE(open.click("4 · 1920×1080 (main)"));
}

TEST(Toolbar, PrivacyMenuAsksForBothSwitches) {
    fake_host::Options options;
    // Lets the fake host answer a privacy message, which this test needs because the tile follows
    // the host's state and not the click.
    options.reactions.privacy = true;
    ToolbarWindow open(std::move(options));
    ASSERT_TRUE(open.window);
    EXPECT_EQ(open.hover("Privacy"), Strings{"Black out the remote screen, block its mouse and keyboard"});
    ASSERT_TRUE(open.open_menu("Privacy"));
    EXPECT_TRUE(open.shows("Both end automatically when you disconnect\nor give up control."));
    ASSERT_TRUE(open.click("Black out the remote screen"));
    // Each message carries both switches, blackout first, and not just the one that was clicked.
    EXPECT_EQ(open.received([](const Message& m) { return m.is<Message::SetPrivacy>(); }), Strings{"privacy true false"});
    // The host's answer turns the tile on and ticks the box.
    ASSERT_TRUE(open.frames_until([&] { return open.session().state->with([](const session::SessionState& s) { return s.black; }); }));
    // The answer may have come in after the last frame was drawn, so the tile and the box are
    // drawn again before they are checked.
    open.frames(2);
    ASSERT_TRUE(open.widget("Privacy on"));
    EXPECT_TRUE(open.widget("Privacy on")->selected);
    ASSERT_TRUE(open.widget("Black out the remote screen"));
    EXPECT_TRUE(open.widget("Black out the remote screen")->selected);
    ASSERT_TRUE(open.click("Block the remote mouse and keyboard"));
    // The blackout already in force goes along as true; sending it as false would end it. That is
    // why the test waited for the host's answer before the second click.
    EXPECT_EQ(open.received([](const Message& m) { return m.is<Message::SetPrivacy>(); }), Strings{"privacy true true"});
}

// The keys an entry of a special-key list sends: the presses in order, the releases reversed.
Strings pressed_and_released(const std::vector<std::string>& keys) {
    Strings out;
    for (const std::string& key : keys) out.push_back("key " + key + " down");
    // Releasing in reverse keeps the modifiers down around the key they belong to: for Meta,
    // Control, q the q comes up first and Meta last.
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) out.push_back("key " + *key + " up");
    return out;
}

TEST(Toolbar, SpecialKeysFollowTheRemoteSystem) {
    struct Case {
        std::string description;
        std::span<const session_ui::SpecialKey> list;
        bool mac;
    };
    // Only the exact text "macos" chooses the Mac list. Other capitals or a version after it fall
    // back to the Windows list.
    const Case cases[] = {
        {"macos", session_ui::mac_special_keys(), true},
        {"macOS", session_ui::windows_special_keys(), false},
        {"macos 14", session_ui::windows_special_keys(), false},
        {"windows", session_ui::windows_special_keys(), false},
    };
    ASSERT_EQ(session_ui::windows_special_keys().size(), 5u);
    // The worked example at the end of this test takes entry 5, so the Mac list needs at least
    // six.
    ASSERT_EQ(session_ui::mac_special_keys().size(), 6u);
    ToolbarWindow open;
    ASSERT_TRUE(open.window);
    for (const Case& c : cases) {
        open.told(Message::HostInfo{false, c.description},
                  [&](const session::SessionState& s) { return s.remote_description == c.description; });
        for (const session_ui::SpecialKey& entry : c.list) {
            // The menu is opened anew for each entry, so every choice starts from the same state.
            ASSERT_TRUE(open.open_menu("Keys")) << c.description;
            testing_support::LogCapture log;
            ASSERT_TRUE(open.click(entry.label)) << c.description << ": " << entry.label;
            std::string joined;
            // Gives the form used in the log: Meta, Control and q become "Meta+Control+q".
            for (const std::string& key : entry.keys) joined += (joined.empty() ? "" : "+") + key;
            EXPECT_TRUE(log.has("INFO ", "sending special keys: " + joined)) << entry.label;
            // The default filter keeps pointer, button and wheel messages besides the keys, so a
            // click on the menu that also reached the host would fail this comparison.
            EXPECT_EQ(open.received(), pressed_and_released(entry.keys)) << entry.label;
        }
        ASSERT_TRUE(open.open_menu("Keys"));
        // Compared with `c.mac` instead of just expected, so the hint must also be absent for a
        // Windows list.
        EXPECT_EQ(open.shows("On this Mac, your Ctrl key works as ⌘ Command\n(Ctrl+C copies, Ctrl+V pastes)."), c.mac)
            << c.description;
        EXPECT_EQ(open.widget("Ctrl+Alt+Del") != nullptr, !c.mac) << c.description;
        ImGui::GetIO().MousePos = ImVec2(5, 700);  // a click beside the menu closes it
        ImGui::GetIO().MouseDown[0] = true;
        open.frame();
        // ImGui sees a click as a change between frames, so the press gets a frame of its own
        // before the button comes up. The menu has to be closed here, as the next row opens it
        // again with the same tile.
        ImGui::GetIO().MouseDown[0] = false;
        open.frames(2);
    }
    // Written out in full, so the helper that the loop relies on is itself checked against fixed
    // text.
    EXPECT_EQ(pressed_and_released(session_ui::mac_special_keys()[5].keys),
              (Strings{"key Meta down", "key Control down", "key q down", "key q up", "key Control up", "key Meta up"}));
}

TEST(Toolbar, CtrlAltDelNeedsTheService) {
    ToolbarWindow open;
    ASSERT_TRUE(open.window);
    const std::string note = "Ctrl+Alt+Del needs the Varnholt service\non the remote computer (Settings › Install service).";
    ASSERT_TRUE(open.open_menu("Keys"));
    ASSERT_TRUE(open.widget("Ctrl+Alt+Del"));
    // The entry is shown but grey without the service, and the note below it tells the viewer why.
    EXPECT_FALSE(open.widget("Ctrl+Alt+Del")->enabled);
    EXPECT_TRUE(open.shows(note));
    EXPECT_FALSE(open.click("Ctrl+Alt+Del"));
    // Sent while the menu is open: the entry has to follow the host's state from frame to frame,
    // not the state at the time of opening.
    open.told(Message::HostInfo{true, "windows"}, [](const session::SessionState& s) { return s.service_installed; });
    ASSERT_TRUE(open.widget("Ctrl+Alt+Del"));  // the menu stayed open
    EXPECT_FALSE(open.shows(note));
    testing_support::LogCapture log;
    ASSERT_TRUE(open.click("Ctrl+Alt+Del"));
    EXPECT_TRUE(log.has("INFO ", "sending Ctrl+Alt+Del"));
    // Keys are let through the filter as well, to show that the combination goes out as one
    // message of its own and not as three key presses.
    EXPECT_EQ(open.received([](const Message& m) { return m.is<Message::CtrlAltDel>() || m.is<Message::Key>(); }),
              Strings{"ctrl-alt-del"});
    open.frames(1);
    EXPECT_FALSE(open.widget("Ctrl+Alt+Del"));  // the menu closed
}

}  // namespace
