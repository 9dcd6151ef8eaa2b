// The right-hand "files" panel: the remote computer's files and the transfers of the session.
#pragma once

#include "session_ui/window.h"

namespace session_ui {

void files_panel(SessionWindow& window);

}  // namespace session_ui
