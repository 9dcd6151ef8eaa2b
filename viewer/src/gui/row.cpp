#include "gui/row.h"

#include <algorithm>
#include <optional>

#include <imgui_internal.h>

#include "gui/fonts.h"

namespace gui {

namespace {

std::optional<RowSlot> drawing;  // the slot of the item being drawn

// An item with the width the row gives it.
struct Fitted {
    const RowItem* item;
    float width;
    bool compact = false;
    float height() const {
        if (item->height_at && width < item->size.x) return item->height_at(width);
        return item->size.y;
    }
};

// Room a run of items takes: their widths and the spacing between the drawn ones.
float extent(const std::vector<Fitted>& items, float spacing) {
    float width = 0;
    int drawn = 0;
    for (const Fitted& f : items) {
        width += f.width;
        if (f.item->draw) ++drawn;
    }
    return width + spacing * static_cast<float>(std::max(0, drawn - 1));
}

float need(const std::vector<Fitted>& left, const std::vector<Fitted>& right, float spacing) {
    const float gap = !left.empty() && !right.empty() ? spacing : 0;
    return extent(left, spacing) + gap + extent(right, spacing);
}

std::vector<Fitted> at_full(const std::vector<RowItem>& items) {
    std::vector<Fitted> out;
    for (const RowItem& item : items) out.push_back({&item, item.size.x});
    return out;
}

// Fits the items of one line into `room` by the rule's steps, which only plain items take part
// in; false when even their least widths don't fit (they are left at those).
bool fit(std::vector<Fitted>& left, std::vector<Fitted>& right, float room, float spacing) {
    if (need(left, right, spacing) <= room) return true;
    auto gives = [](const Fitted& f) { return f.item->keep == Keep::Plain; };
    // Tiles give up their labels one by one from the middle of the row (the innermost of each end
    // first, the right end's before the left end's) until the row fits. Their widths don't depend
    // on what their labels say, so the same tiles keep their labels while counts change.
    for (std::vector<Fitted>* side : {&right, &left}) {
        for (auto f = side->rbegin(); f != side->rend() && need(left, right, spacing) > room; ++f) {
            if (gives(*f) && f->item->compact > 0 && f->item->compact < f->width) {
                f->width = f->item->compact;
                f->compact = true;
            }
        }
    }
    const float deficit = need(left, right, spacing) - room;
    if (deficit <= 0) return true;
    // Names and texts give up room in proportion to what each can give.
    float capacity = 0;
    for (std::vector<Fitted>* side : {&left, &right}) {
        for (const Fitted& f : *side) {
            if (gives(f) && f.item->least > 0) capacity += std::max(0.0f, f.width - f.item->least);
        }
    }
    const float share = capacity > 0 ? std::min(1.0f, deficit / capacity) : 0;
    for (std::vector<Fitted>* side : {&left, &right}) {
        for (Fitted& f : *side) {
            if (gives(f) && f.item->least > 0 && f.width > f.item->least) f.width -= (f.width - f.item->least) * share;
        }
    }
    return capacity >= deficit;
}

// Draws one item at (x, top) in a line `height` high.
void draw(const Fitted& f, float x, float top, float height) {
    if (!f.item->draw) return;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float saved_work = window->WorkRect.Max.x;
    const float saved_content = window->ContentRegionRect.Max.x;
    window->WorkRect.Max.x = x + f.width;
    window->ContentRegionRect.Max.x = x + f.width;
    ImGui::SetCursorScreenPos(ImVec2(x, top + (height - f.height()) * 0.5f));
    const std::optional<RowSlot> outer = drawing;
    drawing = RowSlot{f.width, f.compact};
    f.item->draw();
    drawing = outer;
    window->WorkRect.Max.x = saved_work;
    window->ContentRegionRect.Max.x = saved_content;
}

float line_height(const std::vector<Fitted>& items) {
    float height = 0;
    for (const Fitted& f : items) height = std::max(height, f.height());
    return height;
}

// One line: `left` from `x0` rightwards, `right` from `x1` leftwards. Returns its height.
float draw_line(const std::vector<Fitted>& left, const std::vector<Fitted>& right, float x0, float x1, float top,
                float spacing) {
    const float height = std::max(line_height(left), line_height(right));
    float x = x0;
    for (const Fitted& f : left) {
        draw(f, x, top, height);
        x += f.width + (f.item->draw ? spacing : 0);
    }
    x = x1;
    for (const Fitted& f : right) {
        x -= f.width;
        draw(f, x, top, height);
        if (f.item->draw) x -= spacing;
    }
    return height;
}

// Items that don't fit in a line even with every plain item given up: as many on each line as fit
// that way, in their order across the row (a right end's items right-aligned), and each line then
// laid out by the rule from the items' own sizes. Returns the height taken.
float flow(const std::vector<Fitted>& items, bool from_right, float x0, float x1, float top, float spacing) {
    // Left to right as seen; the right end's first item is its far right one.
    std::vector<Fitted> seen = items;
    if (from_right) std::reverse(seen.begin(), seen.end());
    const float room = x1 - x0;
    float y = top;
    std::size_t i = 0;
    while (i < seen.size()) {
        std::vector<Fitted> line;
        while (i < seen.size()) {
            // A space doesn't start a line.
            if (line.empty() && !seen[i].item->draw) {
                ++i;
                continue;
            }
            line.push_back(seen[i]);
            if (line.size() > 1 && extent(line, spacing) > room) {
                line.pop_back();
                break;
            }
            ++i;
        }
        std::vector<Fitted> fitted;
        for (const Fitted& f : line) fitted.push_back({f.item, f.item->size.x});
        if (from_right) std::reverse(fitted.begin(), fitted.end());
        std::vector<Fitted> none;
        if (!(from_right ? fit(none, fitted, room, spacing) : fit(fitted, none, room, spacing)) && fitted.size() == 1) {
            // A lone item wider than the room is cut to it (a name) or runs past it.
            Fitted& lone = fitted[0];
            if (lone.item->least > 0) lone.width = std::max(lone.item->least, std::min(lone.width, room));
        }
        y += from_right ? draw_line({}, fitted, x0, x1, y, spacing) : draw_line(fitted, {}, x0, x1, y, spacing);
        if (i < seen.size()) y += ImGui::GetStyle().ItemSpacing.y;
    }
    return y - top;
}

// One side on a line of its own (fitted, or flowed when it doesn't fit). Returns its height.
float alone(const std::vector<RowItem>& items, bool from_right, float x0, float x1, float top, float spacing) {
    std::vector<Fitted> fitted = at_full(items);
    std::vector<Fitted> none;
    const bool fits = from_right ? fit(none, fitted, x1 - x0, spacing) : fit(fitted, none, x1 - x0, spacing);
    if (!fits) return flow(fitted, from_right, x0, x1, top, spacing);
    return from_right ? draw_line({}, fitted, x0, x1, top, spacing) : draw_line(fitted, {}, x0, x1, top, spacing);
}

// Where the two ends don't fit in one line and the right end alone would take more than one: how
// many of its innermost items fit beside the left end, each end's plain items given up (0: none
// do, or the right end has a line of its own to fit in).
std::size_t beside_left(const std::vector<RowItem>& left, const std::vector<RowItem>& right, float room, float spacing) {
    std::vector<Fitted> l = at_full(left), r = at_full(right), none;
    if (fit(none, r, room, spacing) || !fit(l, none, room, spacing)) return 0;
    // Both ends as far as their plain items give up.
    for (std::vector<Fitted>* side : {&l, &r}) {
        for (Fitted& f : *side) {
            if (f.item->keep != Keep::Plain) continue;
            if (f.item->compact > 0 && f.item->compact < f.item->size.x) f.width = f.item->compact;
            if (f.item->least > 0) f.width = std::min(f.width, f.item->least);
        }
    }
    std::vector<Fitted> inner;
    std::size_t shared = 0;
    for (auto f = r.rbegin(); f != r.rend(); ++f) {
        inner.insert(inner.begin(), *f);
        if (need(l, inner, spacing) > room) break;
        // A space doesn't end the items beside the left end.
        if (f->item->draw) shared = inner.size();
    }
    return shared;
}

}  // namespace

RowItem wrapped_item(std::string text, FontStyle style, float size, std::optional<Rgb> colour, float least) {
    const ImVec2 extent = text_size(text, style, size);
    // Measured and drawn in the same lines, whatever font draws each character.
    auto height_at = [text, style, size](float width) { return wrapped_size(text, style, size, width).y; };
    return {extent, [text, style, size, colour] { text_in_width(text, style, size, colour, row_slot().width); }, 0,
            std::min(extent.x, least), height_at};
}

RowItem cut_item(std::string text, FontStyle style, float size, std::optional<Rgb> colour, float least) {
    const ImVec2 extent = text_size(text, style, size);
    return {extent, [text, style, size, colour] { text_cut(text, style, size, colour); }, 0, std::min(extent.x, least)};
}

RowSlot row_slot() {
    if (drawing) return *drawing;
    return RowSlot{ImGui::GetContentRegionAvail().x, false};
}

float row(const std::vector<RowItem>& left, const std::vector<RowItem>& right, float spacing) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const float x0 = start.x, x1 = start.x + width;
    std::vector<Fitted> l = at_full(left), r = at_full(right);
    float height = 0;
    if (fit(l, r, width, spacing)) {
        height = draw_line(l, r, x0, x1, start.y, spacing);
    } else if (left.empty() || right.empty()) {
        height = left.empty() ? alone(right, true, x0, x1, start.y, spacing) : alone(left, false, x0, x1, start.y, spacing);
    } else if (std::size_t shared = beside_left(left, right, width, spacing); shared > 0) {
        // The right end's innermost items go on beside the left end, the others under them.
        const std::vector<RowItem> inner(right.end() - static_cast<std::ptrdiff_t>(shared), right.end());
        const std::vector<RowItem> outer(right.begin(), right.end() - static_cast<std::ptrdiff_t>(shared));
        std::vector<Fitted> line_left = at_full(left), line_right = at_full(inner);
        fit(line_left, line_right, width, spacing);
        height = draw_line(line_left, line_right, x0, x1, start.y, spacing);
        height += ImGui::GetStyle().ItemSpacing.y;
        height += alone(outer, true, x0, x1, start.y + height, spacing);
    } else {
        // The right end goes on in a line of its own, under the left end.
        height = alone(left, false, x0, x1, start.y, spacing);
        height += ImGui::GetStyle().ItemSpacing.y;
        height += alone(right, true, x0, x1, start.y + height, spacing);
    }
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, height));
    return height;
}

}  // namespace gui
