// Panels that tile a window: strips along its top, right and bottom edges and a central panel
// holding what is left, each a toolkit window of its own with a fill, a 1-point stroke and an
// inner margin.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <imgui.h>

#include "gui/frame.h"
#include "gui/widgets.h"

namespace gui {

struct PanelLook {
    std::optional<Rgb> fill;    // none: nothing behind the body
    std::optional<Rgb> stroke;  // a 1-point line around the panel
    ImVec2 margin{0, 0};        // inner margin: x on the left and right, y at the top and bottom
};

// The width of the strip along a resizable panel's inner edge that takes the drag.
inline constexpr float panel_grip = 6;

// The drag of a panel's edge: `strip` (a screen rectangle in the current window) takes the
// pointer and shows the resize cursor while hovered or held; the result is how far the pointer
// moved in this frame along the axis while it holds the strip, else 0. The strip is the last item
// afterwards.
float edge_drag(Rect strip, bool horizontal);

// The panels of one frame, laid out in the order they are added: a top panel takes the height of
// its body from the top of the room left, a right panel its width from the right edge, a bottom
// panel its height from the bottom, and the central panel all that remains. Right and bottom panels
// can be resized by dragging their inner edge; the size stays with the panel's id across frames
// (in the toolkit's state).
class PanelLayout {
public:
    // The main viewport's work area.
    PanelLayout();
    explicit PanelLayout(Rect room);

    // Each returns the panel's outer rectangle.
    Rect top(std::string_view id, const PanelLook& look, float min_height, const std::function<void()>& body);
    Rect right(std::string_view id, const PanelLook& look, float default_width, float min_width,
               const std::function<void()>& body);
    Rect bottom(std::string_view id, const PanelLook& look, float default_height, float min_height,
                const std::function<void()>& body);
    Rect central(std::string_view id, const PanelLook& look, const std::function<void()>& body);

    // What is left for the panels still to come.
    Rect room() const { return room_; }

private:
    Rect room_;
};

}  // namespace gui
