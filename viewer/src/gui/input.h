// The input of one frame as an ordered list of events, for views that forward the user's keyboard
// and mouse elsewhere (the remote screen): the toolkit itself keeps only the latest state, so a
// press and release inside one frame, the order of events and wheel units would be lost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <SDL2/SDL_events.h>
#include <SDL2/SDL_keycode.h>
#include <SDL2/SDL_scancode.h>
#include <imgui.h>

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

// The key at this position of a US layout (letters, digits, punctuation, and every key whose code
// follows from its position); absent for positions without a key.
std::optional<SDL_Keycode> physical_key(SDL_Scancode scancode);

// The modifiers of SDL's modifier state.
Modifiers modifiers_of(std::uint16_t sdl_mod);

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
