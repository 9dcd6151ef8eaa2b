// The supporter's input over the remote screen, turned into messages for the host, and what the
// host has been sent of it.
#include "session_ui/input.h"

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "gui/input.h"
#include "session/keys.h"
#include "session_ui/remote_screen.h"

namespace session_ui {

namespace {

using protocol::Message;

struct ModifierKey {
    std::string_view name;
    bool gui::Modifiers::*now;
    bool SentModifiers::*sent;
};
// The order in which differing modifiers are sent.
constexpr ModifierKey synchronised[] = {
    {"Shift", &gui::Modifiers::shift, &SentModifiers::shift},
    {"Control", &gui::Modifiers::ctrl, &SentModifiers::ctrl},
    {"Alt", &gui::Modifiers::alt, &SentModifiers::alt},
};

// Removes `name`; true when it was there.
bool take_out(std::vector<std::string>& keys, std::string_view name) {
    auto at = std::find(keys.begin(), keys.end(), name);
    if (at == keys.end()) return false;
    keys.erase(at);
    return true;
}
// Adds `name` unless it is there.
void put_in(std::vector<std::string>& keys, std::string_view name) {
    if (std::find(keys.begin(), keys.end(), name) == keys.end()) keys.emplace_back(name);
}

// The messages of one event (pointer, button and wheel events also while a widget has the
// keyboard; keys and clipboard shortcuts only while neither a widget nor a menu has it).
struct EventTranslator {
    RemoteInput& input;
    const InputTarget& target;
    bool focused;  // a widget or a menu has the keyboard
    std::vector<Message>& out;

    // The picture takes the pointer at `pos`: it lies inside it, and no window lies over it there.
    bool reaches(ImVec2 pos) const { return inside(target.image, pos) && !(target.covered && target.covered(pos)); }

    void operator()(const gui::event::Copy&) const {
        if (!focused) push_key_tap(out, "c");
    }
    void operator()(const gui::event::Cut&) const {
        if (!focused) push_key_tap(out, "x");
    }
    void operator()(const gui::event::Paste&) const {
        if (!focused) push_key_tap(out, "v");
    }
    void operator()(const gui::event::Key& key) const {
        if (std::optional<std::string_view> name = session::key_name(key.physical.value_or(key.key))) {
            input.key(*name, key.pressed, focused, out);
        }
    }
    void operator()(const gui::event::PointerMoved& moved) const {
        if (reaches(moved.pos)) input.move(normalise(target.image, moved.pos), out);
    }
    void operator()(const gui::event::PointerButton& button) const {
        // A press while a menu is open closes it and goes no further.
        input.button(static_cast<std::size_t>(button.button), button.pressed,
                     !target.menu_open && reaches(button.pos), out);
    }
    void operator()(const gui::event::Wheel& wheel) const {
        if (target.hovered) input.wheel(wheel_steps(wheel.unit, wheel.delta.y), out);
    }
    void operator()(const gui::event::Text&) const {}
    void operator()(const gui::event::PointerGone&) const {}
};

}  // namespace

void RemoteInput::key(std::string_view name, bool pressed, bool taken, std::vector<Message>& out) {
    // A key whose press went elsewhere (Escape closing a menu or leaving a text box) stays there
    // until it comes up: its auto-repeats, which go on after the menu has closed or the box has let
    // go, and its release are not the host's, or the host would see a key come up that never went
    // down.
    if (std::find(taken_keys_.begin(), taken_keys_.end(), name) != taken_keys_.end()) {
        if (!pressed) take_out(taken_keys_, name);
        return;
    }
    if (!pressed) {
        if (take_out(held_keys_, name)) out.push_back(Message::Key{std::string(name), false});
        return;
    }
    if (taken) {
        // One the host holds comes up first (release_keys has let go of them all, unless the
        // keyboard was taken only now).
        if (take_out(held_keys_, name)) out.push_back(Message::Key{std::string(name), false});
        put_in(taken_keys_, name);
        return;
    }
    put_in(held_keys_, name);
    out.push_back(Message::Key{std::string(name), true});
}

void RemoteInput::sync_modifiers(const gui::Modifiers& now, std::vector<Message>& out) {
    for (const ModifierKey& modifier : synchronised) {
        const bool down = now.*modifier.now;
        if (down != sent_modifiers_.*modifier.sent) out.push_back(Message::Key{std::string(modifier.name), down});
    }
    sent_modifiers_ = SentModifiers{now.alt, now.ctrl, now.shift, now.mac_cmd, now.command};
}

void RemoteInput::release_keys(std::vector<Message>& out) {
    // Keys that went down before something else took the keyboard come up now, so that none stays
    // held on the remote computer while the supporter types here; from now on they are not the
    // host's, and their own releases don't reach it a second time.
    for (auto key = held_keys_.rbegin(); key != held_keys_.rend(); ++key) {
        out.push_back(Message::Key{*key, false});
        put_in(taken_keys_, *key);
    }
    held_keys_.clear();
    for (const ModifierKey& modifier : synchronised) {
        if (sent_modifiers_.*modifier.sent) {
            out.push_back(Message::Key{std::string(modifier.name), false});
            sent_modifiers_.*modifier.sent = false;
        }
    }
}

void RemoteInput::button(std::size_t index, bool pressed, bool reaches, std::vector<Message>& out) {
    if (index >= pressed_buttons_.size()) return;
    const auto wire = static_cast<protocol::MouseButton>(index);
    if (pressed) {
        if (!reaches) return;
        pressed_buttons_[index] = true;
        out.push_back(Message::MouseButton{wire, true});
    } else if (pressed_buttons_[index]) {
        pressed_buttons_[index] = false;
        out.push_back(Message::MouseButton{wire, false});
    }
}

void RemoteInput::move(std::pair<float, float> at, std::vector<Message>& out) {
    if (last_pointer_ == at) return;
    last_pointer_ = at;
    out.push_back(Message::MouseMove{at.first, at.second});
}

void RemoteInput::wheel(float steps, std::vector<Message>& out) {
    // A delta that isn't a number would spoil the accumulator for the rest of the session.
    if (!std::isfinite(steps)) return;
    wheel_accum_ += steps;
    const float whole = std::trunc(wheel_accum_);
    if (whole == 0) return;
    wheel_accum_ -= whole;
    // Away from the user scrolls up: the host takes negative steps for that.
    out.push_back(Message::Scroll{static_cast<std::int32_t>(std::clamp(-whole, -20.0f, 20.0f))});
}

void RemoteInput::control_lost() {
    sent_modifiers_ = SentModifiers{};
    pressed_buttons_ = {};
    held_keys_.clear();
    taken_keys_.clear();
}

gui::Rect fit_rect(const gui::Rect& area, std::uint64_t frame_width, std::uint64_t frame_height) {
    const float aw = area.max.x - area.min.x;
    const float ah = area.max.y - area.min.y;
    const auto fw = static_cast<float>(frame_width);
    const auto fh = static_cast<float>(frame_height);
    const float across = aw / fw;
    const float down = ah / fh;
    float scale = std::isnan(across) ? down : std::isnan(down) ? across : std::min(across, down);
    if (!std::isfinite(scale) || scale < 0) scale = 0;
    const ImVec2 size(fw * scale, fh * scale);
    const ImVec2 centre((area.min.x + area.max.x) * 0.5f, (area.min.y + area.max.y) * 0.5f);
    return gui::Rect{ImVec2(centre.x - size.x * 0.5f, centre.y - size.y * 0.5f),
                     ImVec2(centre.x + size.x * 0.5f, centre.y + size.y * 0.5f)};
}

bool inside(const gui::Rect& image, ImVec2 pos) {
    return pos.x >= image.min.x && pos.x <= image.max.x && pos.y >= image.min.y && pos.y <= image.max.y;
}

std::pair<float, float> normalise(const gui::Rect& image, ImVec2 pos) {
    return {(pos.x - image.min.x) / (image.max.x - image.min.x), (pos.y - image.min.y) / (image.max.y - image.min.y)};
}

float wheel_steps(gui::WheelUnit unit, float delta) {
    switch (unit) {
    case gui::WheelUnit::Point: return delta / 50;
    case gui::WheelUnit::Line: return delta;
    case gui::WheelUnit::Page: return delta * 10;
    }
    return delta;
}

void push_key_tap(std::vector<Message>& queued, std::string_view key) {
    queued.push_back(Message::Key{std::string(key), true});
    queued.push_back(Message::Key{std::string(key), false});
}

bool keyboard_taken() {
    return ImGui::GetIO().WantTextInput || gui::text_field_active();
}

std::vector<Message> input_messages(RemoteInput& input, const gui::FrameInput& frame, const InputTarget& target) {
    std::vector<Message> out;
    const bool focused = target.focused || target.menu_open;
    if (focused) input.release_keys(out);
    else input.sync_modifiers(frame.modifiers, out);
    EventTranslator translate{input, target, focused, out};
    for (const gui::InputEvent& event : frame.events) std::visit(translate, event);
    return out;
}

}  // namespace session_ui
