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
    // Text the toolkit's keyboard queue can't take whole goes to the field that has the keyboard
    // by way of the stand-ins' hold; the toolkit is handed an empty text then.
    if (hold_typed_text(event.text.text)) out.text.text[0] = '\0';
    return out;
}

void drop_pointer_outside(SDL_Window* window) {
    if (!window || ImGui::IsAnyMouseDown()) return;
    if (SDL_GetMouseFocus() != window) ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
}

}  // namespace gui
