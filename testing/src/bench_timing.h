// Timing of a benchmark's rounds for the ratio to an anchor measured in the same run: the mean
// wall-clock and thread CPU seconds per iteration. On a machine that others load too, the CPU
// time leaves out the time the thread waited for a processor.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace testing_support {

struct RoundTimes {
    double wall = 0;  // seconds
    double cpu = 0;
};

inline double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs `body` once per iteration of the benchmark's state; the times are per iteration.
template <class State, class Body>
RoundTimes run_timed(State& state, Body body) {
    const auto wall = std::chrono::steady_clock::now();
    const double cpu = thread_cpu_seconds();
    for (auto _ : state) body();
    const double iterations = static_cast<double>(state.iterations());
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - wall;
    return {elapsed.count() / iterations, (thread_cpu_seconds() - cpu) / iterations};
}

// Times the calls it is given, one at a time, and adds them up.
class Stopwatch {
public:
    template <class Body>
    void time(Body body) {
        const auto wall = std::chrono::steady_clock::now();
        const double cpu = thread_cpu_seconds();
        body();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - wall;
        last_ = {elapsed.count(), thread_cpu_seconds() - cpu};
        total_.wall += last_.wall;
        total_.cpu += last_.cpu;
    }
    const RoundTimes& last() const { return last_; }    // of the last call
    const RoundTimes& total() const { return total_; }  // of all calls

private:
    RoundTimes last_;
    RoundTimes total_;
};

// Sets `name` (wall-clock time over the anchor's, "x_anchor" by default) and `name` + "_cpu" (CPU
// time over the anchor's) once the anchor has run.
template <class State>
void report_ratio(State& state, const RoundTimes& measured, const RoundTimes& anchor, const std::string& name = "x_anchor") {
    if (anchor.wall <= 0 || anchor.cpu <= 0) return;
    state.counters[name] = measured.wall / anchor.wall;
    state.counters[name + "_cpu"] = measured.cpu / anchor.cpu;
}

}  // namespace testing_support
