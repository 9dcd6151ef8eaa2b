// The session window's own small widgets: pills, the frameless close button, bars and rules. It draws
// in the windows' colours (gui/look.h) and lays its rows out by their one rule (gui/row.h).
#pragma once

#include <functional>
#include <string_view>

#include <imgui.h>

#include "gui/look.h"
#include "gui/row.h"
#include "gui/widgets.h"

namespace session_ui {

// A pill: fully rounded, 10 points left and right and 5 above and below, one strong label of size
// 12 in `text_colour` on `fill`, cut with "…" where the room is short.
ImVec2 pill_size(std::string_view label);
void pill(std::string_view label, gui::Rgb fill, gui::Rgb text_colour);

// A frameless "✖" with its tooltip; true when clicked.
bool close_button(std::string_view id, std::string_view tooltip);
ImVec2 close_button_size();

// A bar across the available width in `tone`: a 1-point border, 16 points left and right and 8
// above and below.
void bar(const gui::Tone& tone, const std::function<void()>& contents);

// A rule across the available width: 1 point high.
void rule(gui::Rgb colour);

}  // namespace session_ui
