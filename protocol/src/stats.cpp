/*
 * Adds up values by counter name in a list that is searched from the front, and hands the whole
 * list over once the interval has passed. No timer runs: a period ends only when take_due is
 * called late enough, so totals keep growing until then.
 */
#include "stats.h"

namespace protocol {

namespace {

// Names are compared by length first, then byte for byte.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && a == b;
}

}  // namespace

StatsReporter::Clock StatsReporter::default_clock() {
    return [] { return std::chrono::steady_clock::now(); };
}

// last_ is set by calling clock_, so clock_ must stay declared before it: members are initialised
// in the order of their declaration.
StatsReporter::StatsReporter(std::string_view name, int interval_seconds, Clock clock)
    : name_(name), interval_(interval_seconds), clock_(clock ? std::move(clock) : default_clock()), last_(clock_()) {}

void StatsReporter::add(std::string_view counter, double value) {
    for (auto& [name, total] : counters_) {
        if (same_name(name, counter)) {
            total += value;
            return;
        }
    }
    counters_.emplace_back(counter, value);
}

double StatsReporter::get(std::string_view counter) const {
    for (const auto& [name, total] : counters_) {
        if (same_name(name, counter)) return total;
    }
    return 0.0;
}

std::optional<StatsReport> StatsReporter::take_due() {
    const auto now = clock_();
    const auto elapsed = now - last_;
    if (elapsed < interval_) return std::nullopt;
    StatsReport report;
    report.seconds = std::chrono::duration<double>(elapsed).count();
    report.counters = std::exchange(counters_, {});
    // The new period starts at this call, not at the planned end: with an interval of 10, a call
    // after 12.5 seconds reports 12.5 and counts from there.
    last_ = now;
    return report;
}

}  // namespace protocol
