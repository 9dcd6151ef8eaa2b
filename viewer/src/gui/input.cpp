#include "gui/input.h"

#include <algorithm>

namespace gui {

namespace {

struct CharacterKey {
    SDL_Scancode scancode;
    SDL_Keycode key;
};
// The positions whose US-layout key is a character (the rest follow from the position itself).
constexpr CharacterKey character_keys[] = {
    {SDL_SCANCODE_MINUS, SDLK_MINUS},           {SDL_SCANCODE_EQUALS, SDLK_EQUALS},
    {SDL_SCANCODE_LEFTBRACKET, SDLK_LEFTBRACKET}, {SDL_SCANCODE_RIGHTBRACKET, SDLK_RIGHTBRACKET},
    {SDL_SCANCODE_BACKSLASH, SDLK_BACKSLASH},   {SDL_SCANCODE_SEMICOLON, SDLK_SEMICOLON},
    {SDL_SCANCODE_APOSTROPHE, SDLK_QUOTE},      {SDL_SCANCODE_GRAVE, SDLK_BACKQUOTE},
    {SDL_SCANCODE_COMMA, SDLK_COMMA},           {SDL_SCANCODE_PERIOD, SDLK_PERIOD},
    {SDL_SCANCODE_SLASH, SDLK_SLASH},           {SDL_SCANCODE_SPACE, SDLK_SPACE},
    {SDL_SCANCODE_RETURN, SDLK_RETURN},         {SDL_SCANCODE_ESCAPE, SDLK_ESCAPE},
    {SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE},   {SDL_SCANCODE_TAB, SDLK_TAB},
};

PointerButtonId button_of(Uint8 sdl_button) {
    switch (sdl_button) {
    case SDL_BUTTON_LEFT: return PointerButtonId::Primary;
    case SDL_BUTTON_RIGHT: return PointerButtonId::Secondary;
    case SDL_BUTTON_MIDDLE: return PointerButtonId::Middle;
    case SDL_BUTTON_X1: return PointerButtonId::Extra1;
    default: return PointerButtonId::Extra2;
    }
}

}  // namespace

std::optional<SDL_Keycode> physical_key(SDL_Scancode scancode) {
    if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z) {
        return static_cast<SDL_Keycode>(SDLK_a + (scancode - SDL_SCANCODE_A));
    }
    if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9) {
        return static_cast<SDL_Keycode>(SDLK_1 + (scancode - SDL_SCANCODE_1));
    }
    if (scancode == SDL_SCANCODE_0) return SDLK_0;
    for (const CharacterKey& entry : character_keys) {
        if (entry.scancode == scancode) return entry.key;
    }
    // Positions a US keyboard doesn't have.
    if (scancode == SDL_SCANCODE_UNKNOWN || scancode == SDL_SCANCODE_NONUSBACKSLASH ||
        scancode == SDL_SCANCODE_NONUSHASH || scancode >= SDL_NUM_SCANCODES) {
        return std::nullopt;
    }
    return SDL_SCANCODE_TO_KEYCODE(scancode);
}

Modifiers modifiers_of(std::uint16_t sdl_mod) {
    Modifiers m;
    m.alt = (sdl_mod & KMOD_ALT) != 0;
    m.ctrl = (sdl_mod & KMOD_CTRL) != 0;
    m.shift = (sdl_mod & KMOD_SHIFT) != 0;
    m.command = m.ctrl;
    return m;
}

void InputCollector::handle(const SDL_Event& e) {
    switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const SDL_Scancode scancode = e.key.keysym.scancode;
        const SDL_Keycode key = e.key.keysym.sym;
        const bool pressed = e.type == SDL_KEYDOWN;
        auto shortcut = std::find(shortcut_keys_.begin(), shortcut_keys_.end(), scancode);
        if (!pressed && shortcut != shortcut_keys_.end()) {
            shortcut_keys_.erase(shortcut);
            return;
        }
        if (pressed && (e.key.keysym.mod & KMOD_CTRL) != 0 && (key == SDLK_c || key == SDLK_x || key == SDLK_v)) {
            if (shortcut == shortcut_keys_.end()) shortcut_keys_.push_back(scancode);
            if (key == SDLK_c) events_.emplace_back(event::Copy{});
            else if (key == SDLK_x) events_.emplace_back(event::Cut{});
            else events_.emplace_back(event::Paste{});
            return;
        }
        events_.emplace_back(event::Key{key, physical_key(scancode), pressed, e.key.repeat != 0});
        return;
    }
    case SDL_MOUSEMOTION:
        events_.emplace_back(event::PointerMoved{ImVec2(static_cast<float>(e.motion.x), static_cast<float>(e.motion.y))});
        return;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        events_.emplace_back(event::PointerButton{ImVec2(static_cast<float>(e.button.x), static_cast<float>(e.button.y)),
                                                  button_of(e.button.button), e.type == SDL_MOUSEBUTTONDOWN});
        return;
    case SDL_MOUSEWHEEL: {
        const float direction = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
        events_.emplace_back(event::Wheel{WheelUnit::Line, ImVec2(e.wheel.preciseX * direction, e.wheel.preciseY * direction)});
        return;
    }
    case SDL_TEXTINPUT:
        events_.emplace_back(event::Text{std::string(e.text.text)});
        return;
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_LEAVE) events_.emplace_back(event::PointerGone{});
        return;
    default: return;
    }
}

FrameInput InputCollector::take(Modifiers now) {
    FrameInput input;
    input.events = std::move(events_);
    events_.clear();
    input.modifiers = now;
    return input;
}

}  // namespace gui
