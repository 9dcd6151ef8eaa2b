// What the window's events become for the toolkit, beside what its SDL back-end does with them:
// typed text that its 16-bit fields can't take kept for them with stand-ins, and no pointer while
// the pointer is over another window (the back-end keeps reading its position on the screen,
// which may still lie inside this window's rectangle).
#pragma once

#include <SDL.h>

namespace gui {

// The event as the toolkit is to see it: typed text that needs stand-ins (gui/stand_ins.h) is held
// for the field that has the keyboard instead.
SDL_Event toolkit_event(const SDL_Event& event);

// After the back-end's new frame: while no button is held and the pointer isn't over `window`, the
// toolkit sees no pointer, so nothing stays hovered.
void drop_pointer_outside(SDL_Window* window);

}  // namespace gui
