#include "session_ui/chat_panel.h"

#include "session_ui/side_panels.h"

namespace session_ui {

void chat_panel(SessionWindow& window) {
    placeholder_panel(window, "Chat", "Close chat", "The session chat appears here.");
}

}  // namespace session_ui
