// Named running totals of one activity, reported once per interval.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace protocol {

class StatsReporter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `name` and every counter name must be texts that live as long as the program.
    StatsReporter(std::string_view name, int interval_seconds, Clock clock = default_clock());

    void add(std::string_view counter, double value);
    double get(std::string_view counter) const;

    // When the interval has passed: the counters of the period (in order of first use), the
    // period restarted and the counters emptied; otherwise nothing.
    std::optional<std::vector<std::pair<std::string_view, double>>> take_due();

    std::string_view name() const { return name_; }
    static Clock default_clock();

private:
    std::string_view name_;
    std::chrono::seconds interval_;
    Clock clock_;
    std::chrono::steady_clock::time_point last_;
    std::vector<std::pair<std::string_view, double>> counters_;
};

}  // namespace protocol
