#include "session_ui/ai_panel.h"

#include "session_ui/side_panels.h"

namespace session_ui {

void ai_panel(SessionWindow& window) {
    placeholder_panel(window, "AI Assistant", "Close the assistant", "The assistant's suggestions appear here.");
}

}  // namespace session_ui
