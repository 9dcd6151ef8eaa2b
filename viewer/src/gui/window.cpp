// The window's event loop: the start (window_start) opens the window, then each event goes to the
// toolkit's input and the window's own handling, and the frame scheduler says when frames run and
// which of them are drawn.
#include "gui/window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <SDL.h>
#include <malloc.h>
#include <imgui.h>
#include <imgui_impl_sdl.h>

#include "gui/fonts.h"
#include "gui/frame_scheduler.h"
#include "gui/full_screen.h"
#include "gui/renderer.h"
#include "gui/window_start.h"

namespace gui {

namespace {

using Clock = std::chrono::steady_clock;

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

// The loop of the open window: its events, one at a time, into the toolkit's state, the frame's
// list of events and the window's own handling; and its frames, run as the scheduler says.
class WindowLoop {
public:
    WindowLoop(const WindowStart& start, Renderer& renderer, std::vector<FrameHook> hooks)
        : window_(start.window()),
          repaint_event_(start.repaint_event()),
          renderer_(renderer),
          hooks_(std::move(hooks)),
          context_(std::make_shared<WindowContext>(repaint_event_)),
          control_(window_),
          schedule_(Clock::now()) {}

    const std::shared_ptr<WindowContext>& context() const { return context_; }

    // Runs `app` until the window is closed or a quit is asked for; the renderer's error when it
    // stopped drawing.
    std::optional<std::string> run(Application& app, WindowStart& start);

private:
    // Takes the events there are, after a sleep when no frame is due, until one waits for the
    // next frame.
    void gather();
    // Takes one event; true when it waits for the next frame.
    bool take(const SDL_Event& event);
    void handle(const SDL_Event& event);
    // Runs one frame, drawn when `draw`; the renderer's error when it can draw no more.
    std::optional<std::string> frame(Application& app, WindowStart& start, bool draw);

    SDL_Window* window_;
    Uint32 repaint_event_;
    Renderer& renderer_;
    std::vector<FrameHook> hooks_;
    std::shared_ptr<WindowContext> context_;
    SdlWindowControl control_;
    FrameScheduler schedule_;
    ToolkitInput toolkit_;
    // The toolkit reads the keyboard and the mouse as state when a frame starts, so changes that
    // would collapse inside one frame (a tap, a click, a drag, a modifier and its key) are spread
    // over frames of their own: an event that doesn't fit the coming frame waits here, the frame
    // runs, and the event begins the next one. Such frames run one after the other without
    // waiting for the screen, and only the last (the one after which nothing waits) is drawn.
    std::optional<SDL_Event> waiting_;
    bool running_ = true;
    bool shown_ = false;
    bool trimmed_ = false;
};

std::optional<std::string> WindowLoop::run(Application& app, WindowStart& start) {
    while (running_) {
        gather();
        if (context_->take_due(Clock::now())) schedule_.time_came();
        if (!running_) break;
        const FrameScheduler::Step step = schedule_.next(Clock::now(), waiting_.has_value());
        if (step == FrameScheduler::Step::Sleep) continue;
        for (const FrameHook& hook : hooks_) hook();
        app.before_frame();
        if (SDL_GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED) {
            // No frame is drawn, but the input goes on into the toolkit's state.
            toolkit_.begin_frame();
            continue;
        }
        if (auto failure = frame(app, start, step == FrameScheduler::Step::Draw)) return failure;
    }
    return std::nullopt;
}

void WindowLoop::gather() {
    SDL_Event event;
    bool batch_ended = false;
    if (waiting_) batch_ended = take(*std::exchange(waiting_, std::nullopt));
    if (auto sleep = schedule_.sleep(Clock::now(), context_->deadline(), ImGui::GetIO().WantTextInput)) {
        if (!trimmed_) {
            // Start-up is over (the fonts' and the drivers' passing allocations among it): the
            // memory the allocator holds free goes back to the system before the first sleep.
            malloc_trim(0);
            trimmed_ = true;
        }
        int got;
        if (sleep->until) {
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(*sleep->until - Clock::now()).count();
            got = SDL_WaitEventTimeout(&event, static_cast<int>(std::clamp<long long>(wait, 0, 1 << 30)));
            if (!got) schedule_.time_came();
        } else {
            got = SDL_WaitEvent(&event);
        }
        if (got) batch_ended = take(event);
    }
    while (running_ && !batch_ended && SDL_PollEvent(&event)) batch_ended = take(event);
}

bool WindowLoop::take(const SDL_Event& event) {
    if (!toolkit_.take(event)) {
        waiting_ = event;
        schedule_.deferred();
        return true;
    }
    handle(event);
    return false;
}

void WindowLoop::handle(const SDL_Event& event) {
    control_.event(event);
    if (event.type == repaint_event_) {
        if (event.user.code == WindowContext::deadline_moved) return schedule_.event(FrameScheduler::Ask::Nothing);
        context_->woken();
        return schedule_.event(FrameScheduler::Ask::Frame);
    }
    FrameScheduler::Ask ask = FrameScheduler::Ask::Input;
    switch (event.type) {
    case SDL_QUIT:
        running_ = false;
        ask = FrameScheduler::Ask::Nothing;
        break;
    case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_CLOSE && event.window.windowID == SDL_GetWindowID(window_)) {
            running_ = false;
        }
        if (event.window.event == SDL_WINDOWEVENT_EXPOSED) renderer_.present_again();
        break;
    case SDL_DROPFILE:
        if (event.drop.file) {
            control_.drop(event.drop.file);
            SDL_free(event.drop.file);
        }
        break;
    case SDL_DROPTEXT:
        // Text dragged onto the window is not taken, but SDL hands it over to be freed.
        if (event.drop.file) SDL_free(event.drop.file);
        ask = FrameScheduler::Ask::Nothing;
        break;
    default: break;
    }
    schedule_.event(ask);
}

std::optional<std::string> WindowLoop::frame(Application& app, WindowStart& start, bool draw) {
    ImGuiIO& io = ImGui::GetIO();
    control_.start_frame(toolkit_.modifiers());
    if (draw) renderer_.new_frame();
    if (start.toolkit_platform_started()) {
        ImGui_ImplSDL2_NewFrame();
    } else {
        hidden_frame_display(window_, io);
    }
    toolkit_.begin_frame();
    ImGui::NewFrame();
    take_escape();
    Frame frame{context_, control_, renderer_};
    app.update(frame);
    if (!draw) {
        ImGui::EndFrame();
        return std::nullopt;
    }
    ImGui::Render();
    const Clock::time_point rendered = Clock::now();
    // The window appears with its first picture: the renderer shows it once the picture is
    // complete, just before presenting it.
    const bool was_shown = shown_;
    if (!shown_) renderer_.show_with_next_frame([this] { SDL_ShowWindow(window_); shown_ = true; });
    if (auto drawn = renderer_.render(ImGui::GetDrawData()); !drawn) return drawn.error();
    if (!shown_) {
        // Nothing was presented (no window image could be had): the window appears anyway.
        renderer_.show_with_next_frame(nullptr);
        SDL_ShowWindow(window_);
        shown_ = true;
    }
    if (!was_shown) start.start_toolkit_platform();
    schedule_.drawn(rendered, draw_signature(ImGui::GetDrawData()), !was_shown);
    return std::nullopt;
}

}  // namespace

const FrameInput& WindowControl::input() const {
    static const FrameInput none;
    return none;
}

std::chrono::nanoseconds WindowControl::refresh_interval() const { return std::chrono::nanoseconds(1'000'000'000 / 60); }

std::expected<void, std::string> run_window(const WindowOptions& options, const AppCreator& create,
                                            std::vector<FrameHook> hooks) {
    WindowStart start;
    auto made = start.open(options);
    if (!made) return std::unexpected(made.error());
    std::unique_ptr<Renderer> renderer = std::move(*made);
    // Fonts baked on first use get their textures from the renderer, while it lives.
    set_atlas_upload([&renderer](std::size_t index, std::uint32_t width, std::uint32_t height,
                                 std::span<const std::uint8_t> alpha) {
        return renderer->set_font_atlas(index, width, height, alpha);
    });
    WindowLoop loop(start, *renderer, std::move(hooks));
    std::unique_ptr<Application> app = create(CreationContext{loop.context()});
    const std::optional<std::string> failure = loop.run(*app, start);

    // Closing the window drops the application (and with it an open session) before the renderer.
    app.reset();
    if (!failure && options.closed) options.closed();
    loop.context()->close();
    set_atlas_upload(nullptr);
    renderer.reset();
    if (failure) return std::unexpected(*failure);
    return {};
}

}  // namespace gui
