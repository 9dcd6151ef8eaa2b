// The real window (gui::run_window, its event loop, the toolkit's SDL back-end and a renderer) on
// a private X server, in this process, with a test's driver beside it. The loop runs on the calling
// thread as in the program; the driver runs on a thread of its own once the window is up, acts as
// a person would (xdotool on the display: real X input through SDL), and looks into the window's
// state through calls run on the UI thread after the application has drawn a frame.
// Every wait is bounded, and the window closes when the driver is done.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "gui/widgets.h"
#include "gui/window.h"
#include "program_window.h"

namespace app {
struct App;
}

namespace testing_support {

class LiveDriver {
public:
    virtual ~LiveDriver() = default;
    // Runs `task` on the UI thread in the next frame, after the application has drawn it; false
    // when it didn't run within `limit` (the window closed, or no frame came).
    virtual bool on_ui(const std::function<void()>& task,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) = 0;
    // Checks `condition` on the UI thread, frame after frame, until it holds: false when `limit`
    // passed first.
    bool until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The `nth` widget with this label in the latest frame (see gui::WidgetLog), else absent.
    virtual std::optional<gui::WidgetRecord> widget(std::string_view label, std::size_t nth = 0) = 0;
    // Waits until the latest frame has the widget: absent when `limit` passed first.
    std::optional<gui::WidgetRecord> until_widget(std::string_view label,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The window on the display: xdotool, the window's id (given focus), screenshots.
    ProgramWindow x;
};

// How fast input comes: a person's pace and a program's, as the time between one change of a key,
// a button or the pointer and the next.
struct Pace {
    const char* name;
    int ms;
};
inline constexpr Pace paces[] = {{"at a person's pace", 75}, {"at machine pace", 1}};

// xdotool's pause of `ms` milliseconds, to go between its commands.
std::vector<std::string> pause(int ms);

// A text of `length` characters (ASCII), none of them blank, changing along its length.
std::string varied_text(std::size_t length);

// The length of what SDL's own clipboard reading gives, read on the UI thread; absent when the
// window is gone. (An unfinished incremental transfer it leaves holds some owners up.)
std::optional<std::size_t> sdl_clipboard_length(LiveDriver& d);

// The centre of a widget, in window coordinates.
ImVec2 centre(const gui::WidgetRecord& widget);

// xdotool's arguments that move the pointer onto the window's point.
std::vector<std::string> move_to(const ProgramWindow& x, ImVec2 at);

// xdotool's arguments for a drag with the left button from `from` to `to` in `steps` moves, at `pace`.
std::vector<std::string> drag(const ProgramWindow& x, ImVec2 from, ImVec2 to, int steps, const Pace& pace);

// Another X client offering `text` on the display's clipboard: xclip, with the stand-in library
// built beside these fixtures (tools/small_x_requests.c) preloaded, which has it hand a text over
// 16 KiB over in pieces (an incremental transfer), serving until it is stopped (or the display
// goes); `scratch` holds the text's file and xclip's output. Null when xclip isn't there or didn't
// start serving.
std::unique_ptr<RunningChild> offer_clipboard_text(const std::string& display, const std::string& text,
                                                   const std::filesystem::path& scratch);

// Runs the window with the application `create` makes on a new X server (1280 × 800), and `drive`
// on a thread of its own from the window's first frame on; the window is closed once `drive` has
// returned. Gives an empty text when it ran, else why it couldn't (Xvfb or xdotool missing, the
// window failed).
std::string run_live_window(const gui::WindowOptions& options, const gui::AppCreator& create,
                            const std::function<void(LiveDriver&)>& drive);

// run_live_window with the program's App (its real services; its data folder as VARNHOLT_DATA_DIR
// names it), which `app` points to while the window runs (UI thread only).
std::string run_live_app(app::App*& app, const std::function<void(LiveDriver&)>& drive);

}  // namespace testing_support
