// The supporter's input over the remote screen, turned into messages for the host.
#include <algorithm>
#include <cmath>

#include <imgui_internal.h>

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

void note_key(std::vector<std::string>& held, const std::string& name, bool pressed) {
    auto at = std::find(held.begin(), held.end(), name);
    if (pressed && at == held.end()) held.push_back(name);
    if (!pressed && at != held.end()) held.erase(at);
}

// The messages of one event (pointer, button and wheel events also while a widget has the
// keyboard; keys and clipboard shortcuts only while neither a widget nor a menu has it).
struct EventTranslator {
    SessionWindow& window;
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
        std::optional<std::string_view> name = session::key_name(key.physical.value_or(key.key));
        if (!name) return;
        std::string text(*name);
        // A key whose press an open menu took comes up unseen by the host too.
        auto taken = std::find(window.menu_keys.begin(), window.menu_keys.end(), text);
        if (!key.pressed && taken != window.menu_keys.end()) {
            window.menu_keys.erase(taken);
            return;
        }
        if (target.menu_open && key.pressed) note_key(window.menu_keys, text, true);
        if (focused) return;
        note_key(window.held_keys, text, key.pressed);
        out.push_back(Message::Key{std::move(text), key.pressed});
    }
    void operator()(const gui::event::PointerMoved& moved) const {
        if (!reaches(moved.pos)) return;
        std::pair<float, float> at = normalise(target.image, moved.pos);
        if (window.last_pointer == at) return;
        window.last_pointer = at;
        out.push_back(Message::MouseMove{at.first, at.second});
    }
    void operator()(const gui::event::PointerButton& button) const {
        const auto index = static_cast<std::size_t>(button.button);
        if (index >= window.pressed_buttons.size()) return;
        const auto wire = static_cast<protocol::MouseButton>(index);
        if (button.pressed) {
            // A press while a menu is open closes it and goes no further.
            if (target.menu_open || !reaches(button.pos)) return;
            window.pressed_buttons[index] = true;
            out.push_back(Message::MouseButton{wire, true});
        } else if (window.pressed_buttons[index]) {
            window.pressed_buttons[index] = false;
            out.push_back(Message::MouseButton{wire, false});
        }
    }
    void operator()(const gui::event::Wheel& wheel) const {
        if (!target.hovered) return;
        const float steps = wheel_steps(wheel.unit, wheel.delta.y);
        // A delta that isn't a number would spoil the accumulator for the rest of the session.
        if (!std::isfinite(steps)) return;
        window.wheel_accum += steps;
        const float whole = std::trunc(window.wheel_accum);
        if (whole == 0) return;
        window.wheel_accum -= whole;
        // Away from the user scrolls up: the host takes negative steps for that.
        out.push_back(Message::Scroll{static_cast<std::int32_t>(std::clamp(-whole, -20.0f, 20.0f))});
    }
    void operator()(const gui::event::Text&) const {}
    void operator()(const gui::event::PointerGone&) const {}
};

}  // namespace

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
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const bool text_box_active = g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID;
    return ImGui::GetIO().WantTextInput || text_box_active;
}

std::vector<Message> input_messages(SessionWindow& window, const gui::FrameInput& input, const InputTarget& target) {
    std::vector<Message> out;
    const bool focused = target.focused || target.menu_open;
    if (focused) {
        // Keys that went down before a widget took the keyboard come up now, so that none stays
        // held on the remote computer while the supporter types here.
        for (auto key = window.held_keys.rbegin(); key != window.held_keys.rend(); ++key) {
            out.push_back(Message::Key{*key, false});
        }
        window.held_keys.clear();
        for (const ModifierKey& modifier : synchronised) {
            if (window.sent_modifiers.*modifier.sent) {
                out.push_back(Message::Key{std::string(modifier.name), false});
                window.sent_modifiers.*modifier.sent = false;
            }
        }
    } else {
        for (const ModifierKey& modifier : synchronised) {
            const bool now = input.modifiers.*modifier.now;
            if (now != window.sent_modifiers.*modifier.sent) out.push_back(Message::Key{std::string(modifier.name), now});
        }
        window.sent_modifiers = SentModifiers{input.modifiers.alt, input.modifiers.ctrl, input.modifiers.shift,
                                              input.modifiers.mac_cmd, input.modifiers.command};
    }
    EventTranslator translate{window, target, focused, out};
    for (const gui::InputEvent& event : input.events) std::visit(translate, event);
    return out;
}

}  // namespace session_ui
