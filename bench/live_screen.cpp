// The live remote screen's cost beside a video player's: the real program in a session with a fake
// host (in this process) that sends a numbered H.264 stream at its picture rate, and ffplay playing
// the same stream from a local TCP connection, each in a window of the same size on a private X
// server (Xvfb), on the software adapter, both pinned to the same cores (VARNHOLT_BENCH_CORES,
// default 5-7; this process and the X server stay off them). For each stream, window size and
// renderer:
// - CPU: the program's processor time (all its threads) over the measured seconds, in % of one core;
// - frames shown of those sent: the numbers read off the window after each of its damage events;
// - latency: from the host's send of a picture to the first reading of the window that shows it
//   (median and 95th percentile).
// The stream runs for a few seconds before the measured ones, until its picture has been found in
// the window. Not run by ctest: a run takes several minutes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/app.h"
#include "child_process.h"
#include "fake_host.h"
#include "net_namespace.h"
#include "numbered_stream.h"
#include "screenshot.h"
#include "temp_folder.h"
#include "ui_harness.h"

// Last: Xlib's macros (None, Bool, Status) would clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing_support::Picture;
using testing_support::Pixel;

#ifndef VARNHOLT_VIEWER_PROGRAM
#error "the build names the viewer program"
#endif

struct Stream {
    const char* name;
    std::uint32_t width, height, rate;
};
constexpr Stream streams[] = {{"360p15", 640, 360, 15}, {"720p30", 1280, 720, 30}, {"1080p30", 1920, 1080, 30}};

struct WindowSize {
    const char* name;
    int width, height;
    bool maximised;
};
constexpr WindowSize windows[] = {{"1120x720", 1120, 720, false}, {"maximised", 1920, 1080, true}};

struct RendererChoice {
    const char* name;
    const char* variable;  // VARNHOLT_RENDERER
};
constexpr RendererChoice renderers[] = {{"vulkan", "software"}, {"opengl", "opengl"}};

// Seconds measured, and the most the stream may run before them while its picture is looked for.
int measured_seconds() {
    const char* set = std::getenv("VARNHOLT_BENCH_SECONDS");
    return set ? std::max(2, std::atoi(set)) : 15;
}
constexpr int lead_seconds = 20;

std::string pinned_cores() {
    const char* set = std::getenv("VARNHOLT_BENCH_CORES");
    return set && *set ? set : "5-7";
}

// Keeps this process (and what it starts without taskset, the X server) off the measured cores.
void keep_off_pinned_cores() {
    static const bool done = [] {
        cpu_set_t all;
        CPU_ZERO(&all);
        if (sched_getaffinity(0, sizeof all, &all) != 0) return false;
        // "a-b" or a single core.
        const std::string cores = pinned_cores();
        const auto dash = cores.find('-');
        const int first = std::atoi(cores.c_str());
        const int last = dash == std::string::npos ? first : std::atoi(cores.c_str() + dash + 1);
        cpu_set_t rest = all;
        for (int core = first; core <= last; ++core) CPU_CLR(core, &rest);
        if (CPU_COUNT(&rest) == 0) return false;
        return sched_setaffinity(0, sizeof rest, &rest) == 0;
    }();
    (void)done;
}

const testing_support::VirtualDisplay& display() {
    static const bool prepared = [] {
        keep_off_pinned_cores();
        // With VARNHOLT_BENCH_NICE (a negative value needs the right to raise priorities) this
        // process, the X server and the programs measured run at that niceness, so that other work
        // on the machine starves none of them.
        if (const char* nice = std::getenv("VARNHOLT_BENCH_NICE"); nice && *nice) {
            setpriority(PRIO_PROCESS, 0, std::atoi(nice));
        }
        return true;
    }();
    (void)prepared;
    static const testing_support::VirtualDisplay made("1920x1080x24");
    return made;
}

// The coded stream, made once per size and rate.
const std::vector<h264_stream::Unit>& units(const Stream& stream) {
    static std::map<std::string, std::vector<h264_stream::Unit>> made;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto& found = made[stream.name];
    if (found.empty()) {
        h264_stream::EncoderOptions options;
        options.frame_rate = float(stream.rate);
        const auto count = std::uint32_t(stream.rate) * std::uint32_t(measured_seconds() + lead_seconds + 2);
        auto coded = numbered_stream::encode(stream.width, stream.height, count, options);
        if (coded) found = std::move(*coded);
    }
    return found;
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// Processor seconds used so far by every thread of `pid`.
double cpu_seconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // Fields after the name start at the state (field 3); utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::stod(field);
        if (n == 15) stime = std::stod(field);
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The X server's view of a window: its damage events and its pixels.
class WindowWatch {
public:
    explicit WindowWatch(const std::string& name) : x_(XOpenDisplay(name.c_str())) {
        int error_base = 0;
        if (x_) damage_ok_ = XDamageQueryExtension(x_, &damage_event_, &error_base);
    }
    // Closing the connection frees the damage object (which goes with its window already when
    // the program ended first).
    ~WindowWatch() {
        if (x_) XCloseDisplay(x_);
    }
    bool ready() const { return x_ && damage_ok_; }

    void watch(Window window) {
        window_ = window;
        damage_ = XDamageCreate(x_, window, XDamageReportNonEmpty);
        XSync(x_, False);
    }

    // Waits at most `limit` for the window to be drawn into; true when it was.
    bool damaged(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            bool seen = false;
            while (XPending(x_)) {
                XEvent event;
                XNextEvent(x_, &event);
                if (event.type == damage_event_ + XDamageNotify) seen = true;
            }
            if (seen) {
                XDamageSubtract(x_, damage_, None, None);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(ConnectionNumber(x_), &fds);
            timeval wait{0, static_cast<long>(std::min<long long>(left.count(), 100'000))};
            select(ConnectionNumber(x_) + 1, &fds, nullptr, nullptr, &wait);
        }
    }

    // The window's pixels from (x, y), `width` × `height` of them (absent when they can't be read).
    std::optional<Picture> pixels(int x, int y, int width, int height) {
        XErrorHandler old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        XImage* image = XGetImage(x_, window_, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        XSync(x_, False);
        XSetErrorHandler(old);
        if (!image) return std::nullopt;
        Picture picture{width, height, std::string(std::size_t(width) * height * 3, '\0')};
        for (int py = 0; py < height; ++py) {
            for (int px = 0; px < width; ++px) {
                const unsigned long value = XGetPixel(image, px, py);
                char* to = &picture.pixels[(std::size_t(py) * width + px) * 3];
                to[0] = char((value >> 16) & 0xFF);
                to[1] = char((value >> 8) & 0xFF);
                to[2] = char(value & 0xFF);
            }
        }
        XDestroyImage(image);
        return picture;
    }
    std::optional<Picture> shot() {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(x_, window_, &attributes)) return std::nullopt;
        return pixels(0, 0, attributes.width, attributes.height);
    }

private:
    Display* x_ = nullptr;
    bool damage_ok_ = false;
    int damage_event_ = 0;
    Window window_ = None;
    Damage damage_ = None;
};

// What the watcher and the sender found in one run.
struct Run {
    double cpu_percent = 0;
    std::size_t sent = 0, shown = 0;
    double latency_median_ms = 0, latency_p95_ms = 0;
};

// A program showing the stream: started, given each unit at its time, stopped.
class Shower {
public:
    virtual ~Shower() = default;
    // Starts the program with its window at the case's size, ready for the stream; an error text
    // when it can't.
    virtual std::string start() = 0;
    virtual pid_t pid() const = 0;
    // The program's window, once it has one (None before).
    virtual Window window() = 0;
    // Hands the program one unit; false when it can take no more.
    virtual bool send(const h264_stream::Unit& unit, const Stream& stream) = 0;
    virtual void stop() = 0;
    // What the program wrote so far, for the error text.
    virtual std::string output() const = 0;
};

Window find_window_id(const std::string& title) {
    const std::string id = testing_support::find_window(display().name(), title);
    return id.empty() ? None : Window(std::stoul(id));
}

// The measured program on the pinned cores.
std::vector<std::string> pinned(std::vector<std::string> args) {
    args.insert(args.begin(), {testing_support::find_program("taskset"), "-c", pinned_cores()});
    return args;
}

testing_support::ChildEnvironment environment_for_display() {
    testing_support::ChildEnvironment environment;
    environment.unset = {"WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "VARNHOLT_RENDERER"};
    environment.set = {{"DISPLAY", display().name()}, {"SDL_AUDIODRIVER", "dummy"}};
    return environment;
}

// Runs the stream through `shower`: finds the picture, then measures over measured_seconds().
std::expected<Run, std::string> measure(Shower& shower, const Stream& stream) {
    const auto& coded = units(stream);
    if (coded.empty()) return std::unexpected(std::string("the stream couldn't be coded"));
    if (auto failed = shower.start(); !failed.empty()) return std::unexpected(failed);

    const std::size_t total = coded.size();
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / stream.rate);
    std::vector<Clock::time_point> sent_at(total), shown_at(total);
    std::atomic<std::size_t> measured_from{total};  // set by the watcher once the picture is found
    std::atomic<bool> sending{true};
    std::atomic<std::size_t> sent{0};
    double cpu_start = 0, cpu_end = 0;
    Clock::time_point wall_start, wall_end;
    std::size_t measured_to = total;

    std::thread sender([&] {
        const auto start = Clock::now();
        for (std::size_t n = 0; n < total && sending; ++n) {
            std::this_thread::sleep_until(start + period * n);
            if (n == measured_from.load()) {
                cpu_start = cpu_seconds(shower.pid());
                wall_start = Clock::now();
                measured_to = std::min(total, n + std::size_t(stream.rate) * std::size_t(measured_seconds()));
            }
            if (n == measured_to) {
                cpu_end = cpu_seconds(shower.pid());
                wall_end = Clock::now();
            }
            // A second more, for the pictures of the last measured one still on their way.
            if (n == measured_to + stream.rate) break;
            sent_at[n] = Clock::now();
            if (!shower.send(coded[n], stream)) break;
            sent = n + 1;
        }
        sending = false;
    });

    std::string failure;
    WindowWatch watch(display().name());
    std::optional<numbered_stream::Placement> placed;
    int row = 0, unread = 0;
    const auto give_up = Clock::now() + std::chrono::seconds(lead_seconds);
    Window window = None;
    while (sending) {
        if (window == None) {
            window = shower.window();
            if (window == None) {
                std::this_thread::sleep_for(100ms);
                if (Clock::now() > give_up) failure = "no window came";
                if (!failure.empty()) break;
                continue;
            }
            watch.watch(window);
        }
        if (!watch.damaged(200ms) && placed) continue;
        const auto seen_at = Clock::now();
        if (!placed) {
            // Found where a number can be read: a window that showed something else first (a
            // picture of another size) may hold green elsewhere.
            if (auto shot = watch.shot()) {
                if (auto found = numbered_stream::find(*shot, stream.width, stream.height)) {
                    const int found_row = numbered_stream::cell_row(*found, stream.width, stream.height);
                    if (numbered_stream::read([&](int x) { return shot->at(x, found_row); }, *found, stream.width)) {
                        placed = found;
                        row = found_row;
                    }
                }
            }
            if (!placed && Clock::now() > give_up) failure = "the picture never showed";
            if (!failure.empty()) break;
            if (!placed) continue;
        }
        auto line = watch.pixels(0, row, placed->left + placed->width, 1);
        if (!line) continue;
        auto number = numbered_stream::read([&](int x) { return line->at(x, 0); }, *placed, stream.width);
        if (!number || *number >= total) {
            // The picture moved (a window that changed its size): found again.
            if (++unread > 10 && measured_from.load() == total) placed.reset(), unread = 0;
            continue;
        }
        unread = 0;
        if (shown_at[*number] == Clock::time_point{}) shown_at[*number] = seen_at;
        // The picture is found and shown: the measured pictures start a second later.
        if (measured_from.load() == total) measured_from = std::max<std::size_t>(sent.load() + stream.rate, 1);
    }
    sending = false;
    sender.join();
    const std::string said = shower.output();
    shower.stop();
    if (!failure.empty()) return std::unexpected(failure + "\n" + said);
    if (measured_from.load() >= total || wall_end == Clock::time_point{}) {
        return std::unexpected(std::string("the stream ended before the measured seconds did"));
    }

    Run run;
    run.cpu_percent = (cpu_end - cpu_start) / std::chrono::duration<double>(wall_end - wall_start).count() * 100.0;
    std::vector<double> latencies;
    for (std::size_t n = measured_from; n < measured_to; ++n) {
        ++run.sent;
        if (shown_at[n] == Clock::time_point{}) continue;
        ++run.shown;
        latencies.push_back(std::chrono::duration<double, std::milli>(shown_at[n] - sent_at[n]).count());
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        run.latency_median_ms = latencies[latencies.size() / 2];
        run.latency_p95_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
    }
    return run;
}

// Where the home window draws a widget, found by drawing it headless at the window's size.
ImVec2 home_widget_centre(std::string_view label) {
    testing_support::UiHarness ui(ImVec2(1120, 720));
    auto app = std::make_unique<app::App>();
    app::apply_style();
    for (int i = 0; i < 3; ++i) ui.frame([&](gui::Frame& frame) { app->update(frame); });
    const gui::WidgetRecord* widget = ui.widgets().find(label);
    if (!widget) return ImVec2(-1, -1);
    return ImVec2((widget->min.x + widget->max.x) * 0.5f, (widget->min.y + widget->max.y) * 0.5f);
}

testing_support::ChildResult xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), testing_support::find_program("xdotool"));
    return testing_support::run_child(args, testing_support::on_display(display().name()), 20s);
}

// The viewer in a session with the fake host on the built-in server's port (this thread's network
// is a private one), connected from its home window's form as a user does.
class Viewer final : public Shower {
public:
    Viewer(const WindowSize& size, const RendererChoice& renderer) : size_(size), renderer_(renderer) {}
    ~Viewer() override { stop(); }

    std::string start() override {
        fake_host::Options options;
        options.port = 21116;
        options.lifetime = std::chrono::minutes(10);
        host_ = std::make_unique<fake_host::Host>(options);
        testing_support::ChildEnvironment environment = environment_for_display();
        environment.set["VARNHOLT_RENDERER"] = renderer_.variable;
        environment.set["VARNHOLT_DATA_DIR"] = (folder_ / "data").string();
        environment.set["HOME"] = folder_.path().string();
        environment.set["XDG_CONFIG_HOME"] = (folder_ / "config").string();
        environment.set["XDG_DATA_HOME"] = (folder_ / "share").string();
        environment.set["XDG_CACHE_HOME"] = (folder_ / "cache").string();
        child_ = std::make_unique<testing_support::RunningChild>(pinned({VARNHOLT_VIEWER_PROGRAM}), environment,
                                                                (folder_ / "output.txt").string());
        const auto deadline = Clock::now() + 60s;
        while ((window_ = find_window_id("^Varnholt$")) == None) {
            if (Clock::now() > deadline || !child_->running()) return "the viewer's window never came: " + child_->output();
            std::this_thread::sleep_for(100ms);
        }
        // The home page drawn: the header badge's blue.
        WindowWatch watch(display().name());
        watch.watch(window_);
        for (;;) {
            auto shot = watch.shot();
            if (shot && shot->at(16, 30) == (Pixel{37, 99, 235})) break;
            if (Clock::now() > deadline || !child_->running()) return "the home window never showed";
            std::this_thread::sleep_for(200ms);
        }
        std::this_thread::sleep_for(500ms);  // the first frames lay the page out
        const std::string id = std::to_string(window_);
        xdotool({"windowfocus", "--sync", id});
        static const ImVec2 id_field = home_widget_centre("remote-id"), code_field = home_widget_centre("code");
        for (auto [field, text] : {std::pair{id_field, "123456789"}, std::pair{code_field, "123456"}}) {
            xdotool({"mousemove", "--window", id, std::to_string(int(field.x)), std::to_string(int(field.y))});
            xdotool({"click", "1"});
            std::this_thread::sleep_for(500ms);
            xdotool({"type", "--delay", "40", text});
        }
        xdotool({"key", "Return"});
        if (!host_->wait_until([](const fake_host::Record& r) { return r.session_started; }, 30s)) {
            return "the session never started: " + child_->output();
        }
        if (size_.maximised) {
            xdotool({"windowsize", id, std::to_string(size_.width), std::to_string(size_.height)});
            xdotool({"windowmove", id, "0", "0"});
        }
        std::this_thread::sleep_for(1s);
        return {};
    }
    pid_t pid() const override { return child_ ? child_->pid() : -1; }
    std::string output() const override { return child_ ? child_->output() : std::string(); }
    Window window() override { return window_; }
    bool send(const h264_stream::Unit& unit, const Stream& stream) override {
        return host_->send(protocol::Message::Video{stream.width, stream.height, unit.keyframe,
                                                    protocol::Bytes(unit.data.begin(), unit.data.end())});
    }
    void stop() override {
        if (child_) child_->stop(10s);
        child_.reset();
        host_.reset();
    }

private:
    WindowSize size_;
    RendererChoice renderer_;
    testing_support::TempFolder folder_;
    std::unique_ptr<fake_host::Host> host_;
    std::unique_ptr<testing_support::RunningChild> child_;
    Window window_ = None;
};

// ffplay reading the raw stream from a TCP connection it makes to this process.
class Ffplay final : public Shower {
public:
    explicit Ffplay(const WindowSize& size) : size_(size) {}
    ~Ffplay() override { stop(); }

    std::string start() override {
        const std::string program = testing_support::find_program("ffplay");
        if (program.empty()) return "ffplay is not installed";
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return "no listening socket for ffplay";
        }
        // Without probing ahead it starts at the first picture (its low-delay flags keep it from
        // showing any).
        std::vector<std::string> args = {program, "-nostats", "-hide_banner", "-loglevel", "error", "-an", "-sn",
                                         "-framedrop", "-probesize", "32", "-analyzeduration", "0",
                                         "-window_title", "ffplay-bench",
                                         "-x", std::to_string(size_.width), "-y", std::to_string(size_.height)};
        if (size_.maximised) args.insert(args.end(), {"-left", "0", "-top", "0"});
        args.insert(args.end(), {"-f", "h264", "-framerate", "{rate}", "-i",
                                 fmt::format("tcp://127.0.0.1:{}", ntohs(address.sin_port))});
        args_ = std::move(args);
        return {};
    }
    pid_t pid() const override { return child_ ? child_->pid() : -1; }
    std::string output() const override { return child_ ? child_->output() : std::string(); }
    Window window() override { return find_window_id("^ffplay-bench$"); }
    bool send(const h264_stream::Unit& unit, const Stream& stream) override {
        if (!child_) {
            // Started with the stream's rate, then its connection taken.
            for (auto& arg : args_) {
                if (arg == "{rate}") arg = std::to_string(stream.rate);
            }
            child_ = std::make_unique<testing_support::RunningChild>(pinned(args_), environment_for_display(),
                                                                    (folder_ / "output.txt").string());
            pollfd ready{listener_, POLLIN, 0};
            if (poll(&ready, 1, 20'000) != 1) return false;
            connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection_ < 0) return false;
        }
        // An access unit delimiter after each picture starts the next one, so that the reader
        // knows the picture is complete without waiting for the next.
        static constexpr std::uint8_t delimiter[] = {0, 0, 0, 1, 9, 0xF0};
        return write_all(unit.data.data(), unit.data.size()) && write_all(delimiter, sizeof delimiter);
    }
    void stop() override {
        if (connection_ >= 0) close(connection_);
        if (listener_ >= 0) close(listener_);
        connection_ = listener_ = -1;
        if (child_) child_->stop(10s);
        child_.reset();
    }

private:
    bool write_all(const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            const ssize_t written = ::send(connection_, data, size, MSG_NOSIGNAL);
            if (written <= 0) return false;
            data += written;
            size -= std::size_t(written);
        }
        return true;
    }

    WindowSize size_;
    testing_support::TempFolder folder_;
    std::vector<std::string> args_;
    int listener_ = -1, connection_ = -1;
    std::unique_ptr<testing_support::RunningChild> child_;
};

void BM_LiveScreen(benchmark::State& state, const Stream& stream, const WindowSize& size, const RendererChoice& renderer) {
    if (display().name().empty()) {
        state.SkipWithError("no X server (Xvfb) could be started");
        return;
    }
    for (auto _ : state) {
        std::expected<Run, std::string> ours = std::unexpected(std::string("not run")), anchor = ours;
        const double load_before = load_average();
        // The programs use the built-in server's fixed port: in a network of their own.
        std::thread inside([&] {
            if (auto skip = testing_support::enter_private_network(); !skip.empty()) {
                ours = std::unexpected(skip);
                return;
            }
            Viewer viewer(size, renderer);
            ours = measure(viewer, stream);
            viewer.stop();
            Ffplay ffplay(size);
            anchor = measure(ffplay, stream);
        });
        inside.join();
        if (!ours || !anchor) {
            state.SkipWithError((ours ? "ffplay: " + anchor.error() : "viewer: " + ours.error()).c_str());
            break;
        }
        state.SetIterationTime(double(measured_seconds()));
        state.counters["cpu_pct"] = ours->cpu_percent;
        state.counters["ffplay_cpu_pct"] = anchor->cpu_percent;
        state.counters["x_ffplay"] = ours->cpu_percent / std::max(anchor->cpu_percent, 1e-9);
        state.counters["sent"] = double(ours->sent);
        state.counters["shown"] = double(ours->shown);
        state.counters["ffplay_shown"] = double(anchor->shown);
        state.counters["latency_ms"] = ours->latency_median_ms;
        state.counters["latency_p95_ms"] = ours->latency_p95_ms;
        state.counters["ffplay_latency_ms"] = anchor->latency_median_ms;
        state.counters["load"] = (load_before + load_average()) / 2;
    }
}

const bool registered = [] {
    for (const Stream& stream : streams) {
        for (const WindowSize& size : windows) {
            for (const RendererChoice& renderer : renderers) {
                benchmark::RegisterBenchmark(fmt::format("BM_LiveScreen/{}/{}/{}", stream.name, size.name, renderer.name).c_str(),
                                             [&](benchmark::State& state) { BM_LiveScreen(state, stream, size, renderer); })
                    ->Unit(benchmark::kSecond)
                    ->UseManualTime()
                    ->Iterations(1);
            }
        }
    }
    return true;
}();

}  // namespace
