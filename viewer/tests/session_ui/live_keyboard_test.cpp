// Where the keyboard goes in a live session, in the real window and event loop on a private X
// server against a fake host in this process, driven with xdotool at a person's pace and at machine
// pace: "Edit" on a suggested reply and typing change the draft, typing in the chat box and Escape
// keep it, and a key or button taken by a menu, or held as the window loses the keyboard, leaves the
// host with every press released and no release without its press. Each is checked by what the host
// received, and kept as a screenshot when VARNHOLT_SHOTS names a folder.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_ai.h"
#include "session_ui/ai_support.h"
#include "session_ui/live_session.h"

// Last: its macros (None, Status, ...) would change the names of the headers above.
#include <X11/Xlib.h>

namespace {

using namespace live_session_support;
using testing_support::paces;

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const std::vector<std::string>& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// What the host received but the pointer's moves (which go on wherever the pointer crosses the
// picture).
Strings without_moves(Strings received) {
    std::erase_if(received, [](const std::string& m) { return m.starts_with("move "); });
    return received;
}

// The keys that type `text` (letters, digits and blanks), for xdotool's key, which other commands
// may follow.
std::vector<std::string> keys_of(std::string_view text) {
    std::vector<std::string> keys;
    for (const char c : text) keys.push_back(c == ' ' ? "space" : std::string(1, c));
    return keys;
}

// Waits until the host has received a chat line `text`.
bool chat_reached(LiveSession& live, const std::string& text) {
    return live.host.wait_until(
        [&](const fake_host::Record& r) {
            for (const Message::Chat& chat : r.all<Message::Chat>()) {
                if (chat.text == text) return true;
            }
            return false;
        },
        30s);
}

void keep(LiveDriver& d, const std::string& name) {
    if (d.x.shot()) testing_support::keep_shot(d.x, name);
}

TEST(LiveKeyboard, TypingAfterEditChangesTheDraftAndSendsTheHostNothing) {
    testing_support::FakeAiService fake;
    fake.set_reply(R"({"answer":"Hold the reset button.","reply":"Please hold the reset button.","sources":[],"steps":[]})");
    fake_host::Options options = host_options();
    options.reactions.ai_answer = Message::AiPermission{true, ""};
    LiveSession live(std::move(options));
    live.prepare = [&](app::App& app) { app.ai = session_ui_support::local_model(fake); };
    live.run([&](LiveDriver& d) {
        // The assistant's panel, and a question asked in it: its answer holds a reply with "Edit".
        const auto tile = d.until_widget("AI Assistant");
        ASSERT_TRUE(tile);
        click_at(d, testing_support::centre(*tile), paces[0]);
        const auto question = d.until_widget("ask-question");
        ASSERT_TRUE(question) << "no question box";
        // (xdotool's type takes the rest of its arguments as the text.)
        d.x.xdotool(concat({testing_support::move_to(d.x, testing_support::centre(*question)), {"click", "1"}, pause(200),
                            {"type", "--delay", "50", "How do I reset it?"}}));
        d.x.xdotool({"key", "Return"});
        ASSERT_TRUE(d.until_widget("Edit", 30s)) << "no suggested reply";
        for (const Pace& pace : paces) {
            const std::string typed = pace.ms == 1 ? " Quick." : " Thanks!";
            if (!d.widget("Edit")) click_at(d, testing_support::centre(*d.until_widget("AI Assistant")), pace);
            const auto edit = d.until_widget("Edit");
            ASSERT_TRUE(edit) << pace.name;
            const std::size_t from = live.mark();
            // The typing follows the click at once.
            d.x.xdotool(concat({testing_support::move_to(d.x, testing_support::centre(*edit)), {"click", "1"},
                                pause(pace.ms), {"type", "--delay", std::to_string(pace.ms), typed}}));
            keep(d, fmt::format("edit-typed-{}ms.png", pace.ms));
            d.x.xdotool({"key", "--delay", std::to_string(pace.ms), "Return"});
            EXPECT_TRUE(chat_reached(live, "Please hold the reset button." + typed)) << pace.name;
            EXPECT_EQ(live.received_since(d, from), Strings{}) << pace.name;
        }
    });
}

TEST(LiveKeyboard, EscapeInTheChatBoxKeepsTheDraftAndSendsTheHostNothing) {
    LiveSession live;
    live.run([&](LiveDriver& d) {
        const auto tile = d.until_widget("Chat");
        ASSERT_TRUE(tile);
        click_at(d, testing_support::centre(*tile), paces[0]);
        const auto box = d.until_widget("chat-input");
        ASSERT_TRUE(box) << "no chat box";
        for (const Pace& pace : paces) {
            const std::string draft = fmt::format("half a message at {} ms", pace.ms);
            std::vector<std::string> typing = {"key", "--delay", std::to_string(pace.ms)};
            for (const std::string& key : keys_of(draft)) typing.push_back(key);
            typing.insert(typing.end(), {"Escape", "Escape", "b"});
            const std::size_t from = live.mark();
            // Typed, Escape (the box lets go and keeps the draft), and a key that is the host's again.
            d.x.xdotool(concat({testing_support::move_to(d.x, testing_support::centre(*box)), {"click", "1"}, pause(pace.ms),
                                typing}));
            const Strings received = live.received_since(d, from);
            keep(d, fmt::format("chat-escape-{}ms.png", pace.ms));
            // Neither Escape comes up on the host without going down there. The second one is the
            // host's, pressed and released; when it comes within 2 ms of the first, though, X11 gives
            // it as an auto-repeat of the first (which SDL can't tell from one), and it stays the
            // box's. Then b is the host's.
            const Strings second_escape{"key Escape down", "key Escape up", "key b down", "key b up"};
            const Strings as_a_repeat{"key b down", "key b up"};
            EXPECT_TRUE(received == second_escape || (pace.ms <= 2 && received == as_a_repeat))
                << pace.name << ": " << parting(received, second_escape);
            const auto send = d.until_widget("Send");
            ASSERT_TRUE(send);
            click_at(d, testing_support::centre(*send), pace);
            EXPECT_TRUE(chat_reached(live, draft)) << pace.name << ": the draft was lost";
        }
    });
}

TEST(LiveKeyboard, AKeyOrButtonPressedOverAMenuAndLetGoOverThePictureReachesTheHostNeither) {
    LiveSession live;
    live.run([&](LiveDriver& d) {
        for (const Pace& pace : paces) {
            const std::string delay = std::to_string(pace.ms);
            const gui::Rect picture = LiveSession::current_picture(d);
            // A point of the picture the Keys menu doesn't cover.
            const ImVec2 on_picture(picture.min.x + (picture.max.x - picture.min.x) * 0.7f,
                                    picture.min.y + (picture.max.y - picture.min.y) * 0.6f);

            // A key goes down with the menu open, a click on the picture closes the menu, the key
            // comes up over the picture.
            auto item = open_menu(d, "Keys", "Windows key", pace);
            ASSERT_TRUE(item) << "the menu never opened";
            std::size_t from = live.mark();
            d.x.xdotool(concat({{"keydown", "a"}, pause(pace.ms), testing_support::move_to(d.x, on_picture), pause(pace.ms),
                                {"mousedown", "1"}, pause(pace.ms), {"mouseup", "1"}, pause(pace.ms), {"keyup", "a"},
                                pause(pace.ms), {"key", "--delay", delay, "b"}}));
            ASSERT_TRUE(d.until([&] { return !d.widget("Windows key"); }, 20s)) << "the menu stayed open";
            EXPECT_EQ(without_moves(live.received_since(d, from)), (Strings{"key b down", "key b up"})) << pace.name;

            // A button goes down on the menu and comes up over the picture; Escape closes the menu.
            item = open_menu(d, "Keys", "Windows key", pace);
            ASSERT_TRUE(item) << "the menu never opened again";
            from = live.mark();
            d.x.xdotool(concat({testing_support::move_to(d.x, ImVec2(item->max.x - 4, testing_support::centre(*item).y)),
                                pause(pace.ms), {"mousedown", "1"}, pause(pace.ms), testing_support::move_to(d.x, on_picture),
                                pause(pace.ms), {"mouseup", "1"}, pause(pace.ms), {"key", "--delay", delay, "Escape", "b"}}));
            ASSERT_TRUE(d.until([&] { return !d.widget("Windows key"); }, 20s)) << "the menu stayed open";
            EXPECT_EQ(without_moves(live.received_since(d, from)), (Strings{"key b down", "key b up"})) << pace.name;
        }
    });
}

// Another X client's window, mapped on the display, to give the keyboard to.
class OtherWindow {
public:
    explicit OtherWindow(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) return;
        const int screen = DefaultScreen(display_);
        window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, 200, 100, 0, BlackPixel(display_, screen),
                                      WhitePixel(display_, screen));
        XMapWindow(display_, window_);
        XSync(display_, False);
    }
    ~OtherWindow() {
        if (display_) XCloseDisplay(display_);
    }
    OtherWindow(const OtherWindow&) = delete;
    OtherWindow& operator=(const OtherWindow&) = delete;
    std::string id() const { return display_ ? std::to_string(window_) : std::string(); }

private:
    Display* display_;
    Window window_ = 0;
};

TEST(LiveKeyboard, KeysHeldAsTheWindowLosesTheKeyboardAreReleasedOnce) {
    LiveSession live;
    live.run([&](LiveDriver& d) {
        OtherWindow other(d.x.display);
        ASSERT_FALSE(other.id().empty()) << "no second window";
        for (const Pace& pace : paces) {
            d.x.xdotool({"windowfocus", "--sync", d.x.window});
            const std::size_t from = live.mark();
            d.x.xdotool(concat({{"keydown", "shift"}, pause(pace.ms), {"keydown", "a"}}));
            ASSERT_TRUE(live.host.wait_until([&](const fake_host::Record& r) {
                return r.messages.size() > from && !r.all<Message::Key>().empty() && r.all<Message::Key>().back().key == "a";
            }, 20s)) << pace.name << ": the keys never went down";
            // The keyboard goes to the other window while both keys are down: the host has them
            // come up then, before they are let go of there.
            d.x.xdotool({"windowfocus", "--sync", other.id()});
            EXPECT_TRUE(live.host.wait_until([&](const fake_host::Record& r) {
                const auto keys = r.all<Message::Key>();
                return !keys.empty() && keys.back().key == "Shift" && !keys.back().pressed;
            }, 20s)) << pace.name << ": the keys stayed down on the remote computer";
            keep(d, fmt::format("focus-lost-{}ms.png", pace.ms));
            d.x.xdotool(concat({{"keyup", "a"}, pause(pace.ms), {"keyup", "shift"}, pause(pace.ms)}));
            d.x.xdotool({"windowfocus", "--sync", d.x.window});
            d.x.xdotool({"key", "--delay", std::to_string(pace.ms), "b"});
            EXPECT_EQ(without_moves(live.received_since(d, from)),
                      (Strings{"key Shift down", "key a down", "key a up", "key Shift up", "key b down", "key b up"}))
                << pace.name;
        }
    });
}

}  // namespace
