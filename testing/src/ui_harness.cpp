/*
 * Drives the toolkit without a window: input is written into its IO state, and frame() runs one
 * full pass of the test's draw function. The widget log of that pass is what click() searches, so
 * a frame must have been drawn before a click can find anything.
 */
#include "ui_harness.h"

#include "gui/fonts.h"
#include "gui/input.h"
#include "gui/stand_ins.h"

namespace testing_support {

UiHarness::UiHarness(ImVec2 display_size) {
    // The context borrows atlas_ and doesn't own it, so the destructor ends the context while the
    // member still lives.
    fonts_loaded_ = gui::build_fonts(atlas_);
    imgui_ = ImGui::CreateContext(&atlas_);
    ImGui::SetCurrentContext(imgui_);
    ImGuiIO& io = ImGui::GetIO();
    // Null names keep the toolkit from writing its settings and log files.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = display_size;
    // A fixed step makes toolkit time depend on the number of frames, not on the machine's speed.
    io.DeltaTime = 1.0f / 60.0f;
    io.KeyMap[ImGuiKey_Enter] = 13;
    io.KeyMap[ImGuiKey_Backspace] = 8;
    io.KeyMap[ImGuiKey_Tab] = 9;
    io.KeyMap[ImGuiKey_Escape] = 27;
}

UiHarness::~UiHarness() {
    // Needed if a draw function threw, as frame() then never reached its own reset.
    gui::set_widget_log(nullptr);
    ImGui::DestroyContext(imgui_);
}

void UiHarness::frame(const Draw& draw) {
    ImGui::SetCurrentContext(imgui_);
    log_ = gui::WidgetLog{};
    gui::set_widget_log(&log_);
    ImGui::NewFrame();
    gui::take_escape();
    gui::Frame frame{context, window, *frame_textures};
    draw(frame);
    ImGui::Render();
    gui::set_widget_log(nullptr);
    window.events.events.clear();
}

bool UiHarness::click(std::string_view label, const Draw& draw, std::size_t nth) {
    const gui::WidgetRecord* widget = log_.find(label, nth);
    if (!widget || !widget->enabled) return false;
    // Worked out before frame(), which replaces the log `widget` points into. Corners (100, 40)
    // and (180, 60) give (140, 50).
    ImVec2 centre((widget->min.x + widget->max.x) * 0.5f, (widget->min.y + widget->max.y) * 0.5f);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = centre;
    io.MouseDown[0] = true;
    frame(draw);
    io.MouseDown[0] = false;
    frame(draw);
    return true;
}

void UiHarness::press_key(int key, const Draw& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[key] = true;
    frame(draw);
    io.KeysDown[key] = false;
    frame(draw);
}

void UiHarness::type(std::string_view text, const Draw& draw) {
    // As the window hands typed text over: what needs stand-ins is held for the field.
    if (!gui::hold_typed_text(text)) ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
    frame(draw);
}

}  // namespace testing_support
