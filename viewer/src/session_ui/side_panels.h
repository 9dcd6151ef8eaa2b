// The frame of the window's right-hand panels and the bottom messages panel. The chat, files and
// assistant panels have their own files.
#pragma once

#include <string_view>

#include "session_ui/ai_panel.h"
#include "session_ui/chat_panel.h"
#include "session_ui/files_panel.h"
#include "session_ui/window.h"

namespace session_ui {

// The title row of a right-hand panel with its close button (which closes the side panel).
void side_panel_title(SessionWindow& window, std::string_view title, std::string_view close_tooltip);
// A right-hand panel whose content isn't there yet: its title row and a line saying what it holds.
void placeholder_panel(SessionWindow& window, std::string_view title, std::string_view close_tooltip,
                       std::string_view text);
// The bottom "session-messages" panel: the messages log.
void messages_panel();

}  // namespace session_ui
