// The frame of the window's right-hand panels and the bottom messages panel. The chat, files and
// assistant panels have their own files.
#pragma once

#include "session_ui/ai_panel.h"
#include "session_ui/chat_panel.h"
#include "session_ui/files_panel.h"
#include "session_ui/window.h"

namespace session_ui {

// The bottom "session-messages" panel: the messages log.
void messages_panel();

}  // namespace session_ui
