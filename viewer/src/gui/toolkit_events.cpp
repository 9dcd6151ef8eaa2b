#include "gui/toolkit_events.h"

#include <cfloat>
#include <cstring>
#include <string>

#include <imgui.h>

#include "gui/stand_ins.h"

namespace gui {

SDL_Event toolkit_event(const SDL_Event& event) {
    SDL_Event out = event;
    if (event.type != SDL_TEXTINPUT) return out;
    // A stand-in takes at most as many bytes as its character (three for four or three).
    const std::string shown = to_toolkit(event.text.text);
    const std::size_t room = sizeof out.text.text - 1;
    std::memcpy(out.text.text, shown.data(), std::min(shown.size(), room));
    out.text.text[std::min(shown.size(), room)] = '\0';
    return out;
}

void drop_pointer_outside(SDL_Window* window) {
    if (!window || ImGui::IsAnyMouseDown()) return;
    if (SDL_GetMouseFocus() != window) ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
}

}  // namespace gui
