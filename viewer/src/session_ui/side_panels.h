// The bodies of the window's side and bottom panels.
#pragma once

#include "session_ui/window.h"

namespace session_ui {

// The right-hand panels: the session chat, the remote files and transfers, the assistant.
void chat_panel(SessionWindow& window);
void files_panel(SessionWindow& window);
void ai_panel(SessionWindow& window);
// The bottom "session-messages" panel: the messages log.
void messages_panel();

}  // namespace session_ui
