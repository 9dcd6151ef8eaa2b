// Full screen that gives the window back as it was: leaving it maximises a window that was
// maximised, and puts any other back at its size and place. SDL alone leaves the window at its
// last normal size, unmaximised.
#pragma once

#include <functional>
#include <optional>

#include <SDL.h>

namespace gui {

// The window's state before full screen.
struct WindowPlacement {
    bool maximized = false;
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const WindowPlacement&) const = default;
};

// What full screen needs of a native window.
struct WindowOps {
    std::function<WindowPlacement()> placement;
    std::function<void(bool on)> fullscreen;
    std::function<void()> maximize;
    std::function<void(const WindowPlacement&)> place;  // unmaximised, at the size and position
};
WindowOps sdl_window_ops(SDL_Window* window);

class FullScreen {
public:
    explicit FullScreen(WindowOps ops) : ops_(std::move(ops)) {}
    // Remembers the placement when full screen starts; restores it when it ends.
    void set(bool on);

private:
    WindowOps ops_;
    std::optional<WindowPlacement> before_;
};

}  // namespace gui
