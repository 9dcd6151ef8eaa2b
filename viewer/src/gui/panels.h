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

// The height of a panel fitted to its body: at least `least`. The toolkit measures the body of a
// new panel in its first frame; `first` is the body's height meanwhile (none: the panel is hidden
// in that frame).
struct FittedHeight {
    float least = 0;
    std::optional<float> first;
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
// panel its height from the bottom, and the central panel all that remains. Top panels, and bottom
// panels given no height, are as high as their bodies. Right panels, and bottom panels given a
// height, can be resized by dragging their inner edge; the size stays with the panel's id across
// frames (in the toolkit's state), or with the caller for a right panel given its width by reference.
// A panel whose size stays in the toolkit's state takes at most half of the room it is placed in;
// its size comes back once the room has it again.
class PanelLayout {
public:
    // The main viewport's work area.
    PanelLayout();
    explicit PanelLayout(Rect room);

    // Each returns the panel's outer rectangle.
    // At least `min_height` high, and hidden in its first frame.
    Rect top(std::string_view id, const PanelLook& look, float min_height, const std::function<void()>& body);
    Rect top(std::string_view id, const PanelLook& look, const FittedHeight& height,
             const std::function<void()>& body);
    // The width before the first drag is `default_width`; the edge is taken by a strip panel_grip
    // wide inside the panel.
    Rect right(std::string_view id, const PanelLook& look, float default_width, float min_width,
               const std::function<void()>& body);
    // The caller keeps the width: `width` is cut to the room (and to at least `min_width` where the
    // room has that), and a drag of the edge changes it. The edge is taken by a strip panel_grip
    // wide centred on it, which lies in front of the panels on both sides; the widget log has it
    // as `grip` (see record_last_item).
    Rect right(std::string_view id, const PanelLook& look, float& width, float min_width, std::string_view grip,
               const std::function<void()>& body);
    Rect bottom(std::string_view id, const PanelLook& look, float default_height, float min_height,
                const std::function<void()>& body);
    // As high as its body, as a top panel is.
    Rect bottom(std::string_view id, const PanelLook& look, const FittedHeight& height,
                const std::function<void()>& body);
    Rect central(std::string_view id, const PanelLook& look, const std::function<void()>& body);

    // What is left for the panels still to come.
    Rect room() const { return room_; }

private:
    Rect room_;
};

}  // namespace gui
