#include "gui/draw_plan.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string_view>

namespace gui {

namespace {

// Rectangles a frame's changes are kept in: more are merged, since each costs a pass over the lists.
constexpr std::size_t max_change_rects = 4;
// Opaque quads looked for in front of an item: more are left out (their pixels are drawn then).
constexpr std::size_t max_occluders = 8;

void mix(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

std::size_t bytes_hash(const void* start, std::size_t size) {
    return std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(start), size));
}

bool overlap(const PixelRect& a, const PixelRect& b) { return !intersect(a, b).empty(); }

// Adds `rect` to rectangles apart from each other, merging what it overlaps; keeps at most
// max_change_rects by merging the pair whose union grows least.
void add_change(std::vector<PixelRect>& rects, PixelRect rect) {
    if (rect.empty()) return;
    for (;;) {
        auto hit = std::find_if(rects.begin(), rects.end(), [&](const PixelRect& r) { return overlap(r, rect); });
        if (hit == rects.end()) break;
        rect = unite(rect, *hit);
        rects.erase(hit);
    }
    rects.push_back(rect);
    while (rects.size() > max_change_rects) {
        std::size_t best_a = 0, best_b = 1;
        long long best_growth = std::numeric_limits<long long>::max();
        for (std::size_t a = 0; a < rects.size(); ++a) {
            for (std::size_t b = a + 1; b < rects.size(); ++b) {
                const long long growth = unite(rects[a], rects[b]).area() - rects[a].area() - rects[b].area();
                if (growth < best_growth) best_growth = growth, best_a = a, best_b = b;
            }
        }
        const PixelRect merged = unite(rects[best_a], rects[best_b]);
        rects.erase(rects.begin() + std::ptrdiff_t(best_b));
        rects.erase(rects.begin() + std::ptrdiff_t(best_a));
        add_change(rects, merged);
    }
}

std::vector<PixelRect> areas_of(const FrameContent& content, std::span<const PixelRect> area) {
    const PixelRect frame{0, 0, content.width, content.height};
    std::vector<PixelRect> areas;
    if (area.empty()) areas.push_back(frame);
    for (const PixelRect& rect : area) {
        if (PixelRect inside = intersect(rect, frame); !inside.empty()) areas.push_back(inside);
    }
    return areas;
}

// `pieces` without each of `cuts`.
void cut_away(std::vector<PixelRect>& pieces, std::span<const PixelRect> cuts, std::vector<PixelRect>& scratch) {
    for (const PixelRect& cut : cuts) {
        scratch.clear();
        for (const PixelRect& piece : pieces) subtract(piece, cut, scratch);
        pieces.swap(scratch);
        if (pieces.empty()) return;
    }
}

// The item's triangles: bounds, digest, opacity and the pixels an opaque quad covers.
void measure(DrawItem& item, const ImDrawList& list, const ImDrawCmd& command, const TextureState& texture, ImVec2 origin,
             ImVec2 scale) {
    const bool opaque_texture = texture.opaque;
    const ImDrawIdx* indices = list.IdxBuffer.Data + command.IdxOffset;
    const ImDrawVert* vertices = list.VtxBuffer.Data + command.VtxOffset;
    unsigned lowest = std::numeric_limits<unsigned>::max(), highest = 0;
    for (unsigned i = 0; i < command.ElemCount; ++i) {
        lowest = std::min<unsigned>(lowest, indices[i]);
        highest = std::max<unsigned>(highest, indices[i]);
    }
    // The command's vertices are one run of the list's; the run is hashed with the indices into
    // it, so that the same triangles at another place in the list's buffers are the same item.
    std::size_t digest = bytes_hash(vertices + lowest, std::size_t(highest - lowest + 1) * sizeof(ImDrawVert));
    std::size_t order = command.ElemCount;
    for (unsigned i = 0; i < command.ElemCount; ++i) order = order * 31 + (indices[i] - lowest);
    mix(digest, order);

    float left = std::numeric_limits<float>::max(), top = left, right = -left, bottom = -left;
    bool opaque_colours = true;
    for (unsigned v = lowest; v <= highest; ++v) {
        const ImDrawVert& vertex = vertices[v];
        const float x = (vertex.pos.x - origin.x) * scale.x, y = (vertex.pos.y - origin.y) * scale.y;
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
        opaque_colours = opaque_colours && (vertex.col & IM_COL32_A_MASK) == IM_COL32_A_MASK;
    }
    item.digest = digest;
    // A pixel is drawn when its centre lies in a triangle; one more pixel on each side leaves room
    // for the rasteriser's rounding.
    item.bounds = intersect(PixelRect{int(std::floor(left)) - 1, int(std::floor(top)) - 1, int(std::ceil(right)) + 1,
                                      int(std::ceil(bottom)) + 1},
                            item.clip);
    item.opaque = opaque_texture && opaque_colours;

    // The toolkit's rectangle: corners 0 to 3 around it, triangles (0, 1, 2) and (0, 2, 3).
    if (!item.opaque || command.ElemCount != 6 || highest - lowest != 3) return;
    static constexpr unsigned rectangle[6] = {0, 1, 2, 0, 2, 3};
    for (unsigned i = 0; i < 6; ++i) {
        if (indices[i] - lowest != rectangle[i]) return;
    }
    const ImVec2 a = vertices[lowest].pos, b = vertices[lowest + 1].pos, c = vertices[lowest + 2].pos,
                 d = vertices[lowest + 3].pos;
    if (!(b.y == a.y && c.x == b.x && d.y == c.y && d.x == a.x && a.x != c.x && a.y != c.y)) return;
    const PixelRect whole{int(std::ceil(left)), int(std::ceil(top)), int(std::floor(right)), int(std::floor(bottom))};
    if (PixelRect covered = intersect(whole, item.clip); !covered.empty()) item.covers = covered;

    // A picture at its own size: corners on whole pixels, texture coordinates 0 and 1 at them, white.
    if (!item.covers || texture.shown_width == 0 || left != std::floor(left) || top != std::floor(top) ||
        right != std::floor(right) || bottom != std::floor(bottom) || right - left != float(texture.shown_width) ||
        bottom - top != float(texture.shown_height)) {
        return;
    }
    for (unsigned v = lowest; v <= highest; ++v) {
        const ImDrawVert& vertex = vertices[v];
        const float x = (vertex.pos.x - origin.x) * scale.x, y = (vertex.pos.y - origin.y) * scale.y;
        const ImVec2 wanted(x == left ? 0.0f : 1.0f, y == top ? 0.0f : 1.0f);
        if (vertex.col != IM_COL32_WHITE || vertex.uv.x != wanted.x || vertex.uv.y != wanted.y) return;
    }
    item.exact = whole;
}

}  // namespace

PixelRect intersect(const PixelRect& a, const PixelRect& b) {
    return PixelRect{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

PixelRect unite(const PixelRect& a, const PixelRect& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return PixelRect{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

void subtract(const PixelRect& from, const PixelRect& cut, std::vector<PixelRect>& out) {
    if (from.empty()) return;
    const PixelRect inner = intersect(from, cut);
    if (inner.empty()) {
        out.push_back(from);
        return;
    }
    // The bands above and below the cut, full width; left and right of it, its height.
    const PixelRect bands[] = {{from.x0, from.y0, from.x1, inner.y0},
                               {from.x0, inner.y1, from.x1, from.y1},
                               {from.x0, inner.y0, inner.x0, inner.y1},
                               {inner.x1, inner.y0, from.x1, inner.y1}};
    for (const PixelRect& band : bands) {
        if (!band.empty()) out.push_back(band);
    }
}

FrameContent describe(const ImDrawData& data, int width, int height, const TextureLookup& textures) {
    FrameContent content{width, height, {}};
    if (!data.Valid) return content;
    const PixelRect frame{0, 0, width, height};
    const ImVec2 origin = data.DisplayPos, scale = data.FramebufferScale;
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList& list = *data.CmdLists[n];
        for (int c = 0; c < list.CmdBuffer.Size; ++c) {
            const ImDrawCmd& command = list.CmdBuffer[c];
            DrawItem item;
            item.list = n;
            item.command = c;
            // As the renderers cut the clip rectangle: inside the framebuffer, whole pixels toward its
            // top-left corner.
            const float left = std::max(0.0f, (command.ClipRect.x - origin.x) * scale.x);
            const float top = std::max(0.0f, (command.ClipRect.y - origin.y) * scale.y);
            const float right = std::min(float(width), (command.ClipRect.z - origin.x) * scale.x);
            const float bottom = std::min(float(height), (command.ClipRect.w - origin.y) * scale.y);
            if (right > left && bottom > top) {
                item.clip = intersect(PixelRect{int(left), int(top), int(right), int(bottom)}, frame);
            }
            if (command.UserCallback) {
                item.callback = true;
                item.bounds = item.clip;
                item.digest = std::hash<const void*>{}(reinterpret_cast<const void*>(command.UserCallback));
                mix(item.digest, std::hash<const void*>{}(command.UserCallbackData));
            } else {
                item.texture = command.TextureId;
                const TextureState state = textures ? textures(command.TextureId) : TextureState{};
                item.version = state.version;
                if (!item.clip.empty() && command.ElemCount > 0) measure(item, list, command, state, origin, scale);
            }
            content.items.push_back(item);
        }
    }
    return content;
}

std::optional<std::vector<PixelRect>> changes(const FrameContent& before, const FrameContent& now) {
    if (before.width != now.width || before.height != now.height || before.items.size() != now.items.size()) {
        return std::nullopt;
    }
    std::vector<PixelRect> rects;
    for (std::size_t k = 0; k < now.items.size(); ++k) {
        const DrawItem& a = before.items[k];
        const DrawItem& b = now.items[k];
        const bool same = a.clip == b.clip && a.texture == b.texture && a.version == b.version && a.digest == b.digest &&
                          a.callback == b.callback;
        if (same) continue;
        // A callback may draw anywhere.
        if (a.callback || b.callback) return std::nullopt;
        add_change(rects, unite(a.bounds, b.bounds));
    }
    return rects;
}

std::vector<PlannedDraw> plan(const FrameContent& content, std::span<const PixelRect> area) {
    const std::vector<PixelRect> areas = areas_of(content, area);
    // The opaque quads in front of each item: walking back from the last item, those met so far.
    std::vector<PixelRect> occluders;
    std::vector<std::size_t> in_front(content.items.size());
    for (std::size_t k = content.items.size(); k-- > 0;) {
        in_front[k] = occluders.size();
        const DrawItem& item = content.items[k];
        if (item.covers && (item.exact || occluders.size() < max_occluders)) occluders.push_back(*item.covers);
    }

    std::vector<PlannedDraw> draws;
    std::vector<PixelRect> pieces, scratch;
    for (std::size_t k = 0; k < content.items.size(); ++k) {
        const DrawItem& item = content.items[k];
        if (item.callback) {
            draws.push_back(PlannedDraw{k, item.clip});
            continue;
        }
        if (item.bounds.empty()) continue;
        pieces.clear();
        for (const PixelRect& rect : areas) {
            if (PixelRect piece = intersect(rect, item.bounds); !piece.empty()) pieces.push_back(piece);
        }
        cut_away(pieces, std::span(occluders).first(in_front[k]), scratch);
        for (const PixelRect& piece : pieces) draws.push_back(PlannedDraw{k, piece});
    }
    return draws;
}

std::vector<PixelRect> uncovered(const FrameContent& content, std::span<const PixelRect> area) {
    std::vector<PixelRect> pieces = areas_of(content, area), scratch, occluders;
    for (const DrawItem& item : content.items) {
        if (item.covers && (item.exact || occluders.size() < max_occluders)) occluders.push_back(*item.covers);
    }
    cut_away(pieces, occluders, scratch);
    return pieces;
}

}  // namespace gui
