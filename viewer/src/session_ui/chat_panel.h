// The right-hand "chat" panel: the session's chat.
#pragma once

#include "session_ui/window.h"

namespace session_ui {

void chat_panel(SessionWindow& window);

}  // namespace session_ui
