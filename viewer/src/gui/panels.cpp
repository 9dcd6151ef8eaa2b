#include "gui/panels.h"

#include <algorithm>
#include <cfloat>
#include <string>

#include <imgui_internal.h>

namespace gui {

namespace {

constexpr ImGuiWindowFlags panel_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse;
const ImGuiID size_key = ImHashStr("panel-size");

// The size the user gave the panel, or `fallback` before the first drag.
float stored_size(std::string_view id, float fallback) {
    std::string name(id);
    ImGuiWindow* window = ImGui::FindWindowByName(name.c_str());
    return window ? window->StateStorage.GetFloat(size_key, fallback) : fallback;
}

// Runs `body` inside the panel's window; `inside` runs first, in the window, before the body.
void panel_window(std::string_view id, const PanelLook& look, ImGuiWindowFlags extra,
                  const std::function<void()>& inside, const std::function<void()>& body) {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, look.margin);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, look.fill ? to_vec4(*look.fill) : ImVec4(0, 0, 0, 0));
    std::string name(id);
    if (ImGui::Begin(name.c_str(), nullptr, panel_flags | extra)) {
        // The panel's own style values end here, so its body sees the window's ordinary ones.
        ImGui::PopStyleVar(4);
        ImGui::PopStyleColor();
        if (look.stroke) {
            ImVec2 min = ImGui::GetWindowPos();
            ImVec2 size = ImGui::GetWindowSize();
            ImDrawList* list = ImGui::GetWindowDrawList();
            list->PushClipRect(min, ImVec2(min.x + size.x, min.y + size.y));
            list->AddRect(ImVec2(min.x + 0.5f, min.y + 0.5f), ImVec2(min.x + size.x - 0.5f, min.y + size.y - 0.5f),
                          to_u32(*look.stroke));
            list->PopClipRect();
        }
        if (inside) inside();
        body();
    } else {
        ImGui::PopStyleVar(4);
        ImGui::PopStyleColor();
    }
    ImGui::End();
}

}  // namespace

float edge_drag(Rect strip, bool horizontal) {
    const ImRect area(strip.min, strip.max);
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGuiID id = window->GetID("panel-edge");
    ImGui::PushClipRect(window->Rect().Min, window->Rect().Max, false);
    ImGui::KeepAliveID(id);
    bool hovered = false, held = false;
    if (ImGui::ItemAdd(area, id, nullptr, ImGuiItemFlags_NoNav)) {
        ImGui::ButtonBehavior(area, id, &hovered, &held, ImGuiButtonFlags_FlattenChildren);
    }
    ImGui::PopClipRect();
    if (hovered || held) ImGui::SetMouseCursor(horizontal ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
    if (!held) return 0;
    const ImVec2 delta = ImGui::GetIO().MouseDelta;
    return horizontal ? delta.x : delta.y;
}

PanelLayout::PanelLayout() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    room_ = Rect{viewport->WorkPos,
                 ImVec2(viewport->WorkPos.x + viewport->WorkSize.x, viewport->WorkPos.y + viewport->WorkSize.y)};
}

PanelLayout::PanelLayout(Rect room) : room_(room) {}

Rect PanelLayout::top(std::string_view id, const PanelLook& look, float min_height, const std::function<void()>& body) {
    const float width = std::max(0.0f, room_.max.x - room_.min.x);
    const float room_height = std::max(min_height, room_.max.y - room_.min.y);
    ImGui::SetNextWindowPos(room_.min);
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, min_height), ImVec2(width, room_height));
    float height = min_height;
    // The toolkit fits the window to what its body drew in the frame before.
    panel_window(id, look, ImGuiWindowFlags_AlwaysAutoResize, [&] { height = ImGui::GetWindowSize().y; }, body);
    Rect outer{room_.min, ImVec2(room_.max.x, std::min(room_.max.y, room_.min.y + height))};
    room_.min.y = outer.max.y;
    return outer;
}

Rect PanelLayout::right(std::string_view id, const PanelLook& look, float default_width, float min_width,
                        const std::function<void()>& body) {
    const float room_width = std::max(0.0f, room_.max.x - room_.min.x);
    const float width = std::clamp(stored_size(id, default_width), std::min(min_width, room_width), room_width);
    Rect outer{ImVec2(room_.max.x - width, room_.min.y), room_.max};
    ImGui::SetNextWindowPos(outer.min);
    ImGui::SetNextWindowSize(ImVec2(width, outer.max.y - outer.min.y));
    panel_window(
        id, look, 0,
        [&] {
            const Rect strip{outer.min, ImVec2(outer.min.x + panel_grip, outer.max.y)};
            if (float moved = edge_drag(strip, true); moved != 0) {
                float wanted = std::clamp(width - moved, std::min(min_width, room_width), room_width);
                ImGui::GetStateStorage()->SetFloat(size_key, wanted);
            }
        },
        body);
    room_.max.x = outer.min.x;
    return outer;
}

Rect PanelLayout::bottom(std::string_view id, const PanelLook& look, float default_height, float min_height,
                         const std::function<void()>& body) {
    const float room_height = std::max(0.0f, room_.max.y - room_.min.y);
    const float height = std::clamp(stored_size(id, default_height), std::min(min_height, room_height), room_height);
    Rect outer{ImVec2(room_.min.x, room_.max.y - height), room_.max};
    ImGui::SetNextWindowPos(outer.min);
    ImGui::SetNextWindowSize(ImVec2(outer.max.x - outer.min.x, height));
    panel_window(
        id, look, 0,
        [&] {
            const Rect strip{outer.min, ImVec2(outer.max.x, outer.min.y + panel_grip)};
            if (float moved = edge_drag(strip, false); moved != 0) {
                float wanted = std::clamp(height - moved, std::min(min_height, room_height), room_height);
                ImGui::GetStateStorage()->SetFloat(size_key, wanted);
            }
        },
        body);
    room_.max.y = outer.min.y;
    return outer;
}

Rect PanelLayout::central(std::string_view id, const PanelLook& look, const std::function<void()>& body) {
    Rect outer = room_;
    ImGui::SetNextWindowPos(outer.min);
    ImGui::SetNextWindowSize(ImVec2(std::max(1.0f, outer.max.x - outer.min.x), std::max(1.0f, outer.max.y - outer.min.y)));
    panel_window(id, look, ImGuiWindowFlags_NoScrollbar, {}, body);
    room_.min = room_.max;
    return outer;
}

}  // namespace gui
