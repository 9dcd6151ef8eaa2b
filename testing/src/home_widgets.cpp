/*
 * Runs the app in a test harness for three frames, then looks the label up among the recorded
 * widgets.
 */
#include "home_widgets.h"

#include <memory>

#include "app/app.h"
#include "ui_harness.h"

namespace testing_support {

ImVec2 home_widget_centre(std::string_view label) {
    UiHarness ui(ImVec2(1120, 720));
    auto app = std::make_unique<app::App>();
    app::apply_style();
    for (int i = 0; i < 3; ++i) ui.frame([&](gui::Frame& frame) { app->update(frame); });
    const gui::WidgetRecord* widget = ui.widgets().find(label);
    if (!widget) return ImVec2(-1, -1);
    // A widget from (100, 40) to (300, 80) gives (200, 60).
    return ImVec2((widget->min.x + widget->max.x) * 0.5f, (widget->min.y + widget->max.y) * 0.5f);
}

}  // namespace testing_support
