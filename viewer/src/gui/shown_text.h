// Texts with right-to-left characters as they are drawn, worked out once per text and kept while it
// is drawn: a label's form (each line in visual order), and its lines at a wrap width, broken on the
// stored order as the toolkit breaks lines and each reordered on its own (gui/bidi.h). A chat of
// thousands of such lines lays each out once, not every frame. Text without a right-to-left
// character never comes here. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace gui {

// One line of a text as drawn: its display form from left to right.
struct ShownLine {
    std::string shown;
    float width = 0;
    bool right_to_left = false;  // its paragraph runs right to left: it keeps to its column's right edge
};

struct ShownLines {
    std::vector<ShownLine> lines;
    ImVec2 size;                 // the widest line's width, the lines' height
    bool right_to_left = false;  // some line keeps to the right edge
};

// The display form of a text that holds a right-to-left character, on one line per line feed, each
// in visual order (what display_text gives for it).
std::string shown_label(std::string_view text);

// The lines `font` draws `text` in, at its own size, wrapped at `wrap_width` (0: only at line
// feeds). The reference holds until the next call.
const ShownLines& shown_lines(std::string_view text, const ImFont* font, float wrap_width);

// What was worked out since start, and how many texts are kept: a text drawn again unchanged adds
// nothing.
struct ShownTextCounts {
    std::size_t kept = 0;
    std::uint64_t labels = 0;   // labels worked out
    std::uint64_t layouts = 0;  // texts broken into lines
};
ShownTextCounts shown_text_counts();

}  // namespace gui
