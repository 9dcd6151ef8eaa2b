#include "session_ui/files_panel.h"

#include "session_ui/side_panels.h"

namespace session_ui {

void files_panel(SessionWindow& window) {
    placeholder_panel(window, "Files", "Close files", "The remote computer's files and the transfers appear here.");
}

}  // namespace session_ui
