#include "gui/window_start.h"

#include <cstdlib>
#include <functional>
#include <string_view>
#include <thread>

#include <SDL.h>
#include <fmt/format.h>
#include <imgui_impl_sdl.h>
#include <vulkan/vulkan.h>

#include "applog.h"
#include "clipboard_text.h"
#include "gui/font_cache.h"
#include "threads.h"

namespace gui {

namespace {

// Takes SDL down when start-up stops before the SDL session exists (and does nothing after it).
struct SdlQuit {
    SdlQuit() = default;
    SdlQuit(const SdlQuit&) = delete;
    SdlQuit& operator=(const SdlQuit&) = delete;
    ~SdlQuit() { SDL_Quit(); }
};

// The window, the toolkit's context and its SDL back-end, taken down with SDL.
struct SdlSession {
    SDL_Window* window = nullptr;
    bool imgui = false;
    bool imgui_sdl = false;
    SdlSession() = default;
    SdlSession(const SdlSession&) = delete;
    SdlSession& operator=(const SdlSession&) = delete;
    ~SdlSession() {
        if (imgui_sdl) ImGui_ImplSDL2_Shutdown();
        if (imgui) ImGui::DestroyContext();
        if (window) SDL_DestroyWindow(window);
        SDL_Quit();
    }
};

// Sets an environment value for the lifetime of the object and restores the old one after.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A part of the start done on a worker of its own while SDL starts and the window opens; wait()
// (or the end of its scope) joins it. Its jobs only save time later: when no thread can be
// started, the job is left out. An empty job starts nothing.
class StartJob {
public:
    StartJob(const char* name, const std::function<void()>& job) {
        if (job) worker_ = protocol::try_spawn(name, job);
    }
    ~StartJob() { wait(); }
    StartJob(const StartJob&) = delete;
    StartJob& operator=(const StartJob&) = delete;
    void wait() {
        if (worker_ && worker_->joinable()) worker_->join();
    }

private:
    std::optional<std::thread> worker_;
};

// The Vulkan drivers' loading, as a start job. The loader opens each driver to list the instance's
// extensions; a driver's libraries stay in memory once opened (C++ libraries such as the software
// adapter's compiler can't be unloaded), so the listing the window makes as it opens, and the
// renderer's instance, find them loaded instead of loading them on the UI thread.
void load_vulkan_drivers() {
    // Only the loading counts: a listing that fails leaves the renderer to find out.
    std::uint32_t count = 0;
    (void)vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
}

// What SDL and the Vulkan loader read from the environment while the window opens: the window's
// class and the drivers to load. The values are set before any other thread starts and taken back
// once the workers have ended, as the environment may change only while no other thread reads it;
// programs started later don't inherit them.
struct StartEnvironment {
    std::optional<ScopedVariable> x11_class, wayland_class, drivers;

    StartEnvironment(const std::string& class_name, bool select_drivers, const std::string& drivers_selection) {
        // SDL names the window's class (X11 WM_CLASS, the Wayland app id) when its video starts,
        // from these variables, else from the executable's name.
        if (!std::getenv("SDL_VIDEO_X11_WMCLASS")) x11_class.emplace("SDL_VIDEO_X11_WMCLASS", class_name);
        if (!std::getenv("SDL_VIDEO_WAYLAND_WMCLASS")) wayland_class.emplace("SDL_VIDEO_WAYLAND_WMCLASS", class_name);
        if (select_drivers) drivers.emplace("VK_LOADER_DRIVERS_SELECT", drivers_selection);
    }
    void restore() {
        x11_class.reset();
        wayland_class.reset();
        drivers.reset();
    }
};

// Whether the Vulkan loader is to be given `selection` of drivers: not when it is empty (all of
// them) or the user chose drivers already.
bool selects_vulkan_drivers(const std::string& selection) {
    if (selection.empty()) return false;
    for (const char* chosen : {"VK_LOADER_DRIVERS_SELECT", "VK_DRIVER_FILES", "VK_ICD_FILENAMES"}) {
        if (std::getenv(chosen)) return false;
    }
    return true;
}

// Starts SDL's video on a real display. Unless SDL_VIDEODRIVER names a driver, only X11 and Wayland
// are tried (Wayland only when WAYLAND_DISPLAY names one): SDL would otherwise fall back to its off-screen driver, whose window nobody sees.
std::expected<void, std::string> start_video() {
    const char* chosen = std::getenv("SDL_VIDEODRIVER");
    if (chosen && *chosen) {
        if (SDL_Init(SDL_INIT_VIDEO) != 0) return std::unexpected(fmt::format("{}", SDL_GetError()));
        return {};
    }
    std::string failures;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    for (const char* driver : {"x11", "wayland"}) {
        if (std::string_view(driver) == "wayland" && !(wayland && *wayland)) continue;
        SDL_SetHint(SDL_HINT_VIDEODRIVER, driver);
        if (SDL_Init(SDL_INIT_VIDEO) == 0) return {};
        failures += fmt::format("{}{}: {}", failures.empty() ? "" : "; ", driver, SDL_GetError());
        // Only the video goes: SDL_Quit would also close the events and the session bus, which
        // would be opened again, with the workers running.
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    return std::unexpected(fmt::format("no display could be opened ({})", failures));
}

// The toolkit's pastes: the desktop's clipboard text in any size (SDL's own reading gives nothing
// for a text its owner hands over in pieces). The text stays until the next paste.
const char* clipboard_text_for_toolkit(void*) {
    static std::string text;
    text = platform::clipboard::read_text().value_or(std::string());
    return text.c_str();
}
// Its copies, which the pastes then read back from SDL at once.
void set_clipboard_text_for_toolkit(void*, const char* text) { (void)platform::clipboard::write_text(text); }

}  // namespace

// In the order they are made, so that they go in reverse.
struct WindowStart::Parts {
    std::optional<StartEnvironment> environment;
    std::optional<SdlQuit> quit;
    // Before the SDL session, which destroys the toolkit's context that uses it.
    ImFontAtlas atlas;
    std::optional<FontBake> fonts;
    std::optional<StartJob> drivers;
    std::optional<SdlSession> sdl;
    std::optional<StartJob> with_window;
};

WindowStart::WindowStart() : parts_(std::make_unique<Parts>()) {}
WindowStart::~WindowStart() = default;

SDL_Window* WindowStart::window() const { return parts_->sdl ? parts_->sdl->window : nullptr; }

bool WindowStart::toolkit_platform_started() const { return parts_->sdl && parts_->sdl->imgui_sdl; }

void WindowStart::start_toolkit_platform() {
    SdlSession& sdl = *parts_->sdl;
    sdl.imgui_sdl = kind_ == RendererKind::OpenGL ? ImGui_ImplSDL2_InitForOpenGL(sdl.window, SDL_GL_GetCurrentContext())
                                                  : ImGui_ImplSDL2_InitForVulkan(sdl.window);
    ImGuiIO& io = ImGui::GetIO();
    io.GetClipboardTextFn = clipboard_text_for_toolkit;
    io.SetClipboardTextFn = set_clipboard_text_for_toolkit;
}

std::expected<std::unique_ptr<Renderer>, std::string> WindowStart::open(const WindowOptions& options) {
    Parts& parts = *parts_;
    kind_ = options.renderer;
    const bool select = options.renderer == RendererKind::Vulkan && selects_vulkan_drivers(options.vulkan_drivers);
    parts.environment.emplace(options.class_name, select, options.vulkan_drivers);
    // SDL connects to the session bus as its first part starts, which here is while this is still
    // the process's only thread: without a bus it forks a helper to start one, and a child forked
    // while another thread holds a lock (the allocator's, the dynamic loader's) may wait for it
    // for ever, and the parent for the child.
    if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) return std::unexpected(fmt::format("{}", SDL_GetError()));
    parts.quit.emplace();
    // The fonts: nothing else uses the toolkit until they are baked, as its allocation counters
    // live in the context, which is made only then. Their threads are made here, before SDL and
    // the drivers load their libraries: making a thread waits for the dynamic loader, which
    // loading a library holds (the software adapter's compiler for tens of milliseconds).
    parts.fonts.emplace(start_fonts(parts.atlas, {}, font_cache::default_folder()));
    parts.drivers.emplace("vulkan", options.renderer == RendererKind::Vulkan ? load_vulkan_drivers : std::function<void()>());
    if (auto started = start_video(); !started) return std::unexpected(started.error());
    SdlSession& sdl = parts.sdl.emplace();
    repaint_event_ = SDL_RegisterEvents(1);
    if (repaint_event_ == static_cast<std::uint32_t>(-1)) return std::unexpected(std::string("no user event type left"));

    // Hidden until its first frame is drawn, so that nobody sees an empty window.
    Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
    if (options.renderer == RendererKind::OpenGL) {
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        flags |= SDL_WINDOW_OPENGL;
    } else {
        flags |= SDL_WINDOW_VULKAN;
    }
    // The window and its renderer, which makes its instance from the drivers loaded: with a
    // selection of drivers, a window or renderer that can't be had with those alone is made again
    // with every driver. The renderer is made while the fonts may still be baking (its device and
    // pipelines, and the driver's compiling of them, don't need them); the toolkit's context and
    // its drawing follow once they are baked.
    auto attempt = [&]() -> std::expected<std::unique_ptr<Renderer>, std::string> {
        parts.drivers->wait();
        sdl.window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                      options.width, options.height, flags);
        if (!sdl.window) return std::unexpected(fmt::format("{}", SDL_GetError()));
        if (!parts.with_window) parts.with_window.emplace("with-window", options.with_window);
        auto made = options.renderer == RendererKind::OpenGL ? make_opengl_renderer(sdl.window)
                                                             : make_vulkan_renderer(sdl.window, options.choose_adapter);
        // Without the font files the toolkit's own font stands in; nothing else changes.
        (void)finish_fonts(*parts.fonts);
        if (!sdl.imgui) {
            IMGUI_CHECKVERSION();
            ImGui::CreateContext(&parts.atlas);
            sdl.imgui = true;
            ImGuiIO& io = ImGui::GetIO();
            io.IniFilename = nullptr;  // the toolkit keeps no state between runs
            io.LogFilename = nullptr;
        }
        if (made) {
            if (auto started = (*made)->start_toolkit(); !started) made = std::unexpected(started.error());
        }
        if (!made) {
            SDL_DestroyWindow(sdl.window);
            sdl.window = nullptr;
        }
        return made;
    };
    auto made = attempt();
    if (!made && select) {
        applog::info("the selected Vulkan drivers gave no window to draw in ({}); trying them all", made.error());
        parts.environment->drivers.reset();
        made = attempt();
    }
    parts.environment->restore();
    if (!made) return made;
    // The atlas's pixels are on the GPU now (a renderer made again after a failed one uploaded
    // them once more): the toolkit doesn't need them.
    parts.atlas.ClearTexData();
    SDL_SetWindowMinimumSize(sdl.window, options.min_width, options.min_height);
    SDL_EventState(SDL_DROPFILE, options.drop_files ? SDL_ENABLE : SDL_DISABLE);
    return made;
}

}  // namespace gui
