// The program's start and idle on a private X server (Xvfb) with the software Vulkan adapter, each
// figure beside the same figure of a minimal Vulkan program (bench/anchors) from the same run:
// - start to first visible frame: from the spawn until the first damage of a new top-level window
//   after which it holds a pixel that isn't black, in the X server's time;
// - resident memory 5 s after that frame;
// - wake-ups while idle: the voluntary and involuntary context switches of all its threads over
//   the next 10 s, from /proc/PID/task/*/status.
// The program is measured twice with the same fresh home and cache folders: its first start,
// which finds no font cache, and a second start, which finds what the first one left. The driver's
// shader cache is one for the whole run, filled by a start before the first measured one, as on a
// machine where the program has run before.
#include <sys/select.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "child_process.h"
#include "temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::RunningChild;

const testing_support::VirtualDisplay& display() {
    static const testing_support::VirtualDisplay made("1280x800x24");
    return made;
}

const testing_support::TempFolder& driver_cache() {
    static const testing_support::TempFolder made;
    return made;
}

// Watches the X server for the first top-level window that is mapped and then drawn with a pixel
// that isn't black. Times are the X server's own (milliseconds, from its events), so the watcher's
// reading of the window's pixels adds nothing to them.
class FirstFrameWatch {
public:
    explicit FirstFrameWatch(const std::string& name) : x_(XOpenDisplay(name.c_str())) {
        if (!x_) return;
        int error_base = 0;
        damage_ok_ = XDamageQueryExtension(x_, &damage_event_, &error_base);
        // A window of its own, whose property changes tell the server's time.
        clock_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(x_, clock_, PropertyChangeMask);
        XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
        XSync(x_, False);
    }
    ~FirstFrameWatch() {
        for (auto& [window, damage] : damages_) XDamageDestroy(x_, damage);
        if (clock_) XDestroyWindow(x_, clock_);
        if (x_) XCloseDisplay(x_);
    }
    bool ready() const { return x_ && damage_ok_; }

    // The server's time now.
    Time server_time() {
        XChangeProperty(x_, clock_, XA_WM_NAME, XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>("t"), 1);
        XEvent event;
        XWindowEvent(x_, clock_, PropertyChangeMask, &event);
        return event.xproperty.time;
    }

    // The server's time of the first damage after which a new window shows a pixel that isn't
    // black, or absent after `limit`. The pixels are read after the damage events that have come
    // so far, so the time is that of the latest of them, also of those that came while they were
    // read: the picture seen can't be older, and never counts as earlier than it was.
    std::optional<Time> wait(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            Time latest = 0;
            Window damaged = None;
            auto take = [&](XEvent& event) {
                if (event.type == MapNotify && event.xmap.event == DefaultRootWindow(x_)) {
                    damages_[event.xmap.window] = XDamageCreate(x_, event.xmap.window, XDamageReportNonEmpty);
                } else if (event.type == damage_event_ + XDamageNotify) {
                    const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
                    XDamageSubtract(x_, notify.damage, None, None);
                    latest = std::max(latest, notify.timestamp);
                    damaged = notify.drawable;
                }
            };
            auto take_pending = [&] {
                while (XPending(x_)) {
                    XEvent event;
                    XNextEvent(x_, &event);
                    take(event);
                }
            };
            take_pending();
            if (damaged != None) {
                if (drawn(damaged)) {
                    take_pending();
                    return latest;
                }
                continue;
            }
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(ConnectionNumber(x_), &fds);
            timeval step{0, 2000};
            select(ConnectionNumber(x_) + 1, &fds, nullptr, nullptr, &step);
        }
        return std::nullopt;
    }

private:
    // True when the window shows a pixel that isn't black in one of nine small patches spread
    // over it: reading the whole window would slow the server down while the program draws.
    bool drawn(Window window) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(x_, window, &attributes) || attributes.map_state != IsViewable) return false;
        constexpr int patch = 16;
        for (int row = 1; row <= 3; ++row) {
            for (int column = 1; column <= 3; ++column) {
                const int x = attributes.width * column / 4 - patch / 2, y = attributes.height * row / 4 - patch / 2;
                if (x < 0 || y < 0) continue;
                XImage* image = XGetImage(x_, window, x, y, patch, patch, AllPlanes, ZPixmap);
                if (!image) continue;
                bool lit = false;
                for (int py = 0; py < patch && !lit; ++py) {
                    for (int px = 0; px < patch && !lit; ++px) lit = (XGetPixel(image, px, py) & 0xFFFFFF) != 0;
                }
                XDestroyImage(image);
                if (lit) return true;
            }
        }
        return false;
    }

    Display* x_ = nullptr;
    bool damage_ok_ = false;
    int damage_event_ = 0;
    Window clock_ = None;
    std::map<Window, Damage> damages_;
};

using Home = std::shared_ptr<testing_support::TempFolder>;

struct Started {
    Home home;
    std::unique_ptr<RunningChild> child;
    double seconds = 0.0;  // spawn to first visible frame
};

// Starts `program` on the benchmark's display in the folders of `home` (fresh ones when none) and
// waits for its first frame.
std::optional<Started> start(const std::string& program, Home home_folders = nullptr) {
    Started started;
    started.home = home_folders ? home_folders : std::make_shared<testing_support::TempFolder>();
    const auto& home = *started.home;
    std::filesystem::create_directories(home / "data");
    testing_support::ChildEnvironment environment;
    environment.unset = {"WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    environment.set = {{"DISPLAY", display().name()},
                       {"VARNHOLT_RENDERER", "software"},
                       {"VARNHOLT_DATA_DIR", (home / "data").string()},
                       {"HOME", home.path().string()},
                       {"XDG_CONFIG_HOME", (home / "config").string()},
                       {"XDG_DATA_HOME", (home / "share").string()},
                       {"XDG_CACHE_HOME", (home / "cache").string()},
                       {"MESA_SHADER_CACHE_DIR", driver_cache().path().string()}};
    FirstFrameWatch watch(display().name());
    if (!watch.ready()) return std::nullopt;
    const Time spawned = watch.server_time();
    started.child = std::make_unique<RunningChild>(std::vector<std::string>{program}, environment, (home / "output.txt").string());
    auto shown = watch.wait(std::chrono::seconds(30));
    if (!shown || !started.child->running()) return std::nullopt;
    started.seconds = double(*shown - spawned) / 1000.0;
    return started;
}

// A whole-number field ("VmRSS:   1234 kB") of a /proc status file; 0 when it is missing.
long status_field(const std::filesystem::path& file, const std::string& name) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return 0;
}

std::filesystem::path proc(pid_t pid) { return std::filesystem::path("/proc") / std::to_string(pid); }

struct ThreadSwitches {
    std::string name;
    long count = 0;
};

// Context switches of every thread of `pid` so far, by thread id.
std::map<std::string, ThreadSwitches> switches(pid_t pid) {
    std::map<std::string, ThreadSwitches> counts;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(proc(pid) / "task", error)) {
        const auto status = task.path() / "status";
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        counts[task.path().filename().string()] = {
            name, status_field(status, "voluntary_ctxt_switches") + status_field(status, "nonvoluntary_ctxt_switches")};
    }
    return counts;
}

#ifndef VARNHOLT_VIEWER_PROGRAM
#error "the build names the viewer program"
#endif

// One untimed start of the program fills the driver's shader cache, once per run.
void fill_driver_cache() {
    static const bool filled = [] {
        auto started = start(VARNHOLT_VIEWER_PROGRAM);
        if (started) started->child->stop(std::chrono::seconds(5));
        return started.has_value();
    }();
    (void)filled;
}

// The best and the mean of one program's figures over the rounds.
struct Figures {
    double best = 1e9, total = 0.0;
    void add(double value) {
        best = std::min(best, value);
        total += value;
    }
};

void BM_StartToFirstFrame(benchmark::State& state) {
    if (display().name().empty()) {
        state.SkipWithError("no X server (Xvfb) could be started");
        return;
    }
    Figures first, second, anchor;
    fill_driver_cache();
    for (auto _ : state) {
        auto cold = start(VARNHOLT_VIEWER_PROGRAM);
        if (cold) cold->child->stop(std::chrono::seconds(5));
        auto warm = cold ? start(VARNHOLT_VIEWER_PROGRAM, cold->home) : std::nullopt;
        auto minimal = start(VARNHOLT_ANCHOR_PROGRAM);
        if (!cold || !warm || !minimal) {
            state.SkipWithError(minimal ? "the viewer showed no frame" : "the minimal program showed no frame");
            break;
        }
        state.SetIterationTime(cold->seconds);
        first.add(cold->seconds);
        second.add(warm->seconds);
        anchor.add(minimal->seconds);
        warm->child->stop(std::chrono::seconds(5));
        minimal->child->stop(std::chrono::seconds(5));
    }
    const double rounds = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["first_best_ms"] = first.best * 1e3;
    state.counters["first_mean_ms"] = first.total / rounds * 1e3;
    state.counters["second_best_ms"] = second.best * 1e3;
    state.counters["second_mean_ms"] = second.total / rounds * 1e3;
    state.counters["minimal_best_ms"] = anchor.best * 1e3;
    state.counters["minimal_mean_ms"] = anchor.total / rounds * 1e3;
    state.counters["x_minimal_first"] = first.total / anchor.total;
    state.counters["x_minimal_second"] = second.total / anchor.total;
}

struct Idle {
    double resident_mib = 0.0;
    long wake_ups = 0;
    std::string busiest;  // the threads that woke, with their counts
    Home home;
};

std::optional<Idle> idle(const std::string& program, Home home = nullptr) {
    auto started = start(program, std::move(home));
    if (!started) return std::nullopt;
    const pid_t pid = started->child->pid();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Idle idle;
    idle.resident_mib = double(status_field(proc(pid) / "status", "VmRSS")) / 1024.0;
    const auto before = switches(pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    for (const auto& [tid, after] : switches(pid)) {
        auto it = before.find(tid);
        const long woke = after.count - (it == before.end() ? 0 : it->second.count);
        idle.wake_ups += woke;
        if (woke > 0) idle.busiest += (idle.busiest.empty() ? "" : " ") + after.name + ":" + std::to_string(woke);
    }
    started->child->stop(std::chrono::seconds(5));
    idle.home = started->home;
    return idle;
}

void BM_IdleAfterStart(benchmark::State& state) {
    if (display().name().empty()) {
        state.SkipWithError("no X server (Xvfb) could be started");
        return;
    }
    fill_driver_cache();
    for (auto _ : state) {
        auto first = idle(VARNHOLT_VIEWER_PROGRAM);
        auto second = first ? idle(VARNHOLT_VIEWER_PROGRAM, first->home) : std::nullopt;
        auto anchor = idle(VARNHOLT_ANCHOR_PROGRAM);
        if (!first || !second || !anchor) {
            state.SkipWithError("a program showed no frame");
            break;
        }
        state.counters["first_resident_MiB"] = first->resident_mib;
        state.counters["second_resident_MiB"] = second->resident_mib;
        state.counters["minimal_resident_MiB"] = anchor->resident_mib;
        state.counters["x_minimal_first"] = first->resident_mib / anchor->resident_mib;
        state.counters["x_minimal_second"] = second->resident_mib / anchor->resident_mib;
        state.counters["first_wake_ups_10s"] = double(first->wake_ups);
        state.counters["second_wake_ups_10s"] = double(second->wake_ups);
        state.counters["minimal_wake_ups_10s"] = double(anchor->wake_ups);
        const std::string woke = first->busiest + (first->busiest.empty() || second->busiest.empty() ? "" : " ") + second->busiest;
        state.SetLabel(woke.empty() ? "no thread woke" : woke);
    }
}

}  // namespace

// Each round starts the program twice and the minimal one once; a handful of rounds is enough for
// the spread.
BENCHMARK(BM_StartToFirstFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
// 5 s to settle and 10 s counted, for each start.
BENCHMARK(BM_IdleAfterStart)->Unit(benchmark::kSecond)->Iterations(1);
