#include "gui/input.h"

#include <algorithm>

#include <SDL2/SDL_mouse.h>
#include <imgui_internal.h>

#include "gui/stand_ins.h"

namespace gui {

namespace {

struct CharacterKey {
    SDL_Scancode scancode;
    SDL_Keycode key;
};
// The positions whose US-layout key is a character (SDL's key codes of these are the characters
// they type, Delete's is DEL); every other key's code follows from its position.
constexpr CharacterKey character_keys[] = {
    {SDL_SCANCODE_MINUS, SDLK_MINUS},           {SDL_SCANCODE_EQUALS, SDLK_EQUALS},
    {SDL_SCANCODE_LEFTBRACKET, SDLK_LEFTBRACKET}, {SDL_SCANCODE_RIGHTBRACKET, SDLK_RIGHTBRACKET},
    {SDL_SCANCODE_BACKSLASH, SDLK_BACKSLASH},   {SDL_SCANCODE_SEMICOLON, SDLK_SEMICOLON},
    {SDL_SCANCODE_APOSTROPHE, SDLK_QUOTE},      {SDL_SCANCODE_GRAVE, SDLK_BACKQUOTE},
    {SDL_SCANCODE_COMMA, SDLK_COMMA},           {SDL_SCANCODE_PERIOD, SDLK_PERIOD},
    {SDL_SCANCODE_SLASH, SDLK_SLASH},           {SDL_SCANCODE_SPACE, SDLK_SPACE},
    {SDL_SCANCODE_RETURN, SDLK_RETURN},         {SDL_SCANCODE_ESCAPE, SDLK_ESCAPE},
    {SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE},   {SDL_SCANCODE_TAB, SDLK_TAB},
    {SDL_SCANCODE_DELETE, SDLK_DELETE},
};

// The modifier keys' positions and the modifiers the toolkit is told of.
bool is_modifier(SDL_Scancode scancode) { return scancode >= SDL_SCANCODE_LCTRL && scancode <= SDL_SCANCODE_RGUI; }
constexpr std::uint16_t modifier_bits = KMOD_CTRL | KMOD_SHIFT | KMOD_ALT | KMOD_GUI;
// The modifier a modifier key sets (none for other keys).
std::uint16_t modifier_of(SDL_Scancode scancode) {
    switch (scancode) {
    case SDL_SCANCODE_LCTRL: return KMOD_LCTRL;
    case SDL_SCANCODE_RCTRL: return KMOD_RCTRL;
    case SDL_SCANCODE_LSHIFT: return KMOD_LSHIFT;
    case SDL_SCANCODE_RSHIFT: return KMOD_RSHIFT;
    case SDL_SCANCODE_LALT: return KMOD_LALT;
    case SDL_SCANCODE_RALT: return KMOD_RALT;
    case SDL_SCANCODE_LGUI: return KMOD_LGUI;
    case SDL_SCANCODE_RGUI: return KMOD_RGUI;
    default: return KMOD_NONE;
    }
}

// The toolkit's buttons as the SDL back-end numbers them (primary, secondary, middle); -1 for the
// others, which the toolkit is not told of.
int toolkit_button(Uint8 sdl_button) {
    switch (sdl_button) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    default: return -1;
    }
}

// Whether a pop-up was open as the frame began; UI thread only.
bool popup_was_open = false;

bool same(ImVec2 a, ImVec2 b) { return a.x == b.x && a.y == b.y; }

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

void add_text_input(ImGuiIO& io, const char* text) {
    // Text the toolkit's 16-bit keyboard queue can't take whole goes to the field that has the
    // keyboard through the stand-ins' hold instead.
    if (!hold_typed_text(text)) io.AddInputCharactersUTF8(text);
}

ImGuiWindow* window_at(ImVec2 pos) {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImVec2 padding = g.Style.TouchExtraPadding;
    const ImVec2 resize_padding = g.IO.ConfigWindowsResizeFromEdges ? g.WindowsHoverPadding : padding;
    // The toolkit keeps its windows in display order, the topmost last.
    for (int i = g.Windows.Size - 1; i >= 0; --i) {
        ImGuiWindow* window = g.Windows[i];
        // As the last frame left it, which is what the user sees: a window begun in this frame and
        // not shown before (a pop-up's first frame is hidden anyway) doesn't count yet.
        if (!window->WasActive || window->Hidden) continue;
        if (window->Flags & ImGuiWindowFlags_NoMouseInputs) continue;
        ImRect bounds(window->OuterRectClipped);
        const bool fixed = window->Flags & (ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_AlwaysAutoResize |
                                            ImGuiWindowFlags_NoResize);
        bounds.Expand(fixed ? padding : resize_padding);
        if (bounds.Contains(pos)) return window;
    }
    return nullptr;
}

std::function<bool(ImVec2)> covered_test() {
    const ImGuiWindow* root = ImGui::GetCurrentWindow()->RootWindow;
    return [root](ImVec2 pos) {
        const ImGuiWindow* top = window_at(pos);
        return top && top->RootWindow != root;
    };
}

bool text_field_active() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    return g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID;
}

void take_escape() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    popup_was_open = g.OpenPopupStack.Size > 0;
    if (!ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) return;
    if (g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID) {
        // The field lets go before it is drawn, so it never sees the Escape: its text stays as
        // typed, and it still reports letting go of the keyboard in this frame.
        ImGui::ClearActiveID();
        return;
    }
    if (g.OpenPopupStack.Size > 0) ImGui::ClosePopupToLevel(g.OpenPopupStack.Size - 1, true);
}

bool popup_open_as_frame_began() { return popup_was_open; }

bool ToolkitInput::take(const SDL_Event& event) {
    ImGuiIO& io = ImGui::GetIO();
    switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: return take_key(event.key);
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: return take_button(event.button);
    case SDL_MOUSEMOTION: return move_to(ImVec2(static_cast<float>(event.motion.x), static_cast<float>(event.motion.y)));
    case SDL_MOUSEWHEEL:
        if (batch_.closed) return false;
        // One step per event, by its sign, as the SDL back-end counts them.
        io.MouseWheelH += static_cast<float>((event.wheel.x > 0) - (event.wheel.x < 0));
        io.MouseWheel += static_cast<float>((event.wheel.y > 0) - (event.wheel.y < 0));
        batch_.any = batch_.wheel = true;
        return true;
    case SDL_TEXTINPUT:
        if (batch_.closed || (batch_.key_pressed && !batch_.its_text)) return false;
        add_text_input(io, event.text.text);
        batch_.any = batch_.text = true;
        return true;
    case SDL_WINDOWEVENT:
        switch (event.window.event) {
        case SDL_WINDOWEVENT_FOCUS_GAINED: io.AddFocusEvent(true); return true;
        // The toolkit lets go of its keys then; SDL has sent their releases before.
        case SDL_WINDOWEVENT_FOCUS_LOST: io.AddFocusEvent(false); return true;
        case SDL_WINDOWEVENT_LEAVE: {
            // Gone from the window, unless a button holds it (the pointer is captured then).
            const bool held = std::find(buttons_.begin(), buttons_.end(), true) != buttons_.end();
            return held || move_to(ImVec2(-FLT_MAX, -FLT_MAX));
        }
        default: return true;
        }
    default: return true;
    }
}

bool ToolkitInput::take_key(const SDL_KeyboardEvent& key) {
    if (batch_.closed) return false;
    const SDL_Scancode scancode = key.keysym.scancode;
    const bool down = key.type == SDL_KEYDOWN;
    const auto modifiers = static_cast<std::uint16_t>(key.keysym.mod & modifier_bits);
    const ImGuiIO& io = ImGui::GetIO();
    const bool known = scancode >= 0 && scancode < IM_ARRAYSIZE(io.KeysDown);
    if (down && key.repeat && known && io.KeysDown[scancode]) {
        // SDL gives the repeats of a held key as presses of a key that is down, and so it gives a
        // key let go of and pressed again within 2 ms (X11 can't tell that from a repeat): either
        // way the toolkit sees the key go up, and down again in the next frame, so that each is a
        // press of its own (and a modifier comes up in between as it did).
        change_key(scancode, false, static_cast<std::uint16_t>(modifiers_ & ~modifier_of(scancode)), key.keysym.sym);
        return false;
    }
    return change_key(scancode, down, modifiers, key.keysym.sym);
}

bool ToolkitInput::change_key(SDL_Scancode scancode, bool down, std::uint16_t modifiers, SDL_Keycode code) {
    ImGuiIO& io = ImGui::GetIO();
    const bool known = scancode >= 0 && scancode < IM_ARRAYSIZE(io.KeysDown);
    const bool modifiers_change = modifiers != modifiers_;
    if (!modifiers_change && (!known || io.KeysDown[scancode] == down)) return true;
    if (std::find(batch_.keys.begin(), batch_.keys.end(), scancode) != batch_.keys.end()) return false;
    if ((is_modifier(scancode) || modifiers_change) && (batch_.key_changed || batch_.text)) return false;
    if (!is_modifier(scancode) && down && batch_.key_pressed) return false;
    if (scancode == SDL_SCANCODE_ESCAPE && down && batch_.text) return false;

    if (known) io.KeysDown[scancode] = down;
    modifiers_ = modifiers;
    io.KeyCtrl = (modifiers & KMOD_CTRL) != 0;
    io.KeyShift = (modifiers & KMOD_SHIFT) != 0;
    io.KeyAlt = (modifiers & KMOD_ALT) != 0;
    io.KeySuper = (modifiers & KMOD_GUI) != 0;
    batch_.any = true;
    batch_.keys.push_back(scancode);
    batch_.its_text = false;
    if (!is_modifier(scancode)) {
        batch_.key_changed = true;
        if (down) {
            batch_.key_pressed = true;
            // The text of a key that types a character follows its press; text after any other
            // key (Backspace, an arrow) is someone else's, as the toolkit takes text first.
            batch_.its_text = code >= SDLK_SPACE && code != SDLK_DELETE && (code & SDLK_SCANCODE_MASK) == 0;
        }
    }
    return true;
}

bool ToolkitInput::take_button(const SDL_MouseButtonEvent& button) {
    if (batch_.closed) return false;
    const int index = toolkit_button(button.button);
    const bool down = button.type == SDL_MOUSEBUTTONDOWN;
    if (index < 0 || buttons_[static_cast<std::size_t>(index)] == down) return true;
    if (batch_.any) return false;
    const ImVec2 at(static_cast<float>(button.x), static_cast<float>(button.y));
    if (!same(at, shown_pointer_)) {
        // The pointer goes there first, in a frame of its own.
        move_to(at);
        return false;
    }
    buttons_[static_cast<std::size_t>(index)] = down;
    batch_.any = batch_.closed = true;
    return true;
}

bool ToolkitInput::move_to(ImVec2 pos) {
    if (batch_.closed || batch_.wheel) return false;
    if (same(pos, pointer_)) return true;
    pointer_ = pos;
    batch_.any = true;
    return true;
}

void ToolkitInput::begin_frame() {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = pointer_;
    for (std::size_t i = 0; i < buttons_.size(); ++i) io.MouseDown[i] = buttons_[i];
    shown_pointer_ = pointer_;
    batch_ = Batch{};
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
