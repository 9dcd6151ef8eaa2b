// What the benchmarks that watch a program show pictures share: a private X server (Xvfb), the
// programs measured pinned to the same cores (VARNHOLT_BENCH_CORES, default 5-7; the benchmark
// and the X server stay off them; VARNHOLT_BENCH_NICE gives all of them that niceness), numbered
// streams (testing/numbered_stream), and one measured run: the program's CPU over the measured
// seconds (VARNHOLT_BENCH_SECONDS, default 15) and the numbers read off its window after each of
// its damage events, with the time each was first seen.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_host.h"
#include "h264_stream.h"
#include "screenshot.h"
#include "temp_folder.h"

namespace screen_runs {

using Clock = std::chrono::steady_clock;
using WindowId = unsigned long;  // an X window, 0 for none

struct Stream {
    const char* name;
    std::uint32_t width, height, rate;
    // Numbered pictures over a moving, detailed scene, as hard to decode as a busy desktop; else
    // over the plain test picture (colour bars and a small moving square).
    bool busy = false;
};

struct WindowSize {
    const char* name;
    int width, height;
    bool maximised;  // the window is made as large as the screen (1920 × 1080)
};

int measured_seconds();
// The most the stream may run before the measured seconds while its picture is looked for.
inline constexpr int lead_seconds = 20;

// The benchmark's X server, 1920 × 1080.
const testing_support::VirtualDisplay& display();
double load_average();
// Processor seconds used so far by every thread of `pid`.
double cpu_seconds(pid_t pid);

// `args` run on the pinned cores.
std::vector<std::string> pinned(std::vector<std::string> args);
// A program's environment on the benchmark's display, without sound.
testing_support::ChildEnvironment environment_for_display();
WindowId find_window_id(const std::string& title);
std::optional<testing_support::Picture> window_shot(WindowId window);
testing_support::ChildResult xdotool(std::vector<std::string> args);
// Moves the pointer onto the window's point and clicks it.
void click(WindowId window, int x, int y);

// The numbered stream, coded once per stream: enough pictures for the lead and measured seconds.
const std::vector<h264_stream::Unit>& units(const Stream& stream);

// What one measured run found.
struct Run {
    double cpu_percent = 0;       // of one core
    std::size_t sent = 0;         // pictures due in the measured seconds
    std::size_t shown = 0;        // of them, those seen in the window
    double latency_median_ms = 0, latency_p95_ms = 0;  // send to screen, for a program given the stream
    // The last picture shown against the decoded one scaled by a reference bilinear filter to its
    // size on screen, for a program given the stream (absent when it couldn't be read).
    std::optional<double> psnr_db;
    std::string output;           // what the program wrote
};

// A program showing the stream: started, given each unit at its time (or playing it by itself),
// stopped.
class Shower {
public:
    virtual ~Shower() = default;
    // Starts the program with its window at the case's size; an error text when it can't.
    virtual std::string start() = 0;
    virtual pid_t pid() const = 0;
    // The program's window, once it has one (0 before).
    virtual WindowId window() = 0;
    // Hands the program one unit; false when it can take no more.
    virtual bool send(const h264_stream::Unit& unit, const Stream& stream) = 0;
    // False for a program that plays the stream by itself at its rate (nothing is sent to it).
    virtual bool given_the_stream() const { return true; }
    virtual void stop() = 0;
    virtual std::string output() const = 0;
};

// The H.264 decoder alone on the stream, in a thread on the pinned cores, each unit decoded when
// it falls due: its CPU over the measured seconds, in % of one core.
std::expected<double, std::string> decoder_alone(const Stream& stream);

// Runs the stream through `shower`: finds its picture in the window, then measures for
// measured_seconds() from a second after that.
std::expected<Run, std::string> measure(Shower& shower, const Stream& stream);

// The viewer program on its home page, in folders of its own, with the renderer VARNHOLT_RENDERER
// `renderer` (and `extra` in its environment); the benchmarks take it on from there.
class Viewer : public Shower {
public:
    Viewer(WindowSize size, std::string renderer) : size_(size), renderer_(std::move(renderer)) {}
    ~Viewer() override { stop(); }
    pid_t pid() const override { return child_ ? child_->pid() : -1; }
    std::string output() const override { return child_ ? child_->output() : std::string(); }
    WindowId window() override { return window_; }
    void stop() override;

protected:
    std::string start_home(const testing_support::ChildEnvironment& extra = {});
    // Gives the window the case's size.
    void size_window();
    const std::filesystem::path& home() const { return folder_.path(); }

private:
    WindowSize size_;
    std::string renderer_;
    testing_support::TempFolder folder_;
    std::unique_ptr<testing_support::RunningChild> child_;
    WindowId window_ = 0;
};

// The viewer in a session with a fake host on the built-in server's port (the calling thread's
// network must be a private one), connected from the home window's form as a user does; the
// units are the host's Video messages.
class SessionViewer final : public Viewer {
public:
    using Viewer::Viewer;
    ~SessionViewer() override { stop(); }
    std::string start() override;
    bool send(const h264_stream::Unit& unit, const Stream& stream) override;
    void stop() override;

private:
    std::unique_ptr<fake_host::Host> host_;
};

}  // namespace screen_runs
