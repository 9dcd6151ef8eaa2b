// The window's keyboard and mouse events on their way to the frames: fed to the toolkit one change
// at a time (ToolkitInput), and gathered as an ordered list for views that forward them elsewhere
// (the remote screen), for which the toolkit's state of the frame would lose the order of events,
// a press and release inside one frame and wheel units.
#pragma once

#include <array>
#include <cfloat>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <SDL2/SDL_events.h>
#include <SDL2/SDL_keycode.h>
#include <SDL2/SDL_scancode.h>
#include <imgui.h>

struct ImGuiWindow;

namespace gui {

struct Modifiers {
    bool alt = false;
    bool ctrl = false;
    bool shift = false;
    bool mac_cmd = false;  // the Command key of a Mac; never set here
    bool command = false;  // the key of shortcuts: Ctrl here
    bool operator==(const Modifiers&) const = default;
};

// Buttons as the events number them: 0 primary, 1 secondary, 2 middle, 3 and 4 the extra ones.
enum class PointerButtonId : std::uint8_t { Primary = 0, Secondary = 1, Middle = 2, Extra1 = 3, Extra2 = 4 };

enum class WheelUnit : std::uint8_t { Point, Line, Page };

namespace event {
// A key went down (also each auto-repeat) or up. `physical` is the key at that position of a US
// layout, when the position is known.
struct Key {
    SDL_Keycode key = SDLK_UNKNOWN;
    std::optional<SDL_Keycode> physical;
    bool pressed = false;
    bool repeat = false;
};
struct PointerMoved {
    ImVec2 pos;
};
struct PointerButton {
    ImVec2 pos;
    PointerButtonId button = PointerButtonId::Primary;
    bool pressed = false;
};
// Positive y: the wheel turned away from the user.
struct Wheel {
    WheelUnit unit = WheelUnit::Line;
    ImVec2 delta;
};
// The clipboard shortcuts (Ctrl+C, Ctrl+X, Ctrl+V): given in place of the key's press and release.
struct Copy {};
struct Cut {};
struct Paste {};
struct Text {
    std::string text;
};
// The pointer left the window.
struct PointerGone {};
}  // namespace event

using InputEvent = std::variant<event::Key, event::PointerMoved, event::PointerButton, event::Wheel, event::Copy,
                                event::Cut, event::Paste, event::Text, event::PointerGone>;

struct FrameInput {
    std::vector<InputEvent> events;  // in the order they happened since the previous frame
    Modifiers modifiers;             // as they stand when the frame begins
    bool files_hovered = false;      // files are being dragged over the window
};

// The key at this position of a US layout (letters, digits, punctuation, Delete, and every key
// whose code follows from its position); absent for positions without a key.
std::optional<SDL_Keycode> physical_key(SDL_Scancode scancode);

// The modifiers of SDL's modifier state.
Modifiers modifiers_of(std::uint16_t sdl_mod);

// Hands the text of one SDL_TEXTINPUT event (UTF-8) to the toolkit's text input.
void add_text_input(ImGuiIO& io, const char* text);

// The toolkit's window that takes the pointer at `pos` (screen coordinates): the topmost one shown
// in the frame before whose rectangle holds the point and that takes mouse input, found as the
// toolkit finds the hovered window when a frame begins; null when there is none.
ImGuiWindow* window_at(ImVec2 pos);

// A test of whether a window other than the current one (its root, with the root's children)
// takes the pointer at a point, as window_at finds it: a menu, a pop-up or a bar drawn over it.
// Made while the window is drawn; asked within the same frame.
std::function<bool(ImVec2)> covered_test();

// Whether a text field has the keyboard: the toolkit's active widget is the field it edits.
bool text_field_active();

// Escape as desktop windows take it, once a frame, right after the toolkit's NewFrame and before
// anything is drawn: a text field that has the keyboard lets go of it and keeps its text (the
// toolkit's own Escape would put back the text the field had when it took the keyboard), else the
// top-most pop-up (a menu, a drop-down) closes, which the toolkit does only with keyboard
// navigation on. Neither reaches anything drawn after it.
void take_escape();
// Whether a pop-up was open as this frame began (before take_escape closed it): the keyboard and the
// presses of this frame were the pop-up's.
bool popup_open_as_frame_began();

// What the toolkit is told of the keyboard and the mouse, fed from the window's events in their
// order. Dear ImGui 1.86 reads its input as state, once per frame (which keys and buttons are down,
// the pointer's position, the modifiers), and its SDL back-end would read that state from SDL as
// it stands when the frame starts, which is already past every event still waiting in the queue.
// So the loop hands each event to take(), which puts its change into the toolkit's state for the
// coming frame unless the change would collapse with, or be seen out of order against, a change
// already taken for that frame; the event then waits for the next frame:
// - a key or button that changed already (a tap inside one frame would never be seen down);
// - a button's press or release begins a frame of its own and ends it, with the pointer where the
//   change happened and seen there by the frame before (a frame with only the move comes first when
//   it was elsewhere): a drag is press, moves, release, a slider takes the position it was let go
//   at, and text typed after a click goes to the field the click gave the keyboard;
// - a second key press (the toolkit handles the keys of one frame in an order of its own), and text
//   after a key press other than that press's own text (the toolkit handles text before keys);
// - a modifier's change after another key or text (they would be seen with the new modifiers);
// - Escape after text (take_escape lets go of the field before the field takes the text);
// - a move of the pointer after a wheel step (the step would go to what lies under the later
//   position).
// Events that change nothing the toolkit reads always fit. An auto-repeat is a press of its own: the
// key goes up for a frame first.
class ToolkitInput {
public:
    // Takes the change of `event` into the toolkit's state for the coming frame; false when the
    // event must wait for the next frame (it is then given again, and may have been taken in part:
    // the move to a button's position).
    bool take(const SDL_Event& event);
    // The coming frame begins: the pointer and the buttons go into the toolkit's state (after the
    // SDL back-end's NewFrame, which sets them from SDL's live state), and the changes taken from
    // now on are for the frame after it.
    void begin_frame();
    // The modifiers as the events taken so far leave them.
    Modifiers modifiers() const { return modifiers_of(modifiers_); }

private:
    // What was taken for the coming frame.
    struct Batch {
        bool any = false;          // some change of the toolkit's state
        bool closed = false;       // a button changed: nothing more fits
        bool key_changed = false;  // a key other than a modifier went down or up
        bool key_pressed = false;  // a key other than a modifier went down
        bool its_text = false;     // the last change taken was that press, of a key that types, or its text
        bool text = false;
        bool wheel = false;
        std::vector<SDL_Scancode> keys;  // the keys that changed
    };
    bool take_key(const SDL_KeyboardEvent& key);
    // Takes a key's change (to `down`, with the modifiers after it) if it fits; false when not.
    bool change_key(SDL_Scancode scancode, bool down, std::uint16_t modifiers, SDL_Keycode code);
    bool take_button(const SDL_MouseButtonEvent& button);
    bool move_to(ImVec2 pos);

    Batch batch_;
    ImVec2 pointer_{-FLT_MAX, -FLT_MAX};  // as the events taken so far leave it
    ImVec2 shown_pointer_{-FLT_MAX, -FLT_MAX};  // as the frame begun last saw it
    std::array<bool, 3> buttons_{};       // primary, secondary, middle
    std::uint16_t modifiers_ = 0;         // SDL's modifier state after the last key taken
};

// Gathers the events of the native window between two frames.
class InputCollector {
public:
    void handle(const SDL_Event& event);
    // The events gathered since the last call, with the modifiers as they stand now.
    FrameInput take(Modifiers now);

private:
    std::vector<InputEvent> events_;
    // Keys whose press became a clipboard shortcut: their release is not reported either.
    std::vector<SDL_Scancode> shortcut_keys_;
};

}  // namespace gui
