// A real program's window on a test X server, used as a user would: found by its title, given
// clicks and keys with xdotool and seen in screenshots. Every wait polls, and ends early once the
// program (when one is named) has ended.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <imgui.h>

#include "child_process.h"
#include "screenshot.h"

namespace testing_support {

// ASAN_OPTIONS for a program that draws through the graphics drivers: this process's own, with
// leak checking off. The drivers (Mesa's, loaded and unloaded at run time) keep memory that leak
// checking can't even name after they are unloaded; the program's own code is leak checked in the
// headless tests and in the runs without a display.
std::string asan_options_for_graphics();

// The environment of a program drawn on `display`: DISPLAY set, no other display, video driver or
// renderer taken from this process (WAYLAND_DISPLAY, SDL_VIDEODRIVER and VARNHOLT_RENDERER
// removed), and ASAN_OPTIONS as asan_options_for_graphics() gives them.
ChildEnvironment graphics_environment(const std::string& display);

// Waits until the output of `child` holds `text`; false when `limit` passed or the child ended
// without it.
bool wait_output(RunningChild& child, const std::string& text, std::chrono::milliseconds limit);

struct ProgramWindow {
    std::string display;              // the X server, ":<n>"
    std::filesystem::path shot_file;  // where screenshots are written (a .ppm file)
    RunningChild* process = nullptr;  // the program's: when set, the waits end once it has ended
    std::string window{};             // the window's id, once found

    // False once the program has ended.
    bool running() const { return !process || process->running(); }

    // xdotool with these arguments on the display, at most 20 s.
    ChildResult xdotool(std::vector<std::string> args) const;
    // Moves the pointer onto the window's point and clicks there once: press and release reach the
    // program together, in one batch of events.
    void click(ImVec2 at) const;

    // A screenshot of the window; absent when none could be taken.
    std::optional<Picture> shot() const;

    // Waits every `interval`, at most `limit`, for a window whose title matches the regular
    // expression `title`: its id, empty when none came.
    std::string until_window(const std::string& title, std::chrono::milliseconds limit,
                             std::chrono::milliseconds interval = std::chrono::milliseconds(200)) const;

    // Takes screenshots every `interval` until `seen` finds what it looks for in one (gives a value
    // that tests true: true, an optional that holds one): that value, or an empty one when `limit`
    // passed or the program ended first.
    template <class Seen>
    auto until_seen(Seen&& seen, std::chrono::milliseconds limit,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(250)) const {
        using Found = std::invoke_result_t<Seen&, const Picture&>;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline && running()) {
            if (std::optional<Picture> picture = shot()) {
                if (Found found = seen(*picture)) return found;
            }
            std::this_thread::sleep_for(interval);
        }
        return Found{};
    }

    // Takes screenshots until `check` gives no failure text (at most `limit`): empty then, else the
    // last failure text ("no screenshot could be taken" when none could).
    std::string until_shown(const std::function<std::string(const Picture&)>& check,
                            std::chrono::milliseconds limit = std::chrono::seconds(60),
                            std::chrono::milliseconds interval = std::chrono::milliseconds(250)) const;
};

// Keeps the window's last screenshot (its shot_file) as a PNG named `name` in the folder the
// environment variable VARNHOLT_SHOTS names, when it names one: for a person to look at.
void keep_shot(const ProgramWindow& window, const std::string& name);

}  // namespace testing_support
