/*
 * Checks how a StatsReporter sums named counters and hands them over once its interval has passed.
 * The tests add amounts, move a fake clock and call take_due, so none of them sleeps. An early
 * take_due returns nothing and leaves the sums alone; a due one returns the elapsed seconds with
 * the counters and starts a new period.
 */
#include "stats.h"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

namespace protocol {
namespace {

using namespace std::chrono_literals;
using Counters = std::vector<std::pair<std::string_view, double>>;

// A clock the test moves by hand.
struct FakeClock {
    // Shared, so that moving the time also reaches the reporter that was handed a clock earlier.
    // Starting at 1000 s instead of zero would expose a period measured from the epoch, which
    // would be due at once.
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1000s);
    StatsReporter::Clock clock() const {
        // Captures the pointer and not the time, so each call reads the current value.
        return [now = now] { return *now; };
    }
    void advance(std::chrono::nanoseconds d) const { *now += d; }
};

TEST(StatsReporter, AddsAndGetsByName) {
    FakeClock clock;
    StatsReporter stats("video received", 10, clock.clock());
    stats.add("frames", 1);
    stats.add("frames", 1);
    stats.add("bytes", 1500.5);
    EXPECT_EQ(stats.get("frames"), 2.0);
    EXPECT_EQ(stats.get("bytes"), 1500.5);
    // A name never added reads as zero, not as an error.
    EXPECT_EQ(stats.get("keyframes"), 0.0);
    // Only the same bytes match: a prefix or a longer name is another counter.
    EXPECT_EQ(stats.get("frame"), 0.0);
    EXPECT_EQ(stats.get("framesx"), 0.0);
    EXPECT_EQ(stats.name(), "video received");
}

TEST(StatsReporter, DueOnlyOnceTheWholeIntervalHasPassed) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        bool due;
    };
    // The limit is inclusive: one nanosecond short of 10 s gives nothing, exactly 10 s gives a
    // report.
    const Case cases[] = {
        {0s, false},
        {9s, false},
        {10s - 1ns, false},
        {10s, true},
        {10s + 1ns, true},
        {25s, true},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        StatsReporter stats("input sent", 10, clock.clock());
        stats.add("keys", 3);
        clock.advance(c.elapsed);
        auto report = stats.take_due();
        ASSERT_EQ(report.has_value(), c.due) << c.elapsed.count();
        if (c.due) {
            // The report carries the time that really passed, not the nominal interval: after 25 s
            // it says 25, so rates computed from it stay right when the caller polls late.
            EXPECT_DOUBLE_EQ(report->seconds, std::chrono::duration<double>(c.elapsed).count());
            EXPECT_EQ(report->counters, (Counters{{"keys", 3}}));
            EXPECT_EQ(stats.get("keys"), 0.0);
        } else {
            // Nothing changes while the period runs.
            EXPECT_EQ(stats.get("keys"), 3.0);
        }
    }
}

TEST(StatsReporter, ReportKeepsOrderOfFirstUseAndStartsANewPeriod) {
    FakeClock clock;
    StatsReporter stats("video received", 10, clock.clock());
    stats.add("frames", 1);
    stats.add("bytes", 100);
    stats.add("frames", 1);
    stats.add("keyframes", 1);
    clock.advance(10s);
    auto report = stats.take_due();
    ASSERT_TRUE(report);
    // "frames" stays first although it was added to again after "bytes"; the second add raises its
    // sum to 2 without moving it.
    EXPECT_EQ(report->counters, (Counters{{"frames", 2}, {"bytes", 100}, {"keyframes", 1}}));
    for (std::string_view name : {"frames", "bytes", "keyframes"}) EXPECT_EQ(stats.get(name), 0.0) << name;

    // The new period began at the report: a counter first added now heads the next report.
    stats.add("decode_errors", 1);
    stats.add("frames", 1);
    clock.advance(9s);
    EXPECT_FALSE(stats.take_due());
    // Completes 9 + 1 = 10 s, which also shows that the refused call at 9 s didn't restart the
    // period.
    clock.advance(1s);
    report = stats.take_due();
    ASSERT_TRUE(report);
    // "frames" led the previous report but comes second here, and "bytes" is absent, so a report
    // drops the names along with their sums.
    EXPECT_EQ(report->counters, (Counters{{"decode_errors", 1}, {"frames", 1}}));
}

TEST(StatsReporter, EmptyPeriodGivesNoCountersButStillRestarts) {
    FakeClock clock;
    StatsReporter stats("input sent", 10, clock.clock());
    clock.advance(12s);
    auto report = stats.take_due();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->counters.empty());
    EXPECT_DOUBLE_EQ(report->seconds, 12.0);
    // The period restarted at 12 s, so 5 s later nothing is due.
    clock.advance(5s);
    // Counted from construction, 17 s would be past the limit, so an empty report must have moved
    // the start too.
    EXPECT_FALSE(stats.take_due());
}

}  // namespace
}  // namespace protocol
