// The session window over loopback: a fake host, a real session connected to it, the window
// opened on it and drawn by the headless harness, and what the host received of the viewer's
// input, in order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "gui/frame.h"
#include "gui/input.h"
#include "message.h"
#include "session/support.h"
#include "session_ui/window.h"
#include "ui_harness.h"

namespace session_ui_support {

using namespace std::chrono_literals;
using protocol::Message;
using session_ui::SidePanel;
using Strings = std::vector<std::string>;

// True for the messages the remote-screen view and the menus send as input.
inline bool is_input(const Message& message) {
    return message.is<Message::MouseMove>() || message.is<Message::MouseButton>() || message.is<Message::Scroll>() ||
           message.is<Message::Key>();
}

// A short text of one message, for comparing what the host received.
inline std::string describe(const Message& message) {
    if (auto* key = message.get<Message::Key>()) return fmt::format("key {} {}", key->key, key->pressed ? "down" : "up");
    if (auto* move = message.get<Message::MouseMove>()) return fmt::format("move {:.4f} {:.4f}", move->x, move->y);
    if (auto* button = message.get<Message::MouseButton>()) {
        return fmt::format("button {} {}", static_cast<unsigned>(button->button), button->pressed ? "down" : "up");
    }
    if (auto* scroll = message.get<Message::Scroll>()) return fmt::format("scroll {}", scroll->steps);
    if (message.is<Message::CtrlAltDel>()) return "ctrl-alt-del";
    if (auto* monitor = message.get<Message::SelectMonitor>()) return fmt::format("monitor {}", monitor->index);
    if (auto* privacy = message.get<Message::SetPrivacy>()) {
        return fmt::format("privacy {} {}", privacy->blackout, privacy->block_input);
    }
    if (auto* list = message.get<Message::ListDir>()) return fmt::format("list '{}'", list->path);
    if (message.is<Message::ReleaseControl>()) return "release control";
    if (message.is<Message::RequestControl>()) return "request control";
    if (message.is<Message::WithdrawControlRequest>()) return "withdraw request";
    if (auto* answer = message.get<Message::ControlAnswer>()) return fmt::format("answer {} {}", answer->id, answer->allow);
    if (auto* chat = message.get<Message::Chat>()) return fmt::format("chat '{}'", chat->text);
    if (auto* state = message.get<Message::RecordingState>()) return fmt::format("recording {}", state->recording);
    if (message.is<Message::KeyframeRequest>()) return "keyframe request";
    if (auto* status = message.get<Message::AiStatus>()) return fmt::format("ai status {}", status->provider);
    return "other";
}

// The marker a test sends after its actions: everything before it in the host's record was sent
// by those actions (the outgoing queue keeps its order).
inline Message barrier() { return Message::Clipboard{"barrier"}; }

// A session window on a live session with the fake host.
class OpenWindow {
public:
    explicit OpenWindow(fake_host::Options options = {}, session_ui::OpenArgs args = {},
                        ImVec2 display = ImVec2(1280, 800))
        : host_(std::move(options)), ui(display) {
        protocol::Config config = session_support::config_for(host_);
        session::ConnectOutcome outcome =
            session::connect(config, "123456789", "123456", false, ui.context, environment.options());
        if (!outcome) {
            ADD_FAILURE() << outcome.error();
            return;
        }
        if (args.name.empty()) args.name = "123456789";
        if (!args.gui_context) args.gui_context = ui.context;
        if (!args.knowledge) args.knowledge = std::make_shared<ai::knowledge::SharedKnowledge>();
        window = session_ui::SessionWindow::open(std::move(*outcome), std::move(args));
        host_.wait_until([](const fake_host::Record& r) { return r.session_started; });
    }

    fake_host::Host& host() { return host_; }
    session::Session& session() { return *window->session; }

    // One frame of the window (after `also`, when set); the end reason is kept.
    void frame() { ui.frame(draw()); }
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }
    // Draws frames until `done` holds, at most 10 s.
    bool frames_until(const std::function<bool()>& done) {
        return session_support::eventually([&] {
            frame();
            return done();
        });
    }
    // Clicks the widget with this label (two frames); false when there is none that is enabled.
    bool click(std::string_view label) { return ui.click(label, draw()); }
    // Types into the widget that has the keyboard, in one frame.
    void type(std::string_view text) { ui.type(text, draw()); }
    // What the last frame drew: the `nth` widget with this label, a text, whether a text shows.
    const gui::WidgetRecord* widget(std::string_view label, std::size_t nth = 0) const {
        return ui.widgets().find(label, nth);
    }
    const gui::WidgetRecord* text(std::string_view shown) const { return ui.widgets().find_text(shown); }
    bool shows(std::string_view shown) const { return text(shown) != nullptr; }
    testing_support::UiHarness::Draw draw() {
        return [this](gui::Frame& f) {
            if (also) also();
            if (!ended) ended = window->show(f);
        };
    }
    // One frame with these input events.
    void input(std::vector<gui::InputEvent> events, gui::Modifiers modifiers = {}) {
        ui.window.events.events = std::move(events);
        ui.window.events.modifiers = modifiers;
        frame();
    }

    // Puts a picture of this size into the state, as the receive loop does, and draws it.
    void show_picture(std::uint64_t width, std::uint64_t height) {
        session().state->with([&](session::SessionState& s) {
            s.frame.emplace();
            s.frame->width = width;
            s.frame->height = height;
            s.frame->rgb = session::PixelBytes(width * height * 3, 0x40);
        });
        frames(3);
    }

    // What the host received of the viewer's messages after the hello, up to the barrier (sent
    // now), with `keep` choosing the kinds.
    std::vector<std::string> received(const std::function<bool(const Message&)>& keep = is_input) {
        window->session->outbox.send(barrier());
        std::vector<std::string> out;
        bool arrived = host_.wait_until([&](const fake_host::Record& r) { return barriers(r) > barriers_seen_; });
        EXPECT_TRUE(arrived) << "the barrier didn't reach the host";
        const fake_host::Record record = host_.record();
        std::size_t seen = 0;
        for (const Message& message : record.messages) {
            if (is_barrier(message)) {
                ++seen;
                continue;
            }
            if (seen == barriers_seen_ && keep(message)) out.push_back(describe(message));
        }
        ++barriers_seen_;
        return out;
    }

    session_support::Environment environment;

private:
    fake_host::Host host_;

public:
    testing_support::UiHarness ui;
    std::unique_ptr<session_ui::SessionWindow> window;
    std::optional<std::string> ended;
    std::function<void()> also;  // drawn in every frame before the window

private:
    static bool is_barrier(const Message& message) {
        const auto* clip = message.get<Message::Clipboard>();
        return clip && clip->text == "barrier";
    }
    static std::size_t barriers(const fake_host::Record& r) {
        std::size_t n = 0;
        for (const Message& message : r.messages) n += is_barrier(message) ? 1 : 0;
        return n;
    }
    std::size_t barriers_seen_ = 0;
};

// The rectangle the picture was drawn in (recorded as the widget "remote-screen").
inline gui::Rect image_rect(const testing_support::UiHarness& ui) {
    const gui::WidgetRecord* image = ui.widgets().find("remote-screen");
    if (!image) return gui::Rect{};
    return gui::Rect{image->min, image->max};
}

}  // namespace session_ui_support
