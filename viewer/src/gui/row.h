// The one layout rule of the windows' rows (the session toolbar, the bars under it, the rows of
// cards and panels): items at their own sizes wherever the row has room for them; where it hasn't,
// plain items give up room first: tiles their labels (as many as it takes, from the middle of the
// row), then names end in "…" and texts wrap down to their least widths. Items that show live
// state (a timer, a count, who has control) keep theirs: the row goes on in a second line (the
// items of its right end under those of its left end), and in as many more as it takes, each line
// laid out by the same rule, before one of them would give up its label. Nothing overlaps on the
// way.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "gui/widgets.h"

namespace gui {

// How long an item keeps its room where the row is short of it.
enum class Keep {
    Plain,  // labels that name an action, names and texts: they give up room first
    Live,   // what shows live state: kept whole while the row can go on in another line
};

// One item of a row: its size, and how to draw it with the cursor at its top-left corner. An item
// without `draw` is a space: the row moves on by its width, with no spacing after it.
struct RowItem {
    ImVec2 size;
    std::function<void()> draw;
    // The width of the item without its label (a tile); 0: it has no label to give up.
    float compact = 0;
    // The least width the item can be given (a name cut with "…", a text that wraps); 0: it keeps
    // its width.
    float least = 0;
    // The item's height at a width below its own (a wrapping text grows); absent: its own height.
    std::function<float(float width)> height_at = {};
    Keep keep = Keep::Plain;
};
inline RowItem space(float width) { return RowItem{ImVec2(width, 0), {}}; }

// How the row placed the item being drawn: its width (the available width ends there while it
// draws) and whether it gave up its label.
struct RowSlot {
    float width = 0;
    bool compact = false;
};
// The slot of the item being drawn; outside a row, a slot of the available width, not compact.
RowSlot row_slot();

// A text that wraps where the row gives it less than its one line, down to `least` wide.
RowItem wrapped_item(std::string text, FontStyle style, float size, std::optional<Rgb> colour, float least);
// A name that ends in "…" where the row gives it less than its width, down to `least` wide.
RowItem cut_item(std::string text, FontStyle style, float size, std::optional<Rgb> colour, float least);

// A row across the available width: `left` from the left edge in order, `right` from the right
// edge (the first at the far right), items `spacing` apart and centred on the height of their
// line. Returns the row's height.
float row(const std::vector<RowItem>& left, const std::vector<RowItem>& right, float spacing);

}  // namespace gui
