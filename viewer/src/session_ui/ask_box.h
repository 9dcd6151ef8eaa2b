// The row of ask buttons under the assistant's question box: the typed question, the request for
// the next step, and the spoken question.
#pragma once

#include <imgui.h>

#include "ai/provider_settings.h"
#include "app/widgets.h"
#include "session_ui/window.h"

namespace session_ui {

// The question box as the ask row sees it: the field's response in this frame and its id (to give
// it the keyboard back).
struct AskField {
    app::TextFieldResponse response;
    ImGuiID id = 0;
};

// Drawn right after the question box. `busy`: an answer is still pending; `submitted`: Enter left
// the box in this frame; `provider`: the service of the panel's settings.
void ask_box(bool busy, bool submitted, SessionWindow& window, const AskField& field, ai::provider::Provider provider);

}  // namespace session_ui
