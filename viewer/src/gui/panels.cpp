#include "gui/panels.h"

#include <algorithm>
#include <cfloat>
#include <string>

#include <imgui_internal.h>

namespace gui {

namespace {

constexpr ImGuiWindowFlags fixed_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoScrollWithMouse;
// Panels never come to the front: the toolkit makes them behind every other window.
constexpr ImGuiWindowFlags panel_flags = fixed_flags | ImGuiWindowFlags_NoBringToFrontOnFocus;
// A grip over the edge between two panels draws nothing and takes neither focus nor navigation.
// Without the panels' flag it is made in front of them, and a press keeps it there.
constexpr ImGuiWindowFlags grip_flags =
    fixed_flags | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
const ImGuiID size_key = ImHashStr("panel-size");

// The size the user gave the panel, or `fallback` before the first drag.
float stored_size(std::string_view id, float fallback) {
    std::string name(id);
    ImGuiWindow* window = ImGui::FindWindowByName(name.c_str());
    return window ? window->StateStorage.GetFloat(size_key, fallback) : fallback;
}

// A panel's size cut to the room: at most `room`, at least `least` where the room has that.
float within(float size, float least, float room) { return std::clamp(size, std::min(least, room), room); }

// A resizable panel takes at most half of the room it is placed in, so that what it stands beside
// (the remote screen) keeps the rest; the size it was given stays with it and comes back where the
// room does.
float most_of(float room) { return room * 0.5f; }

// Runs `body` inside the panel's window; `inside` runs first, in the window, before the body.
void panel_window(std::string_view id, const PanelLook& look, ImGuiWindowFlags flags,
                  const std::function<void()>& inside, const std::function<void()>& body) {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, look.margin);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, look.fill ? to_vec4(*look.fill) : ImVec4(0, 0, 0, 0));
    std::string name(id);
    if (ImGui::Begin(name.c_str(), nullptr, flags)) {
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

enum class Edge { Top, Bottom };

// A panel across `room` along its top or bottom edge, as high as what its body drew in the frame
// before (the toolkit fits the window to it); gives the height.
float fitted_panel(std::string_view id, const PanelLook& look, const FittedHeight& fit, const Rect& room, Edge edge,
                   const std::function<void()>& body) {
    const float width = std::max(0.0f, room.max.x - room.min.x);
    const float room_height = std::max(fit.least, room.max.y - room.min.y);
    // A bottom panel is placed by its lower edge: the toolkit places it once it has fitted the height.
    if (edge == Edge::Top) ImGui::SetNextWindowPos(room.min);
    else ImGui::SetNextWindowPos(ImVec2(room.min.x, room.max.y), ImGuiCond_Always, ImVec2(0, 1));
    // A size given for the first frame keeps the toolkit from hiding the new window in it.
    if (fit.first) ImGui::SetNextWindowSize(ImVec2(width, *fit.first + 2 * look.margin.y), ImGuiCond_Once);
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, fit.least), ImVec2(width, room_height));
    float height = fit.least;
    panel_window(id, look, panel_flags | ImGuiWindowFlags_AlwaysAutoResize, [&] { height = ImGui::GetWindowSize().y; },
                 body);
    return height;
}

// A panel `width` wide along the right edge of `room`, which keeps what is left of it; `inside`
// runs in the panel's window before the body, given the panel's rectangle.
Rect right_panel(Rect& room, std::string_view id, const PanelLook& look, float width,
                 const std::function<void(const Rect&)>& inside, const std::function<void()>& body) {
    const Rect outer{ImVec2(room.max.x - width, room.min.y), room.max};
    ImGui::SetNextWindowPos(outer.min);
    ImGui::SetNextWindowSize(ImVec2(width, outer.max.y - outer.min.y));
    panel_window(id, look, panel_flags, inside ? [&] { inside(outer); } : std::function<void()>(), body);
    room.max.x = outer.min.x;
    return outer;
}

// The drag of `strip`, which lies over the edge between two panels, in a window of its own in front
// of both, so that the strip takes the pointer on either side of the edge; the strip is recorded as
// the item `name`. Gives the distance moved, as edge_drag does.
float grip_drag(std::string_view id, const Rect& strip, bool horizontal, std::string_view name) {
    ImGui::SetNextWindowPos(strip.min);
    ImGui::SetNextWindowSize(ImVec2(strip.max.x - strip.min.x, strip.max.y - strip.min.y));
    float moved = 0;
    panel_window(std::string(id) + "-grip", PanelLook{}, grip_flags, {}, [&] {
        moved = edge_drag(strip, horizontal);
        record_last_item(name);
    });
    return moved;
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
    return top(id, look, FittedHeight{min_height, std::nullopt}, body);
}

Rect PanelLayout::top(std::string_view id, const PanelLook& look, const FittedHeight& fit,
                      const std::function<void()>& body) {
    const float height = fitted_panel(id, look, fit, room_, Edge::Top, body);
    Rect outer{room_.min, ImVec2(room_.max.x, std::min(room_.max.y, room_.min.y + height))};
    room_.min.y = outer.max.y;
    return outer;
}

Rect PanelLayout::right(std::string_view id, const PanelLook& look, float default_width, float min_width,
                        const std::function<void()>& body) {
    const float most = most_of(std::max(0.0f, room_.max.x - room_.min.x));
    const float width = within(stored_size(id, default_width), min_width, most);
    return right_panel(
        room_, id, look, width,
        [&](const Rect& outer) {
            const Rect strip{outer.min, ImVec2(outer.min.x + panel_grip, outer.max.y)};
            if (float moved = edge_drag(strip, true); moved != 0) {
                ImGui::GetStateStorage()->SetFloat(size_key, within(width - moved, min_width, most));
            }
        },
        body);
}

Rect PanelLayout::right(std::string_view id, const PanelLook& look, float& width, float min_width,
                        std::string_view grip, const std::function<void()>& body) {
    const float room_width = std::max(0.0f, room_.max.x - room_.min.x);
    width = within(width, min_width, room_width);
    const Rect outer = right_panel(room_, id, look, width, {}, body);
    const Rect strip{ImVec2(outer.min.x - panel_grip / 2, outer.min.y),
                     ImVec2(outer.min.x + panel_grip / 2, std::max(outer.min.y + 1, outer.max.y))};
    width = within(width - grip_drag(id, strip, true, grip), min_width, room_width);
    return outer;
}

Rect PanelLayout::bottom(std::string_view id, const PanelLook& look, float default_height, float min_height,
                         const std::function<void()>& body) {
    const float most = most_of(std::max(0.0f, room_.max.y - room_.min.y));
    const float height = within(stored_size(id, default_height), min_height, most);
    Rect outer{ImVec2(room_.min.x, room_.max.y - height), room_.max};
    ImGui::SetNextWindowPos(outer.min);
    ImGui::SetNextWindowSize(ImVec2(outer.max.x - outer.min.x, height));
    panel_window(
        id, look, panel_flags,
        [&] {
            const Rect strip{outer.min, ImVec2(outer.max.x, outer.min.y + panel_grip)};
            if (float moved = edge_drag(strip, false); moved != 0) {
                ImGui::GetStateStorage()->SetFloat(size_key, within(height - moved, min_height, most));
            }
        },
        body);
    room_.max.y = outer.min.y;
    return outer;
}

Rect PanelLayout::bottom(std::string_view id, const PanelLook& look, const FittedHeight& fit,
                         const std::function<void()>& body) {
    const float height = fitted_panel(id, look, fit, room_, Edge::Bottom, body);
    Rect outer{ImVec2(room_.min.x, std::max(room_.min.y, room_.max.y - height)), room_.max};
    room_.max.y = outer.min.y;
    return outer;
}

Rect PanelLayout::central(std::string_view id, const PanelLook& look, const std::function<void()>& body) {
    Rect outer = room_;
    ImGui::SetNextWindowPos(outer.min);
    ImGui::SetNextWindowSize(ImVec2(std::max(1.0f, outer.max.x - outer.min.x), std::max(1.0f, outer.max.y - outer.min.y)));
    panel_window(id, look, panel_flags | ImGuiWindowFlags_NoScrollbar, {}, body);
    room_.min = room_.max;
    return outer;
}

}  // namespace gui
