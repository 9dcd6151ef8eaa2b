/*
 * Switches full screen through a set of window callbacks, saving the placement on entry and
 * applying it on exit; the SDL callbacks keep the raw window pointer, so the window must outlive
 * them.
 */
#include "gui/full_screen.h"

namespace gui {

WindowOps sdl_window_ops(SDL_Window* window) {
    WindowOps ops;
    ops.placement = [window] {
        WindowPlacement p;
        p.maximized = (SDL_GetWindowFlags(window) & SDL_WINDOW_MAXIMIZED) != 0;
        SDL_GetWindowPosition(window, &p.x, &p.y);
        SDL_GetWindowSize(window, &p.width, &p.height);
        return p;
    };
    ops.fullscreen = [window](bool on) { SDL_SetWindowFullscreen(window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0); };
    ops.maximize = [window] { SDL_MaximizeWindow(window); };
    ops.place = [window](const WindowPlacement& p) {
        SDL_RestoreWindow(window);
        SDL_SetWindowSize(window, p.width, p.height);
        SDL_SetWindowPosition(window, p.x, p.y);
    };
    return ops;
}

void FullScreen::set(bool on) {
    if (on) {
        // A second request while full already keeps the placement of before the first.
        if (!before_) before_ = ops_.placement();
        ops_.fullscreen(true);
        return;
    }
    ops_.fullscreen(false);
    // With no placement saved, as on a second set(false), the window is not moved or resized.
    if (!before_) return;
    const WindowPlacement before = *before_;
    // Emptied so that the next entry saves a fresh placement instead of keeping this one.
    before_.reset();
    if (before.maximized) ops_.maximize();
    else ops_.place(before);
}

}  // namespace gui
