#include "gui/frame.h"

#include <algorithm>
#include <cmath>

#include <imgui_internal.h>

namespace gui {

ImVec2 pixel_scale() {
    const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
    return ImVec2(scale.x > 0 ? scale.x : 1.0f, scale.y > 0 ? scale.y : 1.0f);
}

ImVec2 snap_to_pixels(ImVec2 point) {
    const ImVec2 scale = pixel_scale();
    return ImVec2(std::round(point.x * scale.x) / scale.x, std::round(point.y * scale.y) / scale.y);
}

Rect whole_pixels(ImVec2 centre, std::uint32_t width, std::uint32_t height) {
    const ImVec2 scale = pixel_scale();
    const float left = std::round(centre.x * scale.x - float(width) * 0.5f);
    const float top = std::round(centre.y * scale.y - float(height) * 0.5f);
    return Rect{ImVec2(left / scale.x, top / scale.y),
                ImVec2((left + float(width)) / scale.x, (top + float(height)) / scale.y)};
}

void min_width(float width) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    window->DC.CursorMaxPos.x = std::max(window->DC.CursorMaxPos.x, window->DC.CursorPos.x + width);
}

void column(float width, const std::function<void()>& contents) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float saved_work = window->WorkRect.Max.x;
    const float saved_content = window->ContentRegionRect.Max.x;
    const float left = ImGui::GetCursorScreenPos().x;
    const float right_edge = std::min(saved_work, left + std::max(0.0f, width));
    window->WorkRect.Max.x = right_edge;
    window->ContentRegionRect.Max.x = right_edge;
    ImGui::BeginGroup();
    contents();
    // The group spans exactly the column, also when its contents are narrower or run past it.
    window->DC.CursorMaxPos.x = right_edge;
    ImGui::EndGroup();
    window->WorkRect.Max.x = saved_work;
    window->ContentRegionRect.Max.x = saved_content;
}

FrameResult frame(const FrameLook& look, const std::function<void()>& contents) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImDrawList* list = window->DrawList;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float available = ImGui::GetContentRegionAvail().x;
    const float right_edge = start.x + available;

    // Inside the frame, the available width ends at the frame's inner right edge.
    const float saved_work = window->WorkRect.Max.x;
    const float saved_content = window->ContentRegionRect.Max.x;
    window->WorkRect.Max.x = right_edge - look.margin.right;
    window->ContentRegionRect.Max.x = right_edge - look.margin.right;

    const int box = open_frame_box();
    ImDrawListSplitter splitter;
    splitter.Split(list, 2);
    splitter.SetCurrentChannel(list, 1);
    ImGui::SetCursorScreenPos(ImVec2(start.x + look.margin.left, start.y + look.margin.top));
    ImGui::BeginGroup();
    contents();
    ImGui::EndGroup();
    ImVec2 inner_max = ImGui::GetItemRectMax();

    window->WorkRect.Max.x = saved_work;
    window->ContentRegionRect.Max.x = saved_content;

    Rect outer{start, ImVec2(inner_max.x + look.margin.right, inner_max.y + look.margin.bottom)};
    if (look.full_width) outer.max.x = right_edge;
    const float natural_height = outer.max.y - start.y;
    outer.max.y = std::max(outer.max.y, start.y + look.min_height);

    splitter.SetCurrentChannel(list, 0);
    // Fill and border sit on whole pixels, so a 1-point border is one pixel of its colour.
    const ImVec2 min = snap_to_pixels(outer.min), max = snap_to_pixels(outer.max);
    if (look.fill) list->AddRectFilled(min, max, ImGui::GetColorU32(to_vec4(*look.fill)), look.rounding);
    if (look.border && look.border_width > 0) {
        // The toolkit strokes half a pixel inside the rectangle it is given, at pixel centres for
        // a 1-pixel line; a wider line moves in by the rest of its half width.
        const float inset = std::max(0.0f, look.border_width * 0.5f - 0.5f);
        list->AddRect(ImVec2(min.x + inset, min.y + inset), ImVec2(max.x - inset, max.y - inset),
                      ImGui::GetColorU32(to_vec4(*look.border)), look.rounding, 0, look.border_width);
    }
    splitter.Merge(list);

    // The whole frame counts as one item of the surrounding layout.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(outer.max.x - outer.min.x, outer.max.y - outer.min.y));
    close_frame_box(box, outer.min, outer.max);
    return FrameResult{outer, natural_height};
}

}  // namespace gui
