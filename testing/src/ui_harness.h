// A headless GUI for tests and benchmarks: a toolkit context with the real font atlas and no
// renderer. Each frame records the interactive widgets (label, rectangle, enabled), so a test can
// find a widget by its text and click it over two frames.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "gui/context.h"
#include "gui/textures.h"
#include "gui/widgets.h"
#include "gui/window.h"

namespace testing_support {

// Window commands as a test sees them.
class FakeWindowControl final : public gui::WindowControl {
public:
    void maximize() override { ++maximized; }
    void set_fullscreen(bool on) override { full = on; }
    bool fullscreen() const override { return full; }
    const std::vector<std::string>& dropped_files() const override { return dropped; }
    const gui::FrameInput& input() const override { return events; }

    int maximized = 0;
    bool full = false;
    std::vector<std::string> dropped;
    // The input of the next frame; its events are cleared after each frame, the rest stays.
    gui::FrameInput events;
};

class UiHarness {
public:
    explicit UiHarness(ImVec2 display_size = ImVec2(1120, 720));
    ~UiHarness();
    UiHarness(const UiHarness&) = delete;
    UiHarness& operator=(const UiHarness&) = delete;

    using Draw = std::function<void(gui::Frame&)>;

    // Runs one frame of `draw`; afterwards widgets() holds what it drew.
    void frame(const Draw& draw);
    // Finds `label` (the `nth` of that label) among the widgets of the last frame and clicks it: the pointer moves onto it
    // and presses in one frame, and releases in the next. False when no enabled widget has that label.
    bool click(std::string_view label, const Draw& draw, std::size_t nth = 0);
    // Presses and releases a key (an index of the toolkit's key map: 13 Enter, 8 Backspace, 9 Tab,
    // 27 Escape) over two frames.
    void press_key(int key, const Draw& draw);
    // Types `text` into the widget that has the keyboard during the next frame.
    void type(std::string_view text, const Draw& draw);

    const gui::WidgetLog& widgets() const { return log_; }
    ImDrawData* draw_data() const { return ImGui::GetDrawData(); }
    bool fonts_loaded() const { return fonts_loaded_; }

    std::shared_ptr<gui::CountingContext> context = std::make_shared<gui::CountingContext>();
    FakeWindowControl window;
    gui::HeadlessTextures textures;
    // The texture store the frames draw with: `textures` unless a test or benchmark gives another.
    gui::Textures* frame_textures = &textures;

private:
    ImFontAtlas atlas_;  // the context's fonts, baked before it exists as in the window
    ImGuiContext* imgui_ = nullptr;
    gui::WidgetLog log_;
    bool fonts_loaded_ = false;
};

}  // namespace testing_support
