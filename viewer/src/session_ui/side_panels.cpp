/*
 * Draws the bottom messages panel through the messages log's own view.
 */
#include "session_ui/side_panels.h"

#include "gui/widgets.h"
#include "messages/view.h"
#include "session_ui/look.h"

namespace session_ui {

void messages_panel() { messages::show(); }

}  // namespace session_ui
