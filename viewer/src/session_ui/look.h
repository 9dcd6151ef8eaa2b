// The session window's shared look: its colours, a row with items at both ends, pills and the
// frameless close button.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "gui/widgets.h"

namespace session_ui {

namespace colour {
inline constexpr gui::Rgb white{255, 255, 255};
inline constexpr gui::Rgb grey_text{75, 85, 99};
inline constexpr gui::Rgb dark_text{17, 24, 39};
inline constexpr gui::Rgb blue_text{30, 58, 138};
inline constexpr gui::Rgb amber_text{124, 45, 18};
inline constexpr gui::Rgb primary{37, 99, 235};
inline constexpr gui::Rgb danger{185, 28, 28};
inline constexpr gui::Rgb rule{227, 232, 239};
inline constexpr gui::Rgb light_rule{238, 241, 245};
inline constexpr gui::Rgb amber{245, 158, 11};
}  // namespace colour

// One item of a row: its size, and how to draw it with the cursor at its top-left corner. An item
// without `draw` is a space: the row moves on by its width, with no spacing after it.
struct RowItem {
    ImVec2 size;
    std::function<void()> draw;
};
inline RowItem space(float width) { return RowItem{ImVec2(width, 0), {}}; }

// A row across the available width: `left` from the left edge in order, `right` from the right
// edge (the first at the far right), every item centred on the height of the tallest one, items
// `spacing` apart. Returns the row's height.
float row(const std::vector<RowItem>& left, const std::vector<RowItem>& right, float spacing);

// A pill: fully rounded, 10 points left and right and 5 above and below, one strong label of size
// 12 in `text_colour` on `fill`.
ImVec2 pill_size(std::string_view label);
void pill(std::string_view label, gui::Rgb fill, gui::Rgb text_colour);

// A frameless "✖" with its tooltip; true when clicked.
bool close_button(std::string_view id, std::string_view tooltip);
ImVec2 close_button_size();

// A rule across the available width: 1 point high.
void rule(gui::Rgb colour);

}  // namespace session_ui
