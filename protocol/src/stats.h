// Named running totals of one activity, reported once per interval.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace protocol {

// What a period gave when its interval had passed.
struct StatsReport {
    double seconds = 0;  // length of the period that ended (whole seconds plus the fraction)
    // The totals of the period in order of first use; empty when nothing was counted.
    std::vector<std::pair<std::string_view, double>> counters;
};

class StatsReporter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `name` and every counter name must be texts that live as long as the program.
    StatsReporter(std::string_view name, int interval_seconds, Clock clock = default_clock());

    // Adds `value` to the counter, appending the counter when this period hasn't seen it.
    void add(std::string_view counter, double value);
    // The counter's total in this period, 0 when unused.
    double get(std::string_view counter) const;

    // When at least the interval has passed since the period began: the period's report, the
    // counters emptied and a new period begun now (also when nothing was counted). Otherwise
    // absent, with no effect.
    std::optional<StatsReport> take_due();

    std::string_view name() const { return name_; }
    std::chrono::seconds interval() const { return interval_; }
    static Clock default_clock();

private:
    std::string_view name_;
    std::chrono::seconds interval_;
    Clock clock_;
    std::chrono::steady_clock::time_point last_;
    std::vector<std::pair<std::string_view, double>> counters_;
};

}  // namespace protocol
