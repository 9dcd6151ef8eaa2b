#include "live_window.h"

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <SDL.h>
#include <fmt/format.h>

#include "app/app.h"
#include "headless_vulkan.h"
#include "temp_folder.h"

namespace testing_support {

// The device keep_driver_loaded keeps: a global, so that it stays reachable and is never counted
// as a leak.
HeadlessVulkan* live_window_device = nullptr;

namespace {

using namespace std::chrono_literals;

struct Task {
    std::function<void()> run;
    bool done = false;
};

// What the UI thread and the driver share.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Task>> tasks;
    gui::WidgetLog latest;  // the widgets of the latest frame
    bool closed = false;    // the window has gone: no more frames
    gui::ContextHandle context;
};

class Driver final : public LiveDriver {
public:
    explicit Driver(Shared& shared) : shared_(shared) {}

    bool on_ui(const std::function<void()>& task, std::chrono::milliseconds limit) override {
        auto queued = std::make_shared<Task>();
        queued->run = task;
        {
            std::lock_guard lock(shared_.mutex);
            if (shared_.closed) return false;
            shared_.tasks.push_back(queued);
        }
        shared_.context->request_repaint();
        std::unique_lock lock(shared_.mutex);
        shared_.changed.wait_for(lock, limit, [&] { return queued->done || shared_.closed; });
        // Not taken yet: it doesn't run later. One being run is waited for.
        if (!queued->done && std::erase(shared_.tasks, queued) == 0) {
            shared_.changed.wait(lock, [&] { return queued->done || shared_.closed; });
        }
        return queued->done;
    }

    std::optional<gui::WidgetRecord> widget(std::string_view label, std::size_t nth) override {
        std::lock_guard lock(shared_.mutex);
        const gui::WidgetRecord* found = shared_.latest.find(label, nth);
        if (!found) return std::nullopt;
        return *found;
    }

private:
    Shared& shared_;
};

// The application under test, with its widgets published and the driver's tasks run after it has
// drawn each frame; it starts the driver once it exists (the window is open then, and the
// window's start ran with no other thread of the test's).
class LiveApplication final : public gui::Application {
public:
    LiveApplication(std::unique_ptr<gui::Application> inner, Shared& shared, std::string display,
                    const std::function<void(LiveDriver&)>& drive)
        : inner_(std::move(inner)), shared_(shared), driver_(shared) {
        driver_.x.display = std::move(display);
        driver_.x.shot_file = folder_ / "shot.ppm";
        thread_ = std::thread([this, drive] {
            driver_.x.window = driver_.x.until_window("^Varnholt$", 60s, 100ms);
            if (!driver_.x.window.empty()) {
                driver_.x.xdotool({"windowfocus", "--sync", driver_.x.window});
                drive(driver_);
            }
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
        });
    }
    ~LiveApplication() override {
        {
            std::lock_guard lock(shared_.mutex);
            shared_.closed = true;
        }
        shared_.changed.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void before_frame() override { inner_->before_frame(); }

    void update(gui::Frame& frame) override {
        gui::WidgetLog log;
        gui::set_widget_log(&log);
        inner_->update(frame);
        gui::set_widget_log(nullptr);
        std::deque<std::shared_ptr<Task>> tasks;
        {
            std::lock_guard lock(shared_.mutex);
            shared_.latest = std::move(log);
            tasks.swap(shared_.tasks);
        }
        // After the application's update: a task sees what this frame did, and the widgets the
        // driver finds are this frame's.
        for (const auto& task : tasks) {
            task->run();
            std::lock_guard lock(shared_.mutex);
            task->done = true;
        }
        if (!tasks.empty()) shared_.changed.notify_all();
    }

private:
    std::unique_ptr<gui::Application> inner_;
    Shared& shared_;
    TempFolder folder_;
    Driver driver_;
    std::thread thread_;
};

// A graphics device made once and never destroyed: while it lives, the window's own device going
// doesn't unload the driver, so what the driver keeps until the process ends is still known as the
// driver's when the leak check runs.
void keep_driver_loaded() {
    static std::once_flag made;
    std::call_once(made, [] {
        auto vulkan = HeadlessVulkan::make(false);
        live_window_device = vulkan ? vulkan->release() : nullptr;
    });
}

}  // namespace

bool LiveDriver::until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        bool held = false;
        if (!on_ui([&] { held = condition(); }, std::max(std::chrono::milliseconds(1), limit))) return false;
        if (held) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::optional<gui::WidgetRecord> LiveDriver::until_widget(std::string_view label, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each task runs after a frame was drawn, whose widgets are then the latest.
    while (on_ui([] {}, limit)) {
        if (std::optional<gui::WidgetRecord> found = widget(label)) return found;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

std::vector<std::string> pause(int ms) { return {"sleep", fmt::format("{:.3f}", ms / 1000.0)}; }

std::vector<std::string> drag(const ProgramWindow& x, ImVec2 from, ImVec2 to, int steps, const Pace& pace) {
    std::vector<std::string> args = move_to(x, from);
    auto add = [&args](const std::vector<std::string>& more) { args.insert(args.end(), more.begin(), more.end()); };
    add(pause(pace.ms));
    add({"mousedown", "1"});
    for (int i = 1; i <= steps; ++i) {
        add(pause(pace.ms));
        const float t = static_cast<float>(i) / static_cast<float>(steps);
        add(move_to(x, ImVec2(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t)));
    }
    add(pause(pace.ms));
    add({"mouseup", "1"});
    return args;
}

std::string varied_text(std::size_t length) {
    std::string text;
    text.reserve(length + 16);
    for (std::size_t i = 0; text.size() < length; ++i) {
        text += std::to_string(i);
        text += static_cast<char>('a' + i % 26);
        text += ';';
    }
    text.resize(length);
    return text;
}

std::optional<std::size_t> sdl_clipboard_length(LiveDriver& d) {
    std::size_t length = 0;
    const bool ran = d.on_ui([&] {
        char* got = SDL_GetClipboardText();
        length = got ? std::strlen(got) : 0;
        SDL_free(got);
    });
    if (!ran) return std::nullopt;
    return length;
}

ImVec2 centre(const gui::WidgetRecord& widget) {
    return ImVec2((widget.min.x + widget.max.x) * 0.5f, (widget.min.y + widget.max.y) * 0.5f);
}

std::vector<std::string> move_to(const ProgramWindow& x, ImVec2 at) {
    return {"mousemove", "--window", x.window, std::to_string(static_cast<int>(at.x)),
            std::to_string(static_cast<int>(at.y))};
}

std::unique_ptr<RunningChild> offer_clipboard_text(const std::string& display, const std::string& text,
                                                   const std::filesystem::path& scratch) {
    const std::string xclip = find_program("xclip");
    if (xclip.empty()) return nullptr;
    write_bytes(scratch / "offered.txt", text);
    ChildEnvironment environment = on_display(display);
    environment.set["LD_PRELOAD"] = VARNHOLT_SMALL_X_REQUESTS;
    auto child = std::make_unique<RunningChild>(
        std::vector<std::string>{xclip, "-selection", "clipboard", "-quiet", "-i", (scratch / "offered.txt").string()},
        environment, (scratch / "xclip.txt").string());
    // It serves once it has said so.
    if (!child->started() || !wait_output(*child, "Waiting for selection requests", 20s)) return nullptr;
    return child;
}

std::string run_live_window(const gui::WindowOptions& options, const gui::AppCreator& create,
                            const std::function<void(LiveDriver&)>& drive) {
    if (find_program("xdotool").empty()) return "xdotool is not available";
    keep_driver_loaded();
    VirtualDisplay display("1280x800x24");
    if (display.name().empty()) return "Xvfb is not available";
    setenv("DISPLAY", display.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("SDL_VIDEODRIVER");
    Shared shared;
    auto ran = gui::run_window(options, [&](const gui::CreationContext& created) -> std::unique_ptr<gui::Application> {
        shared.context = created.context;
        return std::make_unique<LiveApplication>(create(created), shared, display.name(), drive);
    });
    if (!ran) return "the window failed: " + ran.error();
    return {};
}

std::string run_live_app(app::App*& app, const std::function<void(LiveDriver&)>& drive) {
    return run_live_window(
        gui::WindowOptions{},
        [&app](const gui::CreationContext& creation) {
            auto made = app::create_app(creation, app::real_services());
            app = made.get();
            return made;
        },
        drive);
}

}  // namespace testing_support
