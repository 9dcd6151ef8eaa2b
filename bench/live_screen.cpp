// The live remote screen's cost beside a video player's: the real program in a session with a fake
// host (in this process) that sends a numbered H.264 stream at its picture rate, and ffplay playing
// the same stream from a local TCP connection, each in a window of the same size on a private X
// server (Xvfb), on the software adapter, both pinned to the same cores (see support/screen_runs.h).
// For each stream, window size and renderer:
// - CPU: the program's processor time (all its threads) over the measured seconds, in % of one core;
// - frames shown of those sent: the numbers read off the window after each of its damage events;
// - latency: from the host's send of a picture to the first reading of the window that shows it
//   (median and 95th percentile);
// - quality: the last picture shown, once the stream stops, against the decoded picture scaled to its
//   size on screen by a reference bilinear filter, as PSNR in dB (`psnr_db`; ffplay's beside it);
// - the H.264 decoder alone on the same stream and cores, each unit decoded when due: its CPU,
//   and the program's over it (`x_decoder`).
// The busy stream carries its numbers over a moving, detailed scene, as costly to decode as a busy
// desktop; the others over colour bars. VARNHOLT_BENCH_VIEWER runs another build's program (the
// figures before a change, in the same run).
// Not run by ctest: a run takes several minutes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "net_namespace.h"
#include "support/screen_runs.h"

namespace {

using namespace std::chrono_literals;
using namespace screen_runs;

constexpr Stream streams[] = {{"360p15", 640, 360, 15},
                              {"720p30", 1280, 720, 30},
                              {"1080p30", 1920, 1080, 30},
                              {"1080p30-busy", 1920, 1080, 30, true}};
constexpr WindowSize windows[] = {{"1120x720", 1120, 720, false}, {"maximised", 1920, 1080, true}};

struct RendererChoice {
    const char* name;
    const char* variable;  // VARNHOLT_RENDERER
};
constexpr RendererChoice renderers[] = {{"vulkan", "software"}, {"opengl", "opengl"}};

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
    WindowId window() override { return find_window_id("^ffplay-bench$"); }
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
            SessionViewer viewer(size, renderer.variable);
            ours = measure(viewer, stream);
            viewer.stop();
            Ffplay ffplay(size);
            anchor = measure(ffplay, stream);
        });
        inside.join();
        const auto decoder = decoder_alone(stream);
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
        if (ours->psnr_db) state.counters["psnr_db"] = *ours->psnr_db;
        if (anchor->psnr_db) state.counters["ffplay_psnr_db"] = *anchor->psnr_db;
        if (decoder) {
            state.counters["decoder_cpu_pct"] = *decoder;
            state.counters["x_decoder"] = ours->cpu_percent / std::max(*decoder, 1e-9);
        }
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
