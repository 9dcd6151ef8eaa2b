// The program's start: the log and crash handlers, the renderer choice, the window, and the
// relaunch with a simpler renderer when the window can't be opened.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/window.h"

namespace app {

// Worked out once from VARNHOLT_RENDERER; never both true.
struct RendererFlags {
    bool opengl = false;
    bool software = false;
    bool operator==(const RendererFlags&) const = default;
};

// `value` is the variable's value, absent when it is unset or not valid UTF-8. Only the exact
// texts "opengl" and "software" count; anything else means the best adapter.
RendererFlags renderer_flags(std::optional<std::string_view> value);
// The variable as renderer_flags takes it.
std::optional<std::string_view> renderer_variable(const char* raw);
// The renderer a relaunch tries after this one failed: "software", then "opengl", then none.
std::optional<std::string> next_renderer(const RendererFlags& flags);

inline constexpr std::string_view no_adapter_text = "no usable graphics adapter (not even a software renderer)";
// The Vulkan drivers the software renderer loads: Mesa's CPU driver, whose manifest is
// lvp_icd.<architecture>.json.
inline constexpr std::string_view software_vulkan_drivers = "lvp_icd*";

// Chooses the adapter to draw with: every adapter is logged; eligible are those that can present
// to the surface (when one is given) and, with `software`, only CPU adapters; the lowest (device
// type rank, back-end rank) wins, the first listed on a tie.
std::expected<gui::Adapter, std::string> pick_adapter(const std::vector<gui::Adapter>& adapters,
                                                      const gui::SurfaceSupport* surface, bool software);
gui::AdapterChooser adapter_chooser(bool software);

// The message boxes' texts.
std::string crash_box_text(std::string_view crash_text, const std::optional<std::filesystem::path>& log_file);
std::string could_not_open_text(std::string_view error);

// An error message box (one OK button, no owner window) that blocks until closed; written to
// standard error when no display can be had.
void show_error_box(const std::string& title, const std::string& text);

// The crash handlers' application part: shows the "Varnholt crashed" box with the report text.
void panic_hook(const std::string& crash_text);

// Starts `executable` with `args` (args[0] is the program name the child sees) and the inherited
// environment plus VARNHOLT_RENDERER=`renderer`, waits for it and returns its exit code (128 + the
// signal number when it was killed). An error text when it couldn't be started. A `lock_fd` of 0
// or more (the data folder's lock) is handed to the child alone, named in VARNHOLT_LOCK_FD.
std::expected<int, std::string> relaunch(std::span<const std::string> args, std::string_view renderer,
                                         const std::string& executable, int lock_fd = -1);

// The folders kept private at start: the data folder and the user key's folder (when there is one).
std::vector<std::filesystem::path> private_folders();
// Makes each folder and the files in it private (protocol::make_private): the WARN line that names
// what was changed, nothing when everything was private already.
std::optional<std::string> make_folders_private(const std::vector<std::filesystem::path>& folders);

// The whole start-up: returns when the window was closed (success), or with the window's error
// after the could-not-open box; a relaunching process ends itself with its child's exit code.
// Another program on the same data folder: "Varnholt is already running." in a message box (on
// standard error without a display), nothing written, and the process ends with code 1.
// `with_window` runs on a worker of its own once the window exists (gui::WindowOptions::with_window).
std::expected<void, std::string> run(std::span<const std::string> args, const gui::AppCreator& create,
                                     std::vector<gui::FrameHook> hooks = {}, std::function<void()> with_window = {});

}  // namespace app
