// What a frame draws, command by command, in framebuffer pixels: the renderers' shared view of the
// toolkit's lists. On a CPU adapter every pixel drawn costs the processor, so the renderers use it
// to present only frames that differ from the one on screen, to redraw only the pixels that changed,
// to draw opaque pictures without blending, and to draw nothing (not even the clear) under them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <imgui.h>

namespace gui {

// Whole framebuffer pixels [x0, x1) × [y0, y1).
struct PixelRect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    long long area() const { return empty() ? 0 : static_cast<long long>(x1 - x0) * (y1 - y0); }
    bool operator==(const PixelRect&) const = default;
};
PixelRect intersect(const PixelRect& a, const PixelRect& b);
// The smallest rectangle holding both (an empty one holds nothing).
PixelRect unite(const PixelRect& a, const PixelRect& b);
// `from` without `cut`: at most four rectangles, apart from each other, appended to `out`.
void subtract(const PixelRect& from, const PixelRect& cut, std::vector<PixelRect>& out);

// What a renderer knows of a texture: whether every texel is opaque (a picture; a font atlas is
// not), and a number that differs after each change of its pixels (never reused, also not by a
// texture made later under the same id).
struct TextureState {
    bool opaque = false;
    std::uint64_t version = 0;
    // The size of a picture made at the size it is drawn at (set_pixels), else 0 × 0.
    std::uint32_t shown_width = 0, shown_height = 0;
};
using TextureLookup = std::function<TextureState(ImTextureID)>;

// One command of the toolkit's lists.
struct DrawItem {
    int list = 0, command = 0;  // its place in the draw data
    PixelRect clip;             // its clip rectangle, inside the framebuffer
    PixelRect bounds;           // the pixels its triangles can touch, inside `clip`
    ImTextureID texture = nullptr;
    std::uint64_t version = 0;  // of the texture
    std::size_t digest = 0;     // of its triangles (vertices and indices)
    bool callback = false;      // a user callback, run in its place
    // Opaque texture under opaque vertex colours: blending would give the drawn colour itself.
    bool opaque = false;
    // An opaque axis-aligned quad: the pixels it wholly covers, which nothing drawn before it shows in.
    std::optional<PixelRect> covers;
    // A picture made at its drawn size, drawn at exactly that size on whole pixels, its corners at
    // texture coordinates 0 and 1, in white: its pixels go into the window as they are (copied,
    // not filtered). The pixels of the whole picture, before the clip; `covers` holds them clipped.
    std::optional<PixelRect> exact;
};

struct FrameContent {
    int width = 0, height = 0;  // of the framebuffer
    std::vector<DrawItem> items;
};

// The frame's commands as drawn into a framebuffer of `width` × `height` pixels.
FrameContent describe(const ImDrawData& data, int width, int height, const TextureLookup& textures);

// Where `now` draws other pixels than `before`: a few rectangles apart from each other (none when
// the two frames are the same), or absent when the frames can't be compared item by item (another
// size, other lists or commands): all of it.
std::optional<std::vector<PixelRect>> changes(const FrameContent& before, const FrameContent& now);

// One draw of an item, cut to `scissor`.
struct PlannedDraw {
    std::size_t item = 0;
    PixelRect scissor;
};
// The draws that make `content` within `area` (rectangles apart from each other; the whole
// framebuffer when empty), in order, leaving out what a later opaque quad covers. Exact pictures
// are always counted among those quads (a renderer may copy them before the other draws).
std::vector<PlannedDraw> plan(const FrameContent& content, std::span<const PixelRect> area);
// `area` (the whole framebuffer when empty) without what the frame's opaque quads cover: where a
// redraw must start from the clear colour.
std::vector<PixelRect> uncovered(const FrameContent& content, std::span<const PixelRect> area);

}  // namespace gui
