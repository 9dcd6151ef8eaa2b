/*
 * Builds the home window's App and its light look, and passes each frame on to home_window.
 * create_app makes the App, stores the context it was given and applies the style; from then on
 * update draws with it. The style lives in Dear ImGui's global state, so an ImGui context must be
 * current before create_app or apply_style runs.
 */
#include "app.h"

#include <imgui.h>

#include "app_widgets.h"
#include "gui_widgets.h"

namespace app {

void apply_style() {
    // A fresh style starts from ImGui's defaults, so a second call gives the same result and keeps
    // nothing of earlier changes.
    ImGuiStyle style;
    ImGui::StyleColorsLight(&style);
    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = gui::to_vec4(colour::text);
    c[ImGuiCol_WindowBg] = gui::to_vec4(colour::white);
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = gui::to_vec4(colour::white);
    c[ImGuiCol_FrameBg] = gui::to_vec4(colour::field_fill);
    c[ImGuiCol_FrameBgHovered] = gui::to_vec4(colour::field_fill);
    c[ImGuiCol_FrameBgActive] = gui::to_vec4(colour::field_fill);
    c[ImGuiCol_ScrollbarBg] = gui::to_vec4(colour::field_fill);
    c[ImGuiCol_Button] = gui::to_vec4(colour::white);
    c[ImGuiCol_ButtonHovered] = gui::to_vec4(gui::Rgb{0xF1, 0xF3, 0xF6});
    c[ImGuiCol_ButtonActive] = gui::to_vec4(gui::Rgb{0xE5, 0xE9, 0xEF});
    c[ImGuiCol_Border] = gui::to_vec4(colour::field_border);
    c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_CheckMark] = gui::to_vec4(colour::primary);
    c[ImGuiCol_SliderGrab] = gui::to_vec4(colour::primary);
    c[ImGuiCol_SliderGrabActive] = gui::to_vec4(colour::primary);
    c[ImGuiCol_Header] = gui::to_vec4(gui::Rgb{0xEF, 0xF4, 0xFF});
    c[ImGuiCol_HeaderHovered] = gui::to_vec4(gui::Rgb{0xF1, 0xF3, 0xF6});
    c[ImGuiCol_HeaderActive] = gui::to_vec4(gui::Rgb{0xE5, 0xE9, 0xEF});
    // The selection colour, made see-through so that selected text stays readable.
    ImVec4 selection = gui::to_vec4(colour::primary);
    selection.w = 0.35f;
    c[ImGuiCol_TextSelectedBg] = selection;
    c[ImGuiCol_NavHighlight] = gui::to_vec4(colour::primary);
    // Field and button outlines use ImGuiCol_Border, which shows only with a border size above
    // zero.
    style.FrameBorderSize = 1.0f;
    style.FrameRounding = 8.0f;
    style.GrabRounding = 8.0f;
    style.PopupRounding = 8.0f;
    style.ChildBorderSize = 0.0f;
    style.WindowBorderSize = 0.0f;
    style.WindowRounding = 0.0f;
    style.ItemSpacing = ImVec2(8, 8);
    style.FramePadding = ImVec2(12, 6);
    // Replaces the whole global style at once, including any sizes scaled or set before this call.
    ImGui::GetStyle() = style;
    gui::set_min_interact_height(34.0f);
    gui::set_link_colour(gui::to_vec4(gui::Rgb{0x1D, 0x4E, 0xD8}));
}

std::unique_ptr<App> create_app(const gui::CreationContext& creation) {
    auto app = std::make_unique<App>();
    app->context = creation.context;
    apply_style();
    return app;
}

void App::update(gui::Frame& frame) { home_window(*this, frame); }

}  // namespace app
