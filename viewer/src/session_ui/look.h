// The session window's shared look: its colours, a row with items at both ends, pills and the
// frameless close button.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "gui/look.h"
#include "gui/row.h"
#include "gui/widgets.h"

namespace session_ui {

// The session window draws in the home window's palette, under the names of what it draws with
// each colour; only `danger` is its own.
namespace colour {
using gui::colour::primary;
using gui::colour::white;
inline constexpr gui::Rgb grey_text = gui::colour::secondary_text;
inline constexpr gui::Rgb dark_text = gui::colour::text;
inline constexpr gui::Rgb blue_text = gui::colour::info_text_strong;
inline constexpr gui::Rgb amber_text = gui::colour::warning_text;
inline constexpr gui::Rgb rule = gui::colour::card_border;
inline constexpr gui::Rgb light_rule = gui::colour::divider;
inline constexpr gui::Rgb amber = gui::colour::favourite_star;
inline constexpr gui::Rgb danger{185, 28, 28};
}  // namespace colour

// Rows follow the windows' one layout rule (gui/row.h).
using gui::row;
using gui::RowItem;
using gui::space;

// A pill: fully rounded, 10 points left and right and 5 above and below, one strong label of size
// 12 in `text_colour` on `fill`, cut with "…" where the room is short.
ImVec2 pill_size(std::string_view label);
void pill(std::string_view label, gui::Rgb fill, gui::Rgb text_colour);

// A frameless "✖" with its tooltip; true when clicked.
bool close_button(std::string_view id, std::string_view tooltip);
ImVec2 close_button_size();

// A rule across the available width: 1 point high.
void rule(gui::Rgb colour);

}  // namespace session_ui
