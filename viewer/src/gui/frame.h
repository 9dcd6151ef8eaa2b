// A frame around a group of widgets: fill, border, rounding and inner margin, drawn behind the
// contents after they are laid out (so the frame fits them). Frames nest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <imgui.h>

#include "gui/widgets.h"

namespace gui {

struct Margin {
    float left = 0, right = 0, top = 0, bottom = 0;
    static Margin same(float m) { return Margin{m, m, m, m}; }
    static Margin symmetric(float x, float y) { return Margin{x, x, y, y}; }
};

struct FrameLook {
    std::optional<Rgb> fill;
    std::optional<Rgb> border;
    float border_width = 0;
    float rounding = 0;
    Margin margin;
    // Make the frame as wide as the available width (else as wide as its contents).
    bool full_width = false;
    // The least outer height.
    float min_height = 0;
};

struct Rect {
    ImVec2 min, max;
};

// The point nearest to `point` that lies on a pixel edge of the framebuffer.
ImVec2 snap_to_pixels(ImVec2 point);
// Framebuffer pixels per GUI point.
ImVec2 pixel_scale();
// The rectangle of `width` × `height` whole framebuffer pixels centred on `centre` (to the nearest
// pixel edge), in GUI points: where a picture of that many pixels is drawn one texel per pixel.
Rect whole_pixels(ImVec2 centre, std::uint32_t width, std::uint32_t height);

// Makes the group or window being laid out at least `width` points wide from the cursor.
void min_width(float width);

// Draws `contents` in a column `width` points wide at the cursor (cut at the available width):
// inside it the available width ends at the column's right edge. The column is one item (a group)
// of the surrounding layout, as wide as the column.
void column(float width, const std::function<void()>& contents);

// What a frame took: its outer rectangle, and the height its contents alone made it (before
// `min_height`), which a row of frames of equal height is measured by.
struct FrameResult {
    Rect outer;
    float natural_height = 0;
};

// Draws `contents` inside the frame at the cursor and lays the whole frame out as one item.
FrameResult frame(const FrameLook& look, const std::function<void()>& contents);

}  // namespace gui
