// The right-hand "ai" panel: the assistant's suggestions and the questions asked of it.
#pragma once

#include "session_ui/window.h"

namespace session_ui {

void ai_panel(SessionWindow& window);

}  // namespace session_ui
