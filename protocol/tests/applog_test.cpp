/*
 * Checks the log from its line format through file rotation, sink and crash lines to time texts,
 * number texts and thread names. Many tests build a LogFixture, whose clock stands still and whose
 * "standard error" is a file, so whole outputs can be compared byte for byte. Opening a log writes
 * two banner lines first, which is why line counts and indexes start from two. Thread names, the
 * fixed clock and the environment outlive a single test, so a test that changes a name or the
 * environment puts it back.
 */
#include "applog.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_folder.h"
#include "threads.h"

namespace {

using namespace std::chrono;
using testing_support::read_bytes;
using testing_support::TempFolder;
using testing_support::write_bytes;

// The log takes its clock as a plain function, which can't carry a value of its own, so the moment
// it returns is kept here.
system_clock::time_point fixed_now;
system_clock::time_point fixed_clock() { return fixed_now; }

system_clock::time_point at(std::int64_t unix_millis) { return system_clock::time_point(milliseconds(unix_millis)); }

// A log writing "standard error" into a file of the test folder, on the fixed clock.
struct LogFixture {
    // The order of the members matters: the path is made from the folder, the descriptor from the
    // path and the log from the descriptor.
    TempFolder folder;
    std::filesystem::path error_path = folder / "stderr.txt";
    int error_fd = ::open(error_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    applog::Log log{applog::Log::Options{error_fd, &fixed_clock}};

    LogFixture() { fixed_now = at(1709622489012); }  // 2024-03-05 07:08:09.012 UTC
    ~LogFixture() { ::close(error_fd); }
    std::string error_text() const { return read_bytes(error_path).value_or(""); }
};

// Splits at line feeds. A line feed at the very end adds no empty line, a last line without one
// still counts, and empty lines in between are kept: "a\n\nb" gives three entries.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(LogLine, ExactShapeOnStandardErrorAndInTheFile) {
    struct Case {
        std::string thread;
        std::string_view level;
        std::string message;
        std::string expected;
    };
    // Covers the padding of the level to five characters, "-" for an unnamed thread, and messages
    // written as they are: a line feed isn't escaped at this level and braces aren't taken as a
    // format.
    const Case cases[] = {
        {"main", applog::level_info, "hello", "[2024-03-05 07:08:09.012 UTC] INFO  [main] hello\n"},
        {"", applog::level_warn, "careful", "[2024-03-05 07:08:09.012 UTC] WARN  [-] careful\n"},
        {"sender", applog::level_debug, "sending stopped: x", "[2024-03-05 07:08:09.012 UTC] DEBUG [sender] sending stopped: x\n"},
        {"", applog::level_info, "", "[2024-03-05 07:08:09.012 UTC] INFO  [-] \n"},
        {"main", applog::level_info, "two\nlines", "[2024-03-05 07:08:09.012 UTC] INFO  [main] two\nlines\n"},
        {"main", applog::level_info, "{} braces stay", "[2024-03-05 07:08:09.012 UTC] INFO  [main] {} braces stay\n"},
    };
    for (const Case& c : cases) {
        LogFixture fixture;
        fixture.log.open(fixture.folder / "viewer.log");
        // Read back instead of spelled out, so this test depends only on the line that follows it;
        // BannerLines checks the banner's own text.
        std::string banner = read_bytes(fixture.folder / "viewer.log").value();
        // The name belongs to the thread, so a thread for each case leaves the test's own thread
        // unnamed.
        std::thread writer([&] {
            applog::set_thread_name(c.thread);
            fixture.log.write_line(c.level, c.message);
        });
        writer.join();
        EXPECT_EQ(read_bytes(fixture.folder / "viewer.log").value(), banner + c.expected) << c.message;
        EXPECT_EQ(fixture.error_text(), banner + c.expected) << c.message;
    }
}

TEST(LogLine, BannerLines) {
    LogFixture fixture;
    applog::set_thread_name("main");
    // Neither "sub" nor "dir" exists yet, so opening has to create them.
    fixture.log.open(fixture.folder / "sub" / "dir" / "viewer.log");
    auto lines = lines_of(read_bytes(fixture.folder / "sub" / "dir" / "viewer.log").value());
    ASSERT_EQ(lines.size(), 2u);
    // The version, protocol number and debug state are spelled out, so changing one of them in the
    // program means changing this line too.
    EXPECT_EQ(lines[0], "[2024-03-05 07:08:09.012 UTC] INFO  [main] ======== started: version 0.18.2, protocol 17, "
                        "debug logging ON ========");
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(lines[1], "[2024-03-05 07:08:09.012 UTC] INFO  [main] system: linux x86_64");
#endif
    // Other tests on this thread expect "[-]", so the name mustn't stay behind.
    applog::set_thread_name("");
}

TEST(LogLine, WithoutAFileOnlyStandardError) {
    LogFixture fixture;
    // open() hasn't been called, so there is no path and no banner, and the line stands alone.
    fixture.log.write_line(applog::level_info, "early");
    EXPECT_EQ(fixture.error_text(), "[2024-03-05 07:08:09.012 UTC] INFO  [-] early\n");
    EXPECT_FALSE(fixture.log.path());
}

TEST(LogValue, EscapedKeepsTheLineAndItsLength) {
    struct Case {
        const char* name;
        std::string value;
        std::string logged;
    };
    const Case cases[] = {
        {"plain", "Front desk \xc3\xa9", "Front desk \xc3\xa9"},
        {"line feed and carriage return", "a\nb\rc", "a\\nb\\rc"},
        {"tab", "a\tb", "a\\tb"},
        {"escape sequence", "\x1b[31mred", "\\x1b[31mred"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"C1 controls", "x\xc2\x85y\xc2\x9b", "x\\u0085y\\u009b"},
        // "\u202Egnp.exe" would show as "exe.png" in a terminal.
        {"right-to-left override", "\xe2\x80\xaegnp.exe", "\\u202egnp.exe"},
        {"embeddings, overrides and pop", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
         "\\u202a\\u202b\\u202c\\u202d"},
        {"isolates", "\xe2\x81\xa6" "a\xe2\x81\xa7" "b\xe2\x81\xa8" "c\xe2\x81\xa9", "\\u2066a\\u2067b\\u2068c\\u2069"},
        // The characters just outside the two ranges stay: U+202F, U+2065, U+206A.
        {"neighbours stay", "\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"a byte that isn't UTF-8", "bad\xff", "bad\\xff"},
        {"backslashes stay", "C:\\Users", "C:\\Users"},
        {"a forged line", "ok\n[2024-01-01 00:00:00.000 UTC] WARN  [main] forged",
         "ok\\n[2024-01-01 00:00:00.000 UTC] WARN  [main] forged"},
        {"at the limit", std::string(applog::max_value_chars, 'x'), std::string(applog::max_value_chars, 'x')},
        {"over the limit", std::string(30'000'000, 'y'), std::string(applog::max_value_chars, 'y') + "\u2026"},
    };
    for (const Case& c : cases) {
        // Names the case in a failure message, where the values themselves are full of control
        // characters or very long.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(applog::escaped(c.value), c.logged);
    }
    // In a line it stays one line of the file.
    LogFixture fixture;
    fixture.log.open(fixture.folder / "viewer.log");
    fixture.log.write_line(applog::level_info, "host notice: " + applog::escaped("one\ntwo\r\nthree"));
    const auto lines = lines_of(read_bytes(fixture.folder / "viewer.log").value_or(""));
    // Two banner lines and the notice; a line feed left in the value would raise the count.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[2].ends_with("host notice: one\\ntwo\\r\\nthree")) << lines[2];
}

TEST(LogLine, UnwritableFileStillReachesStandardErrorAndSink) {
    LogFixture fixture;
    // A plain file where a folder is needed makes opening fail for every user, which permissions
    // wouldn't do for root.
    write_bytes(fixture.folder / "not-a-folder", "x");
    std::vector<std::string> seen;
    // Set before open() so that the sink sees the banner as well: two banner lines and the warning
    // make the three counted below.
    fixture.log.set_sink([&](std::string_view, std::string_view, std::string_view message) { seen.emplace_back(message); });
    fixture.log.open(fixture.folder / "not-a-folder" / "viewer.log");
    fixture.log.write_line(applog::level_warn, "still here");
    EXPECT_EQ(lines_of(fixture.error_text()).size(), 3u);
    EXPECT_EQ(seen.back(), "still here");
    EXPECT_EQ(seen.size(), 3u);
}

TEST(LogLine, AClosedPipeAsStandardErrorIsIgnored) {
    // LogFixture isn't used here, because standard error has to be a pipe instead of a file.
    TempFolder folder;
    fixed_now = at(1709622489012);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);  // nobody reads: a write gets EPIPE and, unless handled, SIGPIPE
    {
        // The inner block ends the log before its descriptor is closed.
        applog::Log log{applog::Log::Options{ends[1], &fixed_clock}};
        log.open(folder / "viewer.log");
        log.write_line(applog::level_warn, "still logged");
        auto lines = lines_of(read_bytes(folder / "viewer.log").value());
        // The banner's two lines and the warning are all in the file, although each write to the
        // pipe failed.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[2], "[2024-03-05 07:08:09.012 UTC] WARN  [-] still logged");
        // Crash lines are tried separately, as they have a shape of their own, without a thread
        // name.
        log.write_crash_line("crash line");
        EXPECT_EQ(lines_of(read_bytes(folder / "viewer.log").value()).back(),
                  "[2024-03-05 07:08:09.012 UTC] CRASH crash line");
    }
    ::close(ends[1]);
    // No SIGPIPE is left pending or blocked behind.
    sigset_t pending, mask;
    // The SIGPIPE of a failed write goes to the writing thread, which is this one, so a leftover
    // would show up here.
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    // With a null new set the call changes nothing and just reads the current mask.
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

TEST(LogSink, GetsEveryLevelButDebugTrimmed) {
    LogFixture fixture;
    std::vector<std::tuple<std::string, std::string, std::string>> seen;
    // The first sink is accepted and stays; the second is refused with false, and its FAIL() would
    // show if it were ever called.
    EXPECT_TRUE(fixture.log.set_sink([&](std::string_view time, std::string_view level, std::string_view message) {
        seen.emplace_back(time, level, message);
    }));
    EXPECT_FALSE(fixture.log.set_sink([&](std::string_view, std::string_view, std::string_view) { FAIL(); }));
    fixture.log.write_line(applog::level_info, "one");
    fixture.log.write_line(applog::level_debug, "hidden");
    fixture.log.write_line(applog::level_warn, "two");
    fixture.log.write_line(applog::level_crash, "three");
    using Seen = std::tuple<std::string, std::string, std::string>;
    // The sink gets the time without date and milliseconds, and the level without the padding that
    // the log line has.
    const std::vector<Seen> expected = {
        {"07:08:09", "INFO", "one"}, {"07:08:09", "WARN", "two"}, {"07:08:09", "CRASH", "three"}};
    EXPECT_EQ(seen, expected);
    // The debug line is kept from the sink only; it still reaches standard error.
    EXPECT_NE(fixture.error_text().find("DEBUG [-] hidden"), std::string::npos);
}

TEST(LogSink, RunsUnderTheLogLock) {
    LogFixture fixture;
    bool was_locked = false;
    fixture.log.set_sink([&](std::string_view, std::string_view, std::string_view) {
        // The sink runs on the thread that writes, so try_lock has to fail even for the lock's
        // holder; a recursive lock would let it succeed.
        was_locked = !fixture.log.lock().try_lock();
    });
    fixture.log.write_line(applog::level_info, "x");
    EXPECT_TRUE(was_locked);
}

TEST(LogSink, ASinkThatLogsDoesNotHangTheLog) {
    LogFixture fixture;
    fixture.log.open(fixture.folder / "viewer.log");
    int calls = 0;
    fixture.log.set_sink([&](std::string_view, std::string_view, std::string_view message) {
        ++calls;
        // Logging from inside the sink would wait for a lock this thread already holds, or call
        // the sink again without end, if the log didn't treat the case specially.
        if (message == "outer") fixture.log.write_line(applog::level_warn, "inner");
    });
    fixture.log.write_line(applog::level_info, "outer");
    // Only "outer" reached the sink. The nested line goes to the file, after the outer one, but
    // isn't handed to the sink.
    EXPECT_EQ(calls, 1);
    auto lines = lines_of(read_bytes(fixture.folder / "viewer.log").value());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "[2024-03-05 07:08:09.012 UTC] INFO  [-] outer");
    EXPECT_EQ(lines[3], "[2024-03-05 07:08:09.012 UTC] WARN  [-] inner");
    // The nested write must not leave the lock held.
    EXPECT_TRUE(fixture.log.lock().try_lock());
}

TEST(LogFile, RotationAtStart) {
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    // The limit itself is still allowed: 5,000,000 bytes are appended to and one byte more moves
    // the file to old.log.
    for (Case c : {Case{5'000'000, false}, Case{5'000'001, true}, Case{0, false}}) {
        LogFixture fixture;
        const std::string old_content(c.size, 'a');
        write_bytes(fixture.folder / "viewer.log", old_content);
        // An older file is already in place, so the rotated case also shows that it gets replaced.
        write_bytes(fixture.folder / "old.log", "older");
        fixture.log.open(fixture.folder / "viewer.log");
        std::string now = read_bytes(fixture.folder / "viewer.log").value();
        std::string old = read_bytes(fixture.folder / "old.log").value();
        if (c.rotated) {
            EXPECT_EQ(old.size(), c.size);
            EXPECT_TRUE(now.starts_with("[2024-03-05 07:08:09.012 UTC] INFO  [-] ======== started"));
        } else {
            EXPECT_EQ(old, "older") << c.size;
            // Nothing but the banner was logged, so the error text has exactly the length that was
            // added to the file.
            EXPECT_EQ(now.size(), c.size + fixture.error_text().size()) << c.size;
            EXPECT_TRUE(now.starts_with(old_content));
        }
    }
}

TEST(LogFile, SecondOpenKeepsTheFirstPath) {
    LogFixture fixture;
    fixture.log.open(fixture.folder / "viewer.log");
    // One byte over the limit, so that a rotation by the second open() can be seen.
    write_bytes(fixture.folder / "other" / "second.log", std::string(5'000'001, 'b'));
    fixture.log.open(fixture.folder / "other" / "second.log");
    EXPECT_EQ(fixture.log.path(), fixture.folder / "viewer.log");
    // The banner twice: the second open() writes its own into the file that was opened first.
    EXPECT_EQ(lines_of(read_bytes(fixture.folder / "viewer.log").value()).size(), 4u);
    // The second file was still rotated, and nothing was written to it.
    EXPECT_EQ(std::filesystem::file_size(fixture.folder / "other" / "old.log"), 5'000'001u);
    // Rotation moved it away, and no new one was created in its place.
    EXPECT_FALSE(std::filesystem::exists(fixture.folder / "other" / "second.log"));
}

TEST(LogFile, LinesFromManyThreadsNeverInterleave) {
    LogFixture fixture;
    fixture.log.open(fixture.folder / "viewer.log");
    constexpr int threads = 8;
    constexpr int lines_each = 300;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because it changes with the loop. The references stay valid,
        // since the workers are joined before the function ends.
        workers.push_back(protocol::spawn(fmt::format("w{}", t), [&, t] {
            for (int i = 0; i < lines_each; ++i)
                fixture.log.write_line(applog::level_info, fmt::format("{}-{}-{}", t, i, std::string(200, 'x')));
        }));
    }
    for (auto& worker : workers) worker.join();
    auto lines = lines_of(read_bytes(fixture.folder / "viewer.log").value());
    // The banner and 8 times 300 lines, 2402 in all.
    ASSERT_EQ(lines.size(), 2u + threads * lines_each);
    std::set<std::string> seen;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        int t = -1, n = -1;
        // %*d reads the first number of the message without storing it, so two conversions are
        // counted: the number in the thread name and the line's number.
        ASSERT_EQ(std::sscanf(line.c_str(), "[2024-03-05 07:08:09.012 UTC] INFO  [w%d] %*d-%d-", &t, &n), 2) << line;
        // The whole line is rebuilt from those two numbers, so a piece of another thread's line
        // anywhere in it would show.
        EXPECT_EQ(line, fmt::format("[2024-03-05 07:08:09.012 UTC] INFO  [w{}] {}-{}-{}", t, t, n, std::string(200, 'x')));
        seen.insert(line);
    }
    // Every line is different, so a full set means that none was lost or written twice.
    EXPECT_EQ(seen.size(), std::size_t{threads * lines_each});
    // Equal bytes also mean that both outputs got the lines in the same order.
    EXPECT_EQ(read_bytes(fixture.folder / "viewer.log").value(), fixture.error_text());
}

TEST(CrashLine, ShapeAndWrittenWhileTheLockIsHeld) {
    LogFixture fixture;
    fixture.log.open(fixture.folder / "viewer.log");
    // The banner's length, cut off before the comparison below.
    std::size_t before = read_bytes(fixture.folder / "viewer.log")->size();
    std::vector<std::string> seen;
    fixture.log.set_sink([&](std::string_view, std::string_view, std::string_view message) { seen.emplace_back(message); });
    // Held by the same thread that writes the crash line, so a crash write that waited for the
    // lock would hang here.
    fixture.log.lock().lock();
    fixture.log.write_crash_line("native crash: exception 0xc0000005 (access violation) in x+0x1, thread 'main'");
    fixture.log.lock().unlock();
    fixture.log.write_crash_line("again");
    EXPECT_EQ(read_bytes(fixture.folder / "viewer.log")->substr(before),
              "[2024-03-05 07:08:09.012 UTC] CRASH native crash: exception 0xc0000005 (access violation) in x+0x1, "
              "thread 'main'\n[2024-03-05 07:08:09.012 UTC] CRASH again\n");
    // Crash lines written this way skip the sink, also the second one, for which the lock was
    // free.
    EXPECT_TRUE(seen.empty());
    // Writing without the lock must not leave it locked either.
    EXPECT_TRUE(fixture.log.lock().try_lock());
}

TEST(Timestamp, Formats) {
    struct Case {
        std::int64_t millis;
        std::string expected;
    };
    // Moments before 1970 are shown as the epoch instead of a negative date. The year 2000 is a
    // leap year although it ends a century, so 951782400000 is February 29 and a day later is
    // March 1.
    const Case cases[] = {
        {0, "1970-01-01 00:00:00.000 UTC"},
        {-1, "1970-01-01 00:00:00.000 UTC"},
        {-86'400'000LL * 400, "1970-01-01 00:00:00.000 UTC"},
        {1709251199999, "2024-02-29 23:59:59.999 UTC"},
        {951868800000, "2000-03-01 00:00:00.000 UTC"},
        {951782400000, "2000-02-29 00:00:00.000 UTC"},
        {4102444799123, "2099-12-31 23:59:59.123 UTC"},
    };
    for (const Case& c : cases) EXPECT_EQ(applog::utc_timestamp_text(at(c.millis)), c.expected) << c.millis;
    // Sub-millisecond parts are cut, not rounded.
    EXPECT_EQ(applog::utc_timestamp_text(system_clock::time_point(nanoseconds(1'999'999))),
              "1970-01-01 00:00:00.001 UTC");
    // The last moment the system clock can hold.
    EXPECT_EQ(applog::utc_timestamp_text(system_clock::time_point::max()), "2262-04-11 23:47:16.854 UTC");
    // Without an argument the text isn't known in advance, so only its length is checked: 23
    // characters of date and time and 4 for " UTC".
    EXPECT_EQ(applog::utc_timestamp_text().size(), 27u);
}

TEST(LocalTime, ClockTextAndOffset) {
    struct Case {
        std::int64_t seconds;
        std::int64_t offset;
        std::string expected;
    };
    // The offset is added and the sum wraps within a day: 86399 + 7200 is 93599, less 86400 leaves
    // 7199, which is 01:59:59. A negative time counts as 0, but a negative sum wraps back, so 0
    // with -3600 gives 23:00:00.
    const Case cases[] = {
        {0, 0, "00:00:00"},        {0, -3600, "23:00:00"},   {86399, 7200, "01:59:59"},
        {45296, 0, "12:34:56"},    {-500, 0, "00:00:00"},    {1709622489, 19800, "12:38:09"},
    };
    for (const Case& c : cases) EXPECT_EQ(applog::clock_text(c.seconds, c.offset), c.expected);

    struct Zone {
        const char* tz;
        std::int64_t offset;
    };
    // POSIX zone strings count hours west of UTC, the reverse of the offset: "-2" means two hours
    // east and gives 7200, "5:30" gives -19800.
    for (Zone zone : {Zone{"UTC0", 0}, Zone{"<+02>-2", 7200}, Zone{"<-0530>5:30", -19800}}) {
        testing_support::ScopedEnv tz("TZ", zone.tz);
        EXPECT_EQ(applog::local_utc_offset(), zone.offset) << zone.tz;
    }
    // A zone with summer time gives each moment the offset of its own season.
    {
        // Summer time runs from the last Sunday of March, at 02:00 by default, to the last Sunday
        // of October at 03:00. In 2024 it starts at 01:00 UTC on March 31, the moment 1711846800
        // used below.
        testing_support::ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
        EXPECT_EQ(applog::utc_offset_at(1719835200), 7200);  // 2024-07-01 12:00 UTC
        EXPECT_EQ(applog::utc_offset_at(1705320000), 3600);  // 2024-01-15 12:00 UTC
        EXPECT_EQ(applog::utc_offset_at(1711846799), 3600);  // 2024-03-31 00:59:59 UTC, the last second of winter time
        EXPECT_EQ(applog::utc_offset_at(1711846800), 7200);
    }
    ::tzset();
    // The machine's own zone and time apply here, so only the length of "hh:mm:ss" is certain.
    EXPECT_EQ(applog::local_clock_text().size(), 8u);
}

TEST(FormatNumber, Table) {
    struct Case {
        double value;
        std::string expected;
    };
    // Whole numbers have no decimals and others get one. Negative zero loses its sign, and huge
    // values stop at the limits of a signed 64-bit integer, while infinity keeps its own text.
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {-3.0, "-3"},
        {12.0, "12"},
        {2.5, "2.5"},
        {12.34, "12.3"},
        {-12.34, "-12.3"},
        {0.05, "0.1"},
        {1e300, "9223372036854775807"},
        {-1e300, "-9223372036854775808"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(protocol::format_number(c.value), c.expected) << c.value;
}

TEST(ThreadName, OwnThreadLocalName) {
    std::string seen_inner, seen_safe;
    // Both ways of reading the name run inside the thread, and the results are compared only after
    // join(), when nothing writes to them any more.
    auto thread = protocol::spawn("audio-in", [&] {
        seen_inner = applog::thread_name();
        seen_safe = applog::thread_name_signal_safe();
    });
    thread.join();
    EXPECT_EQ(seen_inner, "audio-in");
    EXPECT_EQ(seen_safe, "audio-in");
    // Starts non-empty, so an empty result proves that the body ran and assigned it.
    std::string unnamed = "x";
    protocol::spawn("", [&] { unnamed = applog::thread_name(); }).join();
    EXPECT_EQ(unnamed, "");
}

// A thread made while another one loads a library runs at once and has its name, although the
// loading holds the dynamic loader's lock (the software graphics adapter's compiler holds it for
// tens of milliseconds at the start): its name needs nothing that waits for that lock.
TEST(ThreadName, ANewThreadRunsWhileALibraryIsLoading) {
    // One pipe reports that the loading has begun, the other holds it until the test lets go. The
    // library finds the write end of the first and the read end of the second as numbers in the
    // environment.
    int started[2], go[2];
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ::setenv("VARNHOLT_SLOW_LIBRARY_STARTED", std::to_string(started[1]).c_str(), 1);
    ::setenv("VARNHOLT_SLOW_LIBRARY_GO", std::to_string(go[0]).c_str(), 1);
    // Loading runs on a thread of its own, because dlopen doesn't return until the library's
    // constructors have finished.
    std::thread loader([] {
        if (void* library = ::dlopen(VARNHOLT_SLOW_LIBRARY, RTLD_NOW | RTLD_LOCAL)) ::dlclose(library);
    });
    char byte = 0;
    // Blocks until the byte arrives, so the worker below is started while the loading is under
    // way.
    const bool loading = ::read(started[0], &byte, 1) == 1;

    std::promise<std::string> named;
    std::future<std::string> name = named.get_future();
    std::optional<std::thread> worker =
        protocol::try_spawn("while-loading", [&named] { named.set_value(std::string(applog::thread_name())); });
    // A time limit turns a thread that is stuck behind the loader into a failed check instead of a
    // hang.
    const bool ran = worker && name.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The loading ends, and with it anything that waited for it.
    (void)!::write(go[1], &byte, 1);
    // Both threads are joined before the first ASSERT: a failed one returns at once, and
    // destroying a thread that is still joinable ends the whole process.
    loader.join();
    if (worker) worker->join();
    ::unsetenv("VARNHOLT_SLOW_LIBRARY_STARTED");
    ::unsetenv("VARNHOLT_SLOW_LIBRARY_GO");
    for (int fd : {started[0], started[1], go[0], go[1]}) ::close(fd);

    ASSERT_TRUE(loading) << "the library's constructor didn't run";
    ASSERT_TRUE(ran) << "the new thread waited for the loading";
    // Doesn't block, as the wait above has already seen the result.
    EXPECT_EQ(name.get(), "while-loading");
}

}  // namespace
