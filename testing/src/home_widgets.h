// Where the home window draws its widgets, found by drawing it headless: for tests and benchmarks
// that click them in the real program's window.
#pragma once

#include <string_view>

#include <imgui.h>

namespace testing_support {

// The middle of the widget labelled `label` in the home window of the 1120 × 720 window; (-1, -1)
// when it draws none.
ImVec2 home_widget_centre(std::string_view label);

}  // namespace testing_support
