#include "messages/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "applog.h"
#include "threads.h"

namespace messages {

void PrintTo(const MessageEntry& e, std::ostream* out) {
    *out << "{" << e.time << " " << e.kind << " " << testing::PrintToString(e.text) << "}";
}

namespace {

MessageEntry numbered(int i) { return {"00:00:00", "INFO", std::to_string(i)}; }

TEST(Messages, KeepsAtMostAThousandAndCountsWhatWasntSeen) {
    Log log;
    EXPECT_TRUE(log.snapshot().empty());
    EXPECT_EQ(log.unseen_count(), 0u);
    for (int i = 0; i < 1000; ++i) log.push(numbered(i));
    auto entries = log.snapshot();
    ASSERT_EQ(entries.size(), 1000u);
    EXPECT_EQ(entries.front(), numbered(0));
    EXPECT_EQ(entries.back(), numbered(999));
    EXPECT_EQ(log.unseen_count(), 1000u);

    log.push(numbered(1000));
    entries = log.snapshot();
    ASSERT_EQ(entries.size(), 1000u);
    EXPECT_EQ(entries.front(), numbered(1));
    EXPECT_EQ(entries.back(), numbered(1000));
    EXPECT_EQ(log.unseen_count(), 1001u);

    log.mark_seen();
    EXPECT_EQ(log.unseen_count(), 0u);
    log.push(numbered(1001));
    log.push(numbered(1002));
    EXPECT_EQ(log.unseen_count(), 2u);

    // Clear empties the list but leaves the count.
    log.clear();
    EXPECT_TRUE(log.snapshot().empty());
    EXPECT_EQ(log.unseen_count(), 2u);
}

TEST(Messages, LocalTimeShiftsThreeNumbersAndLeavesAnythingElse) {
    struct Case {
        std::string_view text;
        std::int64_t offset;
        std::string_view shown;
    };
    const Case cases[] = {
        {"12:34:56", 0, "12:34:56"},
        {"23:30:00", 3600, "00:30:00"},
        {"00:10:00", -3600, "23:10:00"},
        {"00:00:00", -1, "23:59:59"},
        {"12:00:00", 19800, "17:30:00"},  // UTC+5:30
        {"12:00:00", -86400 * 3, "12:00:00"},
        {"1:2:3:x", 0, "01:02:03"},
        {"+1:-2:3", 0, "00:58:03"},
        {"12:ab:30", 0, "12:ab:30"},
        {"1:2:3:4", 0, "1:2:3:4"},
        {"", 3600, ""},
        {"12:30", 3600, "12:30"},
        {"1 :2:3", 0, "1 :2:3"},
        {"+:-:1:2:3", 0, "01:02:03"},
        {"99:99:99", 0, "04:40:39"},
        {"9223372036854775807:9223372036854775807:9223372036854775807", 9223372036854775807, "08:07:14"},
        {"99999999999999999999:1:2:3", 0, "01:02:03"},  // too big to be a number: skipped
    };
    for (const Case& c : cases) EXPECT_EQ(local_time(c.text, c.offset), c.shown) << c.text << " " << c.offset;
}

TEST(Messages, CopyAllWritesOneLinePerEntry) {
    std::string out;
    copy_all_text({}, out);
    EXPECT_EQ(out, "");

    const std::vector<MessageEntry> entries = {
        {"09:00:01", "INFO", "connected to 123456789"},
        {"09:00:02", "WARN", "two\nlines"},
        {"09:00:03", "CRASH", ""},
    };
    out = "kept ";
    copy_all_text(entries, out);
    EXPECT_EQ(out, "kept 09:00:01 INFO connected to 123456789\n09:00:02 WARN two\nlines\n09:00:03 CRASH \n");
}

TEST(Messages, TextColourByKind) {
    EXPECT_EQ(text_colour("CRASH"), (Rgb{210, 50, 50}));
    EXPECT_EQ(text_colour("WARN"), (Rgb{210, 130, 30}));
    EXPECT_EQ(text_colour("INFO"), std::nullopt);
    EXPECT_EQ(text_colour("warn"), std::nullopt);
}

// 2024-01-02 23:30:05.250 UTC.
std::chrono::system_clock::time_point fixed_time() {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1704238205250));
}

// A log of its own whose standard error goes nowhere.
struct QuietLog {
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    applog::Log log{applog::Log::Options{null_fd, &fixed_time}};
    ~QuietLog() { ::close(null_fd); }
};

TEST(Messages, TheSinkTakesEveryLineButDebugInLocalTime) {
    QuietLog quiet;
    Log messages;
    ASSERT_TRUE(quiet.log.set_sink(LogSink{3600, &messages}));
    quiet.log.write_line(applog::level_info, "connected to 123456789");
    quiet.log.write_line(applog::level_debug, "stats");
    quiet.log.write_line(applog::level_warn, "couldn't save");
    quiet.log.write_line(applog::level_crash, "CRASH in thread 'main': boom\n   0: backtrace");
    EXPECT_EQ(messages.snapshot(), (std::vector<MessageEntry>{
                                       {"00:30:05", "INFO", "connected to 123456789"},
                                       {"00:30:05", "WARN", "couldn't save"},
                                       {"00:30:05", "CRASH", "CRASH in thread 'main': boom\n   0: backtrace"},
                                   }));
    EXPECT_EQ(messages.unseen_count(), 3u);
}

// Asks the messages log it belongs to for its count at each repaint request: that takes the
// messages lock, so it would hang if the request were made while the lock is held, and it shows
// whether the new line is already in the list when the repaint is asked for.
class CheckingContext final : public gui::Context {
public:
    explicit CheckingContext(Log* log) : log_(log) {}
    void request_repaint() override {
        const std::uint64_t count = log_->unseen_count();
        std::uint64_t seen = highest.load();
        while (count > seen && !highest.compare_exchange_weak(seen, count)) {
        }
        ++repaints;
    }
    void request_repaint_after(std::chrono::milliseconds) override { request_repaint(); }
    std::atomic<std::uint64_t> highest{0};
    std::atomic<long> repaints{0};

private:
    Log* log_;
};

TEST(Messages, LinesFromManyThreadsArriveWholeInTheirOrderWithoutDeadlock) {
    QuietLog quiet;
    Log messages;
    auto context = std::make_shared<CheckingContext>(&messages);
    messages.set_context(context);
    ASSERT_TRUE(quiet.log.set_sink(LogSink{0, &messages}));

    constexpr int threads = 8;
    constexpr int lines = 100;
    std::atomic<bool> writing{true};
    // The UI thread's side: the view's operations while lines keep arriving.
    std::thread viewer = protocol::spawn("", [&] {
        while (writing.load()) {
            (void)messages.snapshot();
            (void)messages.unseen_count();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.push_back(protocol::spawn("", [&, t] {
            for (int i = 0; i < lines; ++i) quiet.log.write_line(applog::level_info, fmt::format("thread {} line {}", t, i));
        }));
    }
    for (std::thread& w : writers) w.join();
    writing = false;
    viewer.join();

    const auto entries = messages.snapshot();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(threads * lines));
    EXPECT_EQ(messages.unseen_count(), static_cast<std::uint64_t>(threads * lines));
    std::vector<int> next(threads, 0);
    for (const MessageEntry& e : entries) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(e.text.c_str(), "thread %d line %d", &t, &i), 2) << e.text;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        EXPECT_EQ(i, next[t]++) << "thread " << t;
        EXPECT_EQ(e.text, fmt::format("thread {} line {}", t, i));
        EXPECT_EQ(e.kind, "INFO");
        EXPECT_EQ(e.time, "23:30:05");
    }
    EXPECT_EQ(context->repaints.load(), threads * lines);
    // The last repaint request saw every line already in the list.
    EXPECT_EQ(context->highest.load(), static_cast<std::uint64_t>(threads * lines));
}

TEST(Messages, TheViewCanRunWhileAThreadHoldsTheLogLock) {
    // The view's operations take only the messages lock, never the log's: they go on while a
    // line is being written elsewhere.
    QuietLog quiet;
    Log messages;
    ASSERT_TRUE(quiet.log.set_sink(LogSink{0, &messages}));
    std::lock_guard hold(quiet.log.lock());
    messages.push(numbered(1));
    EXPECT_EQ(messages.snapshot().size(), 1u);
    messages.clear();
    messages.mark_seen();
    EXPECT_EQ(messages.unseen_count(), 0u);
}

// init's effects last as long as the process (the log keeps its first sink, the messages log its
// first context), so a test that ran before in the same process would decide what this one sees.
// The checks therefore run in a process of their own: a fresh run of this test program (the
// "threadsafe" death-test style), which ends with exit code 0 when every check holds.
[[noreturn]] void check_init_in_a_fresh_process() {
    int failures = 0;
    auto check = [&](bool holds, const char* what) {
        if (!holds) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failures;
        }
    };
    auto context = std::make_shared<gui::CountingContext>();
    init(context);
    init(std::make_shared<gui::CountingContext>());  // the first context stays
    clear();
    mark_seen();
    const long repaints_before = context->repaints.load();

    applog::info("messages test line {}", 1);
    applog::debug("messages test debug line");
    applog::warn("messages test warning");

    const auto entries = snapshot();
    check(entries.size() == 2, "two entries: DEBUG lines don't reach the messages log");
    if (entries.size() == 2) {
        check(entries[0].kind == "INFO" && entries[0].text == "messages test line 1", "the INFO line");
        check(entries[1].kind == "WARN" && entries[1].text == "messages test warning", "the WARN line");
        check(entries[0].time.size() == 8, "a time of day HH:MM:SS");
    }
    check(unseen_count() == 2, "both entries unseen");
    check(context->repaints.load() - repaints_before == 2, "one repaint of the first context per line");

    push("10:00:00", "INFO", "direct", 60);
    check(snapshot().back() == (MessageEntry{"10:01:00", "INFO", "direct"}), "push converts the time");
    mark_seen();
    check(unseen_count() == 0, "mark_seen");
    std::fflush(stderr);
    std::_Exit(failures == 0 ? 0 : 1);
}

TEST(Messages, InitConnectsTheProgramsLogAndTheRepaintContext) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_init_in_a_fresh_process(), ::testing::ExitedWithCode(0), "");
}

TEST(Messages, AnEntryKeepsABoundedText) {
    // A line of any length becomes an entry of at most max_entry_chars characters and "…".
    Log log;
    log.push_line("00:00:00", "INFO", std::string(5'000'000, 'x'), 0);
    log.push_line("00:00:00", "INFO", std::string(max_entry_chars, 'y'), 0);
    const auto entries = log.snapshot();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, std::string(max_entry_chars, 'x') + "\u2026");
    EXPECT_EQ(entries[1].text, std::string(max_entry_chars, 'y'));
}

}  // namespace
}  // namespace messages
