#include "support/screen_runs.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "home_widgets.h"
#include "numbered_stream.h"
#include "picture_quality.h"
#include "session/video.h"

// Last: Xlib's macros (None, Bool, Status) would clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#ifndef VARNHOLT_VIEWER_PROGRAM
#error "the build names the viewer program"
#endif

namespace screen_runs {

namespace {

using namespace std::chrono_literals;
using testing_support::Picture;
using testing_support::Pixel;

std::string pinned_cores() {
    const char* set = std::getenv("VARNHOLT_BENCH_CORES");
    return set && *set ? set : "5-7";
}

// The program measured: this build's, or another build's (VARNHOLT_BENCH_VIEWER), for figures
// before a change in the same run as after it.
std::string viewer_program() {
    const char* other = std::getenv("VARNHOLT_BENCH_VIEWER");
    return other && *other ? other : VARNHOLT_VIEWER_PROGRAM;
}

// The pinned cores as a set.
cpu_set_t pinned_set() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const std::string cores = pinned_cores();
    const auto dash = cores.find('-');
    const int first = std::atoi(cores.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(cores.c_str() + dash + 1);
    for (int core = first; core <= last; ++core) CPU_SET(core, &set);
    return set;
}

// Keeps this process (and what it starts without taskset, the X server) off the measured cores.
void keep_off_pinned_cores() {
    cpu_set_t all;
    CPU_ZERO(&all);
    if (sched_getaffinity(0, sizeof all, &all) != 0) return;
    // "a-b" or a single core.
    const cpu_set_t pinned = pinned_set();
    cpu_set_t rest = all;
    for (int core = 0; core < CPU_SETSIZE; ++core) {
        if (CPU_ISSET(core, &pinned)) CPU_CLR(core, &rest);
    }
    if (CPU_COUNT(&rest) > 0) sched_setaffinity(0, sizeof rest, &rest);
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
    WindowWatch(const WindowWatch&) = delete;
    WindowWatch& operator=(const WindowWatch&) = delete;

    void watch(Window window) {
        window_ = window;
        if (damage_ok_) XDamageCreate(x_, window, XDamageReportNonEmpty);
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
                if (event.type == damage_event_ + XDamageNotify) {
                    seen = true;
                    XDamageSubtract(x_, reinterpret_cast<XDamageNotifyEvent&>(event).damage, None, None);
                }
            }
            if (seen) return true;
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
        if (!x_ || !XGetWindowAttributes(x_, window_, &attributes)) return std::nullopt;
        return pixels(0, 0, attributes.width, attributes.height);
    }

private:
    Display* x_ = nullptr;
    bool damage_ok_ = false;
    int damage_event_ = 0;
    Window window_ = None;
};

// The PSNR in dB of the picture the window holds once the stream has stopped against the decoded
// picture of the number it shows, scaled by the reference bilinear filter to its size there; absent
// when no number can be read. The picture's width is the strip's run of green; its height, from the
// aspect, may be a pixel off the one the program rounded to: the best of the three is taken.
std::optional<double> shown_quality(WindowWatch& watch, const Stream& stream, const std::vector<h264_stream::Unit>& coded) {
    const auto shot = watch.shot();
    if (!shot) return std::nullopt;
    const auto placed = numbered_stream::find(*shot, stream.width, stream.height);
    if (!placed) return std::nullopt;
    const int row = numbered_stream::cell_row(*placed, stream.width, stream.height);
    const auto number = numbered_stream::read([&](int x) { return shot->at(x, row); }, *placed, stream.width);
    if (!number || *number >= coded.size()) return std::nullopt;
    auto decoder = session::VideoDecoder::create();
    if (!decoder) return std::nullopt;
    std::optional<session::I420View> decoded;
    for (std::uint32_t n = 0; n <= *number; ++n) {
        auto picture = decoder->decode(coded[n].data);
        if (!picture) return std::nullopt;
        decoded = *picture;
    }
    if (!decoded || decoded->width != stream.width || decoded->height != stream.height) return std::nullopt;
    std::optional<double> best;
    for (int height : {placed->height - 1, placed->height, placed->height + 1}) {
        if (height < 1 || placed->top + height > shot->height || placed->left + placed->width > shot->width) continue;
        const auto wanted = picture_quality::bilinear(*decoded, std::uint32_t(placed->width), std::uint32_t(height));
        const double psnr = picture_quality::psnr(
            [&](std::size_t i) {
                const std::size_t pixel = i / 3;
                const int x = placed->left + int(pixel % std::size_t(placed->width));
                const int y = placed->top + int(pixel / std::size_t(placed->width));
                return double(std::uint8_t(shot->pixels[(std::size_t(y) * std::size_t(shot->width) + std::size_t(x)) * 3 + i % 3]));
            },
            wanted);
        best = std::max(best.value_or(0.0), psnr);
    }
    return best;
}

}  // namespace

int measured_seconds() {
    const char* set = std::getenv("VARNHOLT_BENCH_SECONDS");
    return set ? std::max(2, std::atoi(set)) : 15;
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

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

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

WindowId find_window_id(const std::string& title) {
    const std::string id = testing_support::find_window(display().name(), title);
    return id.empty() ? 0 : WindowId(std::stoul(id));
}

std::optional<Picture> window_shot(WindowId window) {
    WindowWatch watch(display().name());
    watch.watch(window);
    return watch.shot();
}

testing_support::ChildResult xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), testing_support::find_program("xdotool"));
    return testing_support::run_child(args, testing_support::on_display(display().name()), 20s);
}

void click(WindowId window, int x, int y) {
    xdotool({"mousemove", "--window", std::to_string(window), std::to_string(x), std::to_string(y)});
    xdotool({"click", "1"});
}

const std::vector<h264_stream::Unit>& units(const Stream& stream) {
    static std::map<std::string, std::vector<h264_stream::Unit>> made;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto& found = made[stream.name];
    if (found.empty()) {
        h264_stream::EncoderOptions options;
        options.frame_rate = float(stream.rate);
        const auto count = std::uint32_t(stream.rate) * std::uint32_t(measured_seconds() + lead_seconds + 2);
        auto coded = numbered_stream::encode(stream.width, stream.height, count, options, stream.busy);
        if (coded) found = std::move(*coded);
    }
    return found;
}

std::expected<double, std::string> decoder_alone(const Stream& stream) {
    const auto& coded = units(stream);
    if (coded.empty()) return std::unexpected(std::string("the stream couldn't be coded"));
    std::expected<double, std::string> result = std::unexpected(std::string("not run"));
    std::thread decoding([&] {
        const cpu_set_t pinned = pinned_set();
        sched_setaffinity(0, sizeof pinned, &pinned);
        auto decoder = session::VideoDecoder::create();
        if (!decoder) {
            result = std::unexpected(decoder.error());
            return;
        }
        auto thread_seconds = [] {
            timespec now{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
        };
        // A second of lead (the decoder's first pictures), then the measured seconds, each unit
        // decoded when it falls due.
        const auto period = std::chrono::nanoseconds(1'000'000'000LL / stream.rate);
        const std::size_t lead = stream.rate, measured = std::size_t(stream.rate) * std::size_t(measured_seconds());
        const auto start = Clock::now();
        double cpu_start = 0;
        for (std::size_t n = 0; n < std::min(coded.size(), lead + measured); ++n) {
            std::this_thread::sleep_until(start + period * n);
            if (n == lead) cpu_start = thread_seconds();
            if (auto picture = decoder->decode(coded[n].data); !picture) {
                result = std::unexpected("decoding failed: " + picture.error());
                return;
            }
        }
        result = (thread_seconds() - cpu_start) / double(measured_seconds()) * 100.0;
    });
    decoding.join();
    return result;
}

std::expected<Run, std::string> measure(Shower& shower, const Stream& stream) {
    const auto& coded = units(stream);
    if (coded.empty()) return std::unexpected(std::string("the stream couldn't be coded"));
    if (auto failed = shower.start(); !failed.empty()) return std::unexpected(failed + "\n" + shower.output());

    // The units are sent (or fall due in a program that plays them by itself) at the stream's rate
    // from now on; the measured ones start a second after the picture was first read.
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
    WindowId window = 0;
    while (sending) {
        if (window == 0) {
            window = shower.window();
            if (window == 0) {
                std::this_thread::sleep_for(100ms);
                if (Clock::now() > give_up) {
                    failure = "no window came";
                    break;
                }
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
            if (!placed && Clock::now() > give_up) {
                failure = "the picture never showed";
                break;
            }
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
        if (measured_from.load() == total) measured_from = std::max<std::size_t>(sent.load() + stream.rate, 1);
    }
    sending = false;
    sender.join();
    Run run;
    if (failure.empty() && window != 0 && shower.given_the_stream()) {
        // The last picture sent, once the program has had time to show it.
        std::this_thread::sleep_for(700ms);
        run.psnr_db = shown_quality(watch, stream, coded);
    }
    run.output = shower.output();
    shower.stop();
    if (!failure.empty()) return std::unexpected(failure + "\n" + run.output);
    if (measured_from.load() >= total || wall_end == Clock::time_point{}) {
        return std::unexpected(std::string("the stream ended before the measured seconds did"));
    }

    run.cpu_percent = (cpu_end - cpu_start) / std::chrono::duration<double>(wall_end - wall_start).count() * 100.0;
    run.sent = measured_to - measured_from;
    if (!shower.given_the_stream()) {
        // Pictures the program plays by itself: those first seen within the measured seconds.
        run.shown = std::size_t(std::count_if(shown_at.begin(), shown_at.end(), [&](Clock::time_point at) {
            return at >= wall_start && at < wall_end;
        }));
        return run;
    }
    std::vector<double> latencies;
    for (std::size_t n = measured_from; n < measured_to; ++n) {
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

std::string Viewer::start_home(const testing_support::ChildEnvironment& extra) {
    testing_support::ChildEnvironment environment = environment_for_display();
    environment.set["VARNHOLT_RENDERER"] = renderer_;
    environment.set["VARNHOLT_DATA_DIR"] = (folder_ / "data").string();
    environment.set["HOME"] = folder_.path().string();
    environment.set["XDG_DATA_HOME"] = (folder_ / "share").string();
    environment.set["XDG_CACHE_HOME"] = (folder_ / "cache").string();
    environment.unset.push_back("XDG_CONFIG_HOME");
    for (const auto& [name, value] : extra.set) environment.set[name] = value;
    child_ = std::make_unique<testing_support::RunningChild>(pinned({viewer_program()}), environment,
                                                            (folder_ / "output.txt").string());
    const auto deadline = Clock::now() + 60s;
    while ((window_ = find_window_id("^Varnholt$")) == 0) {
        if (Clock::now() > deadline || !child_->running()) return "the viewer's window never came";
        std::this_thread::sleep_for(100ms);
    }
    // The home page drawn: the header badge's blue.
    for (;;) {
        auto shot = window_shot(window_);
        if (shot && shot->at(16, 30) == (Pixel{37, 99, 235})) break;
        if (Clock::now() > deadline || !child_->running()) return "the home window never showed";
        std::this_thread::sleep_for(200ms);
    }
    std::this_thread::sleep_for(500ms);  // the first frames lay the page out
    xdotool({"windowfocus", "--sync", std::to_string(window_)});
    return {};
}

void Viewer::size_window() {
    if (!size_.maximised) return;
    const std::string id = std::to_string(window_);
    xdotool({"windowsize", id, std::to_string(size_.width), std::to_string(size_.height)});
    xdotool({"windowmove", id, "0", "0"});
}

void Viewer::stop() {
    if (child_) child_->stop(10s);
    child_.reset();
}

std::string SessionViewer::start() {
    fake_host::Options options;
    options.port = 21116;
    options.lifetime = std::chrono::minutes(10);
    host_ = std::make_unique<fake_host::Host>(options);
    if (auto failed = start_home(); !failed.empty()) return failed;
    static const ImVec2 id_field = testing_support::home_widget_centre("remote-id"),
                        code_field = testing_support::home_widget_centre("code");
    for (auto [field, text] : {std::pair{id_field, "123456789"}, std::pair{code_field, "123456"}}) {
        click(window(), int(field.x), int(field.y));
        std::this_thread::sleep_for(500ms);
        xdotool({"type", "--delay", "40", text});
    }
    xdotool({"key", "Return"});
    if (!host_->wait_until([](const fake_host::Record& r) { return r.session_started; }, 30s)) {
        return "the session never started";
    }
    size_window();
    std::this_thread::sleep_for(1s);
    return {};
}

bool SessionViewer::send(const h264_stream::Unit& unit, const Stream& stream) {
    return host_->send(protocol::Message::Video{stream.width, stream.height, unit.keyframe,
                                                protocol::Bytes(unit.data.begin(), unit.data.end())});
}

void SessionViewer::stop() {
    Viewer::stop();
    host_.reset();
}

}  // namespace screen_runs
