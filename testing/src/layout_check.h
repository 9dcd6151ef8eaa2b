// Faults in the layout of one drawn frame, found in the rectangles its drawing recorded
// (gui::WidgetLog::boxes): two things that overlap though neither holds the other, a thing that
// leaves the frame (card, pill, bar) it was drawn in or its window's visible width (and height, in
// a window that doesn't scroll), and a window that leaves the display.
#pragma once

#include <string>
#include <vector>

#include <imgui.h>

#include "gui/widgets.h"

namespace testing_support {

// One text per fault, naming the things by their labels and rectangles; empty when there is none.
std::vector<std::string> layout_faults(const gui::WidgetLog& log, ImVec2 display);

// The texts and widgets drawn cut with "…" that lie within the display, each of which must show
// its whole text when hovered.
std::vector<gui::WidgetRecord> cut_names(const gui::WidgetLog& log, ImVec2 display);

}  // namespace testing_support
