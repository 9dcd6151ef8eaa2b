// The supporter's input over the remote screen on its way to the host: the frame's events turned
// into input messages, and what the host has been sent of them so far (RemoteInput).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/frame.h"
#include "gui/input.h"
#include "message.h"

namespace session_ui {

// The modifier state last synchronised to the host.
struct SentModifiers {
    bool alt = false;
    bool ctrl = false;
    bool shift = false;
    bool mac_cmd = false;
    bool command = false;
    bool operator==(const SentModifiers&) const = default;
};

// What the host has been sent of the supporter's keys, buttons, wheel and pointer, and the rule that
// keeps it whole: the host receives a key's or a button's release only when it received that key's
// or button's press, and every press it received is released, whatever takes the keyboard in between
// (a text box, a menu or a pop-up, the window losing focus). A key stays with what took its press
// until it comes up: its auto-repeats and its release go there too. Each call appends the messages
// for the host to `out`.
class RemoteInput {
public:
    // A key going down (also each auto-repeat) or up, by wire name; `taken`: a widget or a menu has
    // the keyboard in this frame.
    void key(std::string_view name, bool pressed, bool taken, std::vector<protocol::Message>& out);
    // The modifiers as they stand, while nothing else has the keyboard: the changed ones for the host,
    // "Shift", "Control" and "Alt" in that order.
    void sync_modifiers(const gui::Modifiers& now, std::vector<protocol::Message>& out);
    // Something else has the keyboard: every key the host holds comes up (the latest pressed first),
    // then every modifier it holds. The keys stay away from the host until they come up.
    void release_keys(std::vector<protocol::Message>& out);
    // A button going down or up (0 primary, 1 secondary, 2 middle; the others are never sent). A
    // press is sent only where it `reaches` the host (inside the picture, nothing over it, no menu
    // open); a release only after its press was sent, wherever the pointer is.
    void button(std::size_t index, bool pressed, bool reaches, std::vector<protocol::Message>& out);
    // The pointer at a position normalised to the picture: sent unless the last move went there.
    void move(std::pair<float, float> at, std::vector<protocol::Message>& out);
    // Wheel steps: the whole steps for the host (negative away from the user, at most 20 a message),
    // the fraction kept for later.
    void wheel(float steps, std::vector<protocol::Message>& out);
    // Another viewer has control and owns the remote input: nothing is released from here, and what
    // is still down stays away from the host. The pointer and the wheel's fraction stay.
    void control_lost();

    // The position last sent, normalised.
    const std::optional<std::pair<float, float>>& last_pointer() const { return last_pointer_; }
    // The wheel's fraction of a step not sent yet.
    float wheel_remainder() const { return wheel_accum_; }
    const SentModifiers& sent_modifiers() const { return sent_modifiers_; }
    // Primary, secondary, middle: a press was sent, its release is due.
    const std::array<bool, 3>& pressed_buttons() const { return pressed_buttons_; }
    // Keys down whose press the host received, by wire name, oldest first.
    const std::vector<std::string>& held_keys() const { return held_keys_; }
    // Keys down that are not the host's: something else took their press (a text box, a menu), or
    // the keyboard once they were down.
    const std::vector<std::string>& taken_keys() const { return taken_keys_; }

private:
    std::optional<std::pair<float, float>> last_pointer_;
    float wheel_accum_ = 0;
    SentModifiers sent_modifiers_;
    std::array<bool, 3> pressed_buttons_{};
    std::vector<std::string> held_keys_;
    std::vector<std::string> taken_keys_;
};

// Where a frame's input may go to the host: the picture's rectangle and what lies over it or holds
// the keyboard.
struct InputTarget {
    gui::Rect image;
    bool hovered = false;    // the pointer is over the picture (no window lies over it there)
    bool focused = false;    // a widget (a text box) has the keyboard
    bool menu_open = false;  // a menu or pop-up was open as the frame began: it takes the keyboard and presses
    // True where another window (a menu, a pop-up, a bar) lies over the picture; absent: none does.
    std::function<bool(ImVec2)> covered;
};

// One frame's input as messages for the host, in order, kept whole by `input`. Moves and presses go
// only where the picture is not covered, and no press while a menu is open (the menu closes, and the
// click is its own); keys go only while no widget and no menu has the keyboard.
std::vector<protocol::Message> input_messages(RemoteInput& input, const gui::FrameInput& frame,
                                              const InputTarget& target);

// Whether a widget (a text box) has the keyboard in this frame or had it in the previous one.
bool keyboard_taken();

// The position normalised to `image`: (0, 0) its top-left corner, (1, 1) its bottom-right corner.
std::pair<float, float> normalise(const gui::Rect& image, ImVec2 pos);
// True when `pos` lies in `image`, its borders included.
bool inside(const gui::Rect& image, ImVec2 pos);
// Wheel steps of a delta in its unit: points / 50, lines as they are, pages × 10.
float wheel_steps(gui::WheelUnit unit, float delta);
// Appends the press and the release of a one-letter key.
void push_key_tap(std::vector<protocol::Message>& queued, std::string_view key);

}  // namespace session_ui
