/*
 * Starts and steers programs on a chosen X display and waits for what they print or show. Input
 * goes through xdotool as a child process. The waits poll until a deadline and report failure
 * through their result, so a caller has to check it. Screenshots go through the one path
 * shot_file, which keep_shot later converts.
 */
#include "program_window.h"

#include <cstdlib>
#include <filesystem>

namespace testing_support {

using namespace std::chrono_literals;

std::string asan_options_for_graphics() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Appended last because the sanitizer lets a later option override an earlier one, so the
    // caller's other options stay in force.
    return std::string(asan ? asan : "") + ":detect_leaks=0";
}

ChildEnvironment graphics_environment(const std::string& display) {
    ChildEnvironment environment;
    // Dropped so that the tester's own desktop session or settings can't steer the child away from
    // the given X display.
    environment.unset = {"WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "VARNHOLT_RENDERER"};
    environment.set["DISPLAY"] = display;
    environment.set["ASAN_OPTIONS"] = asan_options_for_graphics();
    return environment;
}

bool wait_output(RunningChild& child, const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // The output is looked at before the child's state, so a text from a child that has
        // already exited still counts.
        if (child.output().find(text) != std::string::npos) return true;
        if (!child.running()) return false;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

ChildResult ProgramWindow::xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), find_program("xdotool"));
    return run_child(args, on_display(display), 20s);
}

void ProgramWindow::click(ImVec2 at) const {
    // The point is relative to the window and cut to whole pixels. The move is a separate run that
    // finishes before the click starts.
    xdotool({"mousemove", "--window", window, std::to_string(static_cast<int>(at.x)),
             std::to_string(static_cast<int>(at.y))});
    xdotool({"click", "1"});
}

std::optional<Picture> ProgramWindow::shot() const { return window_shot(display, window, shot_file.string()); }

std::string ProgramWindow::until_window(const std::string& title, std::chrono::milliseconds limit,
                                        std::chrono::milliseconds interval) const {
    std::string found;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The wait also ends when running() turns false; the result is then empty, as after a timeout.
    while (found.empty() && std::chrono::steady_clock::now() < deadline && running()) {
        found = find_window(display, title);
        if (found.empty()) std::this_thread::sleep_for(interval);
    }
    return found;
}

std::string ProgramWindow::until_shown(const std::function<std::string(const Picture&)>& check,
                                       std::chrono::milliseconds limit, std::chrono::milliseconds interval) const {
    // Stays the result when no picture ever reaches the check. Otherwise the text of the last
    // check is returned, empty once one has passed.
    std::string failure = "no screenshot could be taken";
    until_seen(
        [&](const Picture& picture) {
            failure = check(picture);
            return failure.empty();
        },
        limit, interval);
    return failure;
}

void keep_shot(const ProgramWindow& window, const std::string& name) {
    const char* folder = std::getenv("VARNHOLT_SHOTS");
    // Does nothing unless VARNHOLT_SHOTS names a folder. The picture kept is the one now in
    // shot_file, so shot() has to come first.
    if (!folder || !*folder) return;
    std::filesystem::create_directories(folder);
    run_child({find_program("convert"), window.shot_file.string(), (std::filesystem::path(folder) / name).string()}, {},
              30s);
}

}  // namespace testing_support
