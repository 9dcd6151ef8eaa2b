// SIGTERM and SIGINT for the window's program. SDL's own handlers turn them into a quit request
// that only the event loop sees, so a signal while the window is still starting (fonts, drivers,
// renderer, the application's stores and device lists) would wait for all of that first. These
// handlers take their place: while the window starts, a signal ends the process at once (nothing
// that could be lost has been made yet: stores are saved as they change, the log is written line
// by line); while the event loop runs, it asks the loop to quit, as closing the window does, so
// that the application ends as it does then.
#pragma once

namespace gui {

// Installs the handlers, before SDL starts (SDL then leaves the two signals to them). Without the
// thread that hands a signal to the event loop, nothing is installed and SDL's handlers stay.
void install_quit_signals();

// The event loop runs: a signal from now on asks it to quit.
void quit_signals_reach_the_loop();

// The event loop is over: a signal ends the process at once again.
void quit_signals_end_the_process();

}  // namespace gui
