// The window's start, up to its first frame: the environment SDL and the Vulkan loader read, SDL,
// the fonts' baking threads and the drivers' loading started before SDL loads its libraries, and
// the window with its renderer, made again with every driver when a selection of them gives none.
// What it makes lives as long as the WindowStart, and goes in the reverse order of its making.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <imgui.h>

#include "gui/fonts.h"
#include "gui/renderer.h"
#include "gui/window.h"

struct SDL_Window;

namespace gui {

class WindowStart {
public:
    WindowStart();
    ~WindowStart();
    WindowStart(const WindowStart&) = delete;
    WindowStart& operator=(const WindowStart&) = delete;

    // Runs the start for `options`: the window (hidden until its first frame), the toolkit's
    // context with the fonts baked and the renderer, which draws the toolkit's lists from then on
    // and must go before this. The error of the last attempt when no window could be had.
    std::expected<std::unique_ptr<Renderer>, std::string> open(const WindowOptions& options);

    SDL_Window* window() const;
    // The type of the events that wake the loop for repaints.
    std::uint32_t repaint_event() const { return repaint_event_; }
    // Starts the toolkit's SDL back-end: once the first picture is on screen, as it reads the
    // pointer shapes from the desktop's cursor theme on disk (tens of milliseconds while the disk
    // cache is cold), and nothing of it serves a frame drawn while the window is hidden.
    void start_toolkit_platform();
    bool toolkit_platform_started() const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
    RendererKind kind_ = RendererKind::Vulkan;
    std::uint32_t repaint_event_ = 0;
};

}  // namespace gui
