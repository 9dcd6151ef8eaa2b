#include "gui/window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <SDL.h>
#include <malloc.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_impl_sdl.h>
#include <vulkan/vulkan.h>

#include "gui/fonts.h"
#include "gui/full_screen.h"
#include "applog.h"
#include "clipboard_text.h"
#include "gui/renderer.h"
#include "threads.h"

namespace gui {

namespace {

using Clock = std::chrono::steady_clock;

// While a text field has the keyboard, a frame at this interval keeps its cursor blinking.
constexpr int cursor_blink_ms = 500;
// Input changes what the toolkit shows one frame late (hover, press, release): draw twice after it.
constexpr int frames_after_input = 2;
// Then frames go on until one draws exactly what the frame before it drew, so that an effect seen
// only a frame later (a click changes the page while the rows above the clicked one are already
// drawn) is never left on the screen half done; at most this many more frames per wake-up.
constexpr int max_settle_frames = 8;
// Frames whose input is followed by more input that waits for a frame of its own (see
// ToolkitInput) run without being drawn; while input keeps coming faster than frames run, one is
// drawn at least this often.
constexpr auto max_undrawn = std::chrono::milliseconds(50);

// A digest of everything a frame draws: vertices, indices and the draw commands.
std::size_t draw_signature(const ImDrawData* data) {
    std::size_t seed = 0;
    auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    auto bytes = [&mix](const void* start, std::size_t size) {
        mix(std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(start), size)));
    };
    if (!data || !data->Valid) return seed;
    for (int i = 0; i < data->CmdListsCount; ++i) {
        const ImDrawList* list = data->CmdLists[i];
        bytes(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.size_in_bytes()));
        bytes(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.size_in_bytes()));
        for (const ImDrawCmd& command : list->CmdBuffer) {
            bytes(&command.ClipRect, sizeof(command.ClipRect));
            mix(std::hash<const void*>{}(command.TextureId));
            mix(command.VtxOffset);
            mix(command.IdxOffset);
            mix(command.ElemCount);
            mix(command.UserCallback != nullptr);
        }
    }
    return seed;
}

// The window's repaint requests, callable from any thread. A request pushes one wake-up event into
// SDL's queue (SDL_PushEvent is thread-safe); requests made while one is pending are merged.
class WindowContext final : public Context {
public:
    explicit WindowContext(Uint32 event_type) : event_type_(event_type) {}

    void request_repaint() override {
        // A wake-up that couldn't be queued (SDL's queue full) mustn't block every later request.
        if (!pending_.exchange(true) && !push()) pending_ = false;
    }

    void request_repaint_after(std::chrono::milliseconds delay) override {
        if (delay.count() <= 0) {
            request_repaint();
            return;
        }
        std::int64_t at = (Clock::now() + delay).time_since_epoch().count();
        std::int64_t current = deadline_.load();
        bool earlier = false;
        while (current == 0 || at < current) {
            if (deadline_.compare_exchange_weak(current, at)) {
                earlier = true;
                break;
            }
        }
        // Wake the loop so that it waits for the nearer deadline (and draws no frame before it).
        if (earlier) push(deadline_moved);
    }

    // The code of a wake-up event that only moves the deadline nearer.
    static constexpr Sint32 deadline_moved = 1;

    // UI thread: the wake-up event was taken from the queue.
    void woken() { pending_ = false; }
    // UI thread: true (once) when the deadline has passed.
    bool take_due(Clock::time_point now) {
        std::int64_t current = deadline_.load();
        if (current == 0 || current > now.time_since_epoch().count()) return false;
        return deadline_.compare_exchange_strong(current, 0);
    }
    std::optional<Clock::time_point> deadline() const {
        std::int64_t current = deadline_.load();
        if (current == 0) return std::nullopt;
        return Clock::time_point(Clock::duration(current));
    }
    // After the window is gone, requests are dropped.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

private:
    // False when the event couldn't be queued.
    bool push(Sint32 code = 0) {
        std::lock_guard lock(mutex_);
        if (closed_) return true;
        SDL_Event event{};
        event.type = event_type_;
        event.user.code = code;
        return SDL_PushEvent(&event) > 0;
    }

    Uint32 event_type_;
    std::atomic<bool> pending_{false};
    std::atomic<std::int64_t> deadline_{0};
    std::mutex mutex_;
    bool closed_ = false;
};

class SdlWindowControl final : public WindowControl {
public:
    explicit SdlWindowControl(SDL_Window* window) : window_(window), full_screen_(sdl_window_ops(window)) {}
    void maximize() override { SDL_MaximizeWindow(window_); }
    void set_fullscreen(bool on) override { full_screen_.set(on); }
    bool fullscreen() const override { return (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0; }
    const std::vector<std::string>& dropped_files() const override { return dropped_; }
    const FrameInput& input() const override { return input_; }
    std::chrono::nanoseconds refresh_interval() const override {
        SDL_DisplayMode mode{};
        if (SDL_GetWindowDisplayMode(window_, &mode) != 0 || mode.refresh_rate <= 0) return WindowControl::refresh_interval();
        return std::chrono::nanoseconds(1'000'000'000 / mode.refresh_rate);
    }

    void drop(std::string path) { arriving_.push_back(std::move(path)); }
    void event(const SDL_Event& event) { collector_.handle(event); }
    // Files and events that arrived before this frame become the frame's, with the modifiers as
    // those events leave them.
    void start_frame(Modifiers modifiers) {
        dropped_ = std::move(arriving_);
        arriving_.clear();
        // SDL2 reports files only once they are dropped, never while they are dragged over.
        input_ = collector_.take(modifiers);
    }

private:
    SDL_Window* window_;
    FullScreen full_screen_;
    std::vector<std::string> dropped_;
    std::vector<std::string> arriving_;
    InputCollector collector_;
    FrameInput input_;
};

// Takes SDL down when start-up stops before the SDL session exists (and does nothing after it).
struct SdlQuit {
    SdlQuit() = default;
    SdlQuit(const SdlQuit&) = delete;
    SdlQuit& operator=(const SdlQuit&) = delete;
    ~SdlQuit() { SDL_Quit(); }
};

struct SdlSession {
    SDL_Window* window = nullptr;
    bool imgui = false;
    bool imgui_sdl = false;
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
    std::uint32_t count = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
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

// What the toolkit's SDL back-end gives a frame, for the frames drawn before it starts: the
// window's size in points and pixels, and a step of one refresh.
void hidden_frame_display(SDL_Window* window, ImGuiIO& io) {
    int width = 0, height = 0, pixels_wide = 0, pixels_high = 0;
    SDL_GetWindowSize(window, &width, &height);
    SDL_GL_GetDrawableSize(window, &pixels_wide, &pixels_high);
    io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
    if (width > 0 && height > 0) {
        io.DisplayFramebufferScale = ImVec2(static_cast<float>(pixels_wide) / static_cast<float>(width),
                                            static_cast<float>(pixels_high) / static_cast<float>(height));
    }
    io.DeltaTime = 1.0f / 60.0f;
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

const FrameInput& WindowControl::input() const {
    static const FrameInput none;
    return none;
}

std::chrono::nanoseconds WindowControl::refresh_interval() const { return std::chrono::nanoseconds(1'000'000'000 / 60); }

std::expected<void, std::string> run_window(const WindowOptions& options, const AppCreator& create,
                                            std::vector<FrameHook> hooks) {
    const bool select = options.renderer == RendererKind::Vulkan && selects_vulkan_drivers(options.vulkan_drivers);
    StartEnvironment environment(options.class_name, select, options.vulkan_drivers);
    // SDL connects to the session bus as its first part starts, which here is while this is still
    // the process's only thread: without a bus it forks a helper to start one, and a child forked
    // while another thread holds a lock (the allocator's, the dynamic loader's) may wait for it
    // for ever, and the parent for the child.
    if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) return std::unexpected(fmt::format("{}", SDL_GetError()));
    SdlQuit quit;
    // Declared before the SDL session, which destroys the toolkit's context that uses it.
    ImFontAtlas atlas;
    // The fonts: nothing else uses the toolkit until they are baked, as its allocation counters
    // live in the context, which is made only then. Their threads are made here, before SDL and
    // the drivers load their libraries: making a thread waits for the dynamic loader, which
    // loading a library holds (the software adapter's compiler for tens of milliseconds).
    FontBake fonts = start_fonts(atlas, {}, font_cache::default_folder());
    StartJob drivers("vulkan", options.renderer == RendererKind::Vulkan ? load_vulkan_drivers : std::function<void()>());
    if (auto started = start_video(); !started) return std::unexpected(started.error());
    SdlSession sdl;
    Uint32 repaint_event = SDL_RegisterEvents(1);
    if (repaint_event == static_cast<Uint32>(-1)) return std::unexpected(std::string("no user event type left"));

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
    std::optional<StartJob> with_window;
    auto open = [&]() -> std::expected<std::unique_ptr<Renderer>, std::string> {
        drivers.wait();
        sdl.window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                      options.width, options.height, flags);
        if (!sdl.window) return std::unexpected(fmt::format("{}", SDL_GetError()));
        if (!with_window) with_window.emplace("with-window", options.with_window);
        auto made = options.renderer == RendererKind::OpenGL ? make_opengl_renderer(sdl.window)
                                                             : make_vulkan_renderer(sdl.window, options.choose_adapter);
        (void)finish_fonts(fonts);
        if (!sdl.imgui) {
            IMGUI_CHECKVERSION();
            ImGui::CreateContext(&atlas);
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
    auto made = open();
    if (!made && select) {
        applog::info("the selected Vulkan drivers gave no window to draw in ({}); trying them all", made.error());
        environment.drivers.reset();
        made = open();
    }
    environment.restore();
    if (!made) return std::unexpected(made.error());
    // The atlas's pixels are on the GPU now (a renderer made again after a failed one uploaded
    // them once more): the toolkit doesn't need them.
    atlas.ClearTexData();
    SDL_SetWindowMinimumSize(sdl.window, options.min_width, options.min_height);
    SDL_EventState(SDL_DROPFILE, options.drop_files ? SDL_ENABLE : SDL_DISABLE);
    ImGuiIO& io = ImGui::GetIO();
    std::unique_ptr<Renderer> renderer = std::move(*made);
    // Fonts baked on first use get their textures from the renderer, while it lives.
    set_atlas_upload([&renderer](std::size_t index, std::uint32_t width, std::uint32_t height,
                                 std::span<const std::uint8_t> alpha) {
        return renderer->set_font_atlas(index, width, height, alpha);
    });
    // The toolkit's SDL back-end starts once the first picture is on screen: it makes the pointer
    // shapes, for which the desktop's cursor theme is read from disk (tens of milliseconds while
    // the disk cache is cold), and nothing of it serves a frame drawn while the window is hidden.
    auto start_toolkit_platform = [&] {
        sdl.imgui_sdl = options.renderer == RendererKind::OpenGL
                            ? ImGui_ImplSDL2_InitForOpenGL(sdl.window, SDL_GL_GetCurrentContext())
                            : ImGui_ImplSDL2_InitForVulkan(sdl.window);
        io.GetClipboardTextFn = clipboard_text_for_toolkit;
        io.SetClipboardTextFn = set_clipboard_text_for_toolkit;
    };

    auto context = std::make_shared<WindowContext>(repaint_event);
    SdlWindowControl control(sdl.window);
    std::unique_ptr<Application> app = create(CreationContext{context});

    int frames_due = 3;  // the toolkit lays new windows out over the first frames
    int settle_left = max_settle_frames;
    std::size_t last_signature = 0;
    bool running = true;
    bool shown = false;
    bool trimmed = false;
    std::optional<std::string> failure;  // the renderer can draw no more
    // The events, one at a time: the toolkit's state, the frame's list of events, the window's own
    // events and the frames they ask for.
    ToolkitInput toolkit;
    auto handle = [&](const SDL_Event& event) {
        // Whatever asks for frames (input, a repaint, a deadline) gives them a new settle budget.
        settle_left = max_settle_frames;
        control.event(event);
        if (event.type == repaint_event) {
            if (event.user.code == WindowContext::deadline_moved) return;
            context->woken();
            frames_due = std::max(frames_due, 1);
            return;
        }
        switch (event.type) {
        case SDL_QUIT: running = false; break;
        case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_CLOSE && event.window.windowID == SDL_GetWindowID(sdl.window)) {
                running = false;
            }
            if (event.window.event == SDL_WINDOWEVENT_EXPOSED) renderer->present_again();
            frames_due = std::max(frames_due, frames_after_input);
            break;
        case SDL_DROPFILE:
            if (event.drop.file) {
                control.drop(event.drop.file);
                SDL_free(event.drop.file);
            }
            frames_due = std::max(frames_due, frames_after_input);
            break;
        case SDL_DROPTEXT:
            // Text dragged onto the window is not taken, but SDL hands it over to be freed.
            if (event.drop.file) SDL_free(event.drop.file);
            break;
        default: frames_due = std::max(frames_due, frames_after_input); break;
        }
    };

    // The toolkit reads the keyboard and the mouse as state when a frame starts, so changes that
    // would collapse inside one frame (a tap, a click, a drag, a modifier and its key) are spread
    // over frames of their own: an event that doesn't fit the coming frame waits, the frame runs,
    // and the event begins the next one. Such frames run one after the other without waiting for
    // the screen, and only the last (the one after which nothing waits) is drawn.
    std::optional<SDL_Event> waiting;
    // Takes one event; true when it waits for the next frame.
    auto take = [&](const SDL_Event& event) -> bool {
        if (!toolkit.take(event)) {
            waiting = event;
            frames_due = std::max(frames_due, 1);
            return true;
        }
        handle(event);
        return false;
    };
    Clock::time_point last_drawn = Clock::now();

    while (running) {
        SDL_Event event;
        bool batch_ended = false;
        if (waiting) batch_ended = take(*std::exchange(waiting, std::nullopt));
        if (frames_due == 0) {
            if (!trimmed) {
                // Start-up is over (the fonts' and the drivers' passing allocations among it): the
                // memory the allocator holds free goes back to the system before the first sleep.
                malloc_trim(0);
                trimmed = true;
            }
            // Sleep until an event, the repaint deadline or the cursor's next blink.
            std::optional<Clock::time_point> wake = context->deadline();
            if (io.WantTextInput) {
                auto blink = Clock::now() + std::chrono::milliseconds(cursor_blink_ms);
                wake = wake ? std::min(*wake, blink) : blink;
            }
            int got;
            if (wake) {
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now()).count();
                got = SDL_WaitEventTimeout(&event, static_cast<int>(std::clamp<long long>(wait, 0, 1 << 30)));
                if (!got) {
                    frames_due = 1;
                    settle_left = max_settle_frames;
                }
            } else {
                got = SDL_WaitEvent(&event);
            }
            if (got) batch_ended = take(event);
        }
        while (running && !batch_ended && SDL_PollEvent(&event)) batch_ended = take(event);
        if (context->take_due(Clock::now())) {
            frames_due = std::max(frames_due, 1);
            settle_left = max_settle_frames;
        }
        if (!running) break;
        if (frames_due == 0) continue;
        --frames_due;
        for (const FrameHook& hook : hooks) hook();
        app->before_frame();
        if (SDL_GetWindowFlags(sdl.window) & SDL_WINDOW_MINIMIZED) {
            // No frame is drawn, but the input goes on into the toolkit's state.
            toolkit.begin_frame();
            continue;
        }

        // A frame whose input is followed by more that waits is not drawn (unless input has kept
        // coming for a while): the next one follows at once.
        const bool draw = !waiting || Clock::now() - last_drawn >= max_undrawn;
        control.start_frame(toolkit.modifiers());
        if (draw) renderer->new_frame();
        if (sdl.imgui_sdl) {
            ImGui_ImplSDL2_NewFrame();
        } else {
            hidden_frame_display(sdl.window, io);
        }
        toolkit.begin_frame();
        ImGui::NewFrame();
        take_escape();
        Frame frame{context, control, *renderer};
        app->update(frame);
        if (!draw) {
            ImGui::EndFrame();
            continue;
        }
        ImGui::Render();
        last_drawn = Clock::now();
        // The window appears with its first picture: the renderer shows it once the picture is
        // complete, just before presenting it.
        const bool was_shown = shown;
        if (!shown) renderer->show_with_next_frame([&] { SDL_ShowWindow(sdl.window); shown = true; });
        if (auto drawn = renderer->render(ImGui::GetDrawData()); !drawn) {
            failure = drawn.error();
            break;
        }
        if (!shown) {
            // Nothing was presented (no window image could be had): the window appears anyway.
            renderer->show_with_next_frame(nullptr);
            SDL_ShowWindow(sdl.window);
            shown = true;
        }
        if (!was_shown) {
            // A driver may have drawn into the buffers of the window while it was still hidden, which
            // aren't kept: one more frame follows at once.
            frames_due = std::max(frames_due, 1);
            start_toolkit_platform();
        }
        const std::size_t signature = draw_signature(ImGui::GetDrawData());
        if (signature != last_signature && settle_left > 0) {
            --settle_left;
            frames_due = std::max(frames_due, 1);
        }
        last_signature = signature;
    }

    // Closing the window drops the application (and with it an open session) before the renderer.
    app.reset();
    if (!failure && options.closed) options.closed();
    context->close();
    set_atlas_upload(nullptr);
    renderer.reset();
    if (failure) return std::unexpected(*failure);
    return {};
}

}  // namespace gui
