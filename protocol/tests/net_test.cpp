/*
 * Checks the helpers around a connection: the computer's own name, keepalive settings, the
 * messages shown when a connection ends, small text formatting and the watchdog that closes a
 * silent connection. Socket tests use a connected TCP pair, acting on the client end and, where it
 * matters, looking at the server end. Tests of logging start the capture before the call they
 * watch and compare what it gathered.
 */
#include "net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "applog.h"
#include "log_capture.h"
#include "tcp_pair.h"
#include "temp_folder.h"
#include "threads.h"

namespace protocol {
namespace {

using namespace std::chrono_literals;

using testing_support::LogCapture;
using testing_support::ScopedEnv;

// The two variables differ in what a useless value does: one that isn't UTF-8 passes on to the
// next source, while a blank COMPUTERNAME skips HOSTNAME too. Text from the file is trimmed, but
// text from a variable isn't.
TEST(ComputerName, EnvironmentThenHostnameFileThenFallback) {
    struct Case {
        std::optional<std::string> computername;
        std::optional<std::string> hostname;
        std::optional<std::string> file;  // absent: no file
        std::string expected;
    };
    const Case cases[] = {
        {"DESK-1", "other", "filehost\n", "DESK-1"},
        {"  DESK 1  ", std::nullopt, std::nullopt, "  DESK 1  "},  // returned with its blanks
        {std::nullopt, "box-7", "filehost\n", "box-7"},
        {"\xff\xfe", "box-7", std::nullopt, "box-7"},             // not UTF-8: as if unset
        {"   ", "box-7", " filehost \n", "filehost"},            // blank: goes to the file, not HOSTNAME
        {std::nullopt, " \t", "\n  myhost\t\n", "myhost"},
        {std::nullopt, std::nullopt, std::nullopt, "Viewer"},
        {std::nullopt, std::nullopt, " \n\n", "Viewer"},
        {std::nullopt, std::nullopt, "\xff\n", "Viewer"},
    };
    testing_support::TempFolder folder;
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a name of its own, so a case without a file can't find the one an earlier
        // case wrote.
        const auto file = folder / fmt::format("hostname{}", n++);
        if (c.file) std::ofstream(file, std::ios::binary) << *c.file;
        // An empty optional stands for an unset variable, which matters because the machine
        // running the tests may have either one set. Both objects last for one round of the loop.
        ScopedEnv computername("COMPUTERNAME", c.computername);
        ScopedEnv hostname("HOSTNAME", c.hostname);
        // n has already moved on, so a failure that prints 1 belongs to the first case and the
        // file hostname0.
        EXPECT_EQ(computer_name(file), c.expected) << n;
    }
}

TEST(Keepalive, SetsIdleIntervalAndUserTimeoutOnATcpSocket) {
    auto pair = tcp_pair::open();
    enable_keepalive(pair.client);
    int on = 0, idle = 0, interval = 0;
    // In milliseconds, whereas idle and interval are in seconds.
    unsigned user_timeout = 0;
    // getsockopt also writes this back. All four options are four bytes long, so the same variable
    // serves each call without being reset.
    socklen_t length = sizeof(int);
    ASSERT_EQ(::getsockopt(pair.client, SOL_SOCKET, SO_KEEPALIVE, &on, &length), 0);
    ASSERT_EQ(::getsockopt(pair.client, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length), 0);
    ASSERT_EQ(::getsockopt(pair.client, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &length), 0);
    ASSERT_EQ(::getsockopt(pair.client, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, &length), 0);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(idle, 15);
    EXPECT_EQ(interval, 5);
    // Probes don't run while data waits for an acknowledgement; this limit does.
    EXPECT_EQ(user_timeout, 60'000u);
}

TEST(Keepalive, FailureIsLoggedAtDebugOnly) {
    // A pipe end is an open descriptor but no socket, so setting a socket option on it fails with
    // ENOTSOCK.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    LogCapture log;
    enable_keepalive(pipe_ends[0]);
    // The whole list is compared, so the failure must give exactly one line, not one for each
    // option.
    EXPECT_EQ(log.lines(), (std::vector<testing_support::LoggedLine>{
                               {"DEBUG", "-", fmt::format("couldn't enable TCP keepalive: {}", IoError::os(ENOTSOCK).text)}}));
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

TEST(ConnectionErrorText, ChosenByKind) {
    const std::string decrypt = "The secure connection failed (data couldn't be decrypted).";
    const std::string interrupted =
        "The connection was interrupted (by the network, the server, or the other computer).";
    const std::string timed_out =
        "The connection timed out: nothing arrived from the other side for too long. The network between the "
        "computers and the server may have dropped.";
    const std::string closed = "The connection was closed by the remote computer or the server.";
    struct Case {
        IoError error;
        std::string expected;
    };
    // The rows with the text "x" show that the kind alone picks the message. EAGAIN counts as a
    // timeout because that is what a socket with a receive timeout reports when the time is up.
    // Kinds without a message of their own fall back to the error's text in brackets, or to a name
    // for the kind when that text is empty, as in the last row.
    const Case cases[] = {
        {{ErrorKind::PermissionDenied, "decryption failed (wrong access code?)"}, decrypt},
        {{ErrorKind::ConnectionReset, "x"}, interrupted},
        {{ErrorKind::ConnectionAborted, "x"}, interrupted},
        {{ErrorKind::NotConnected, "x"}, interrupted},
        {{ErrorKind::BrokenPipe, "x"}, interrupted},
        {IoError::os(ECONNRESET), interrupted},
        {IoError::os(EPIPE), interrupted},
        {{ErrorKind::WouldBlock, "x"}, timed_out},
        {{ErrorKind::TimedOut, "x"}, timed_out},
        {IoError::os(EAGAIN), timed_out},
        {IoError::os(ETIMEDOUT), timed_out},
        {{ErrorKind::UnexpectedEof, "failed to fill whole buffer"}, closed},
        {IoError::os(ECONNREFUSED), fmt::format("The connection was lost ({}).", IoError::os(ECONNREFUSED).text)},
        {{ErrorKind::InvalidData, "frame too large"}, "The connection was lost (frame too large)."},
        {{ErrorKind::Other, ""}, "The connection was lost (other error)."},
    };
    for (const Case& c : cases) EXPECT_EQ(connection_error_text(c.error), c.expected) << c.error.text;
    // The refused case carries the system's message and the code.
    EXPECT_EQ(connection_error_text(IoError::os(ECONNREFUSED)),
              "The connection was lost (Connection refused (os error 111)).");
}

TEST(GroupInThrees, RunsOfThreeBytes) {
    struct Case {
        std::string_view id;
        std::string_view grouped;
    };
    // Runs are cut from the left and by bytes, not characters, so 12345678901 ends in the short
    // run 01. A run that isn't valid UTF-8 by itself becomes empty but keeps its separator: "ab"
    // and a euro sign are five bytes, cut after the sign's first byte, which leaves just the
    // blank.
    const Case cases[] = {
        {"123456789", "123 456 789"},
        {"", ""},
        {"12345", "123 45"},
        {"1234", "123 4"},
        {"123", "123"},
        {"12345678901", "123 456 789 01"},
        {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", "\xe2\x82\xac \xe2\x82\xac \xe2\x82\xac"},  // one euro sign per run
        {"ab\xe2\x82\xac", " "},  // the sign is cut in two: both runs become empty
        {"123\xff", "123 "},
    };
    for (const Case& c : cases) EXPECT_EQ(group_in_threes(c.id), c.grouped) << c.id;
}

TEST(CollapseWhitespace, WordsJoinedByOneBlank) {
    struct Case {
        std::string_view text;
        std::string_view collapsed;
    };
    // Blanks at either end vanish and inner runs become one blank, whatever mix of white space
    // they hold. The literal with the zero-width space is split before "b" because b is a hex
    // digit and would otherwise be read as part of the escape.
    const Case cases[] = {
        {"", ""},
        {" \t\n ", ""},
        {"word", "word"},
        {"  two   words  ", "two words"},
        {"a\tb\nc\r\nd", "a b c d"},
        {"a\xc2\xa0\xe3\x80\x80\xe2\x80\x83z", "a z"},  // no-break, ideographic and em spaces
        {"\xe2\x80\xa8line\xe2\x80\xa9", "line"},         // line and paragraph separators
        {"a\xe2\x80\x8b" "b", "a\xe2\x80\x8b" "b"},        // zero-width space is not white space
        {"\xff  \xfe", "\xff \xfe"},                      // invalid bytes stay as they are
    };
    for (const Case& c : cases) EXPECT_EQ(collapse_whitespace(c.text), c.collapsed) << c.text;
}

TEST(ChatLine, StampedWithHoursAndMinutes) {
    // The clock is passed in as a function, so the time is fixed: 9 * 3600 + 5 * 60 + 59 seconds
    // is 09:05:59. The seconds are cut off, not rounded, which gives 09:05.
    ChatLine line = make_chat_line("Alice", "hello", false, [] { return applog::clock_text(9 * 3600 + 5 * 60 + 59, 0); });
    EXPECT_EQ(line, (ChatLine{"09:05", "Alice", "hello", false}));
    ChatLine own = make_chat_line("You", "hi", true, [] { return std::string("23:59:00"); });
    EXPECT_EQ(own, (ChatLine{"23:59", "You", "hi", true}));
    // The real clock gives "HH:MM".
    ChatLine now = ChatLine::make("You", "x", true);
    // Has to stop the test on a wrong length, because the next line indexes into the text.
    ASSERT_EQ(now.time.size(), 5u);
    EXPECT_EQ(now.time[2], ':');
}

// Runs the watchdog body on a joinable thread over a duplicate of the client side, so the test
// knows when it has finished.
struct WatchdogRun {
    // Declared first and so destroyed last: the sockets outlive the thread and the handle.
    tcp_pair::Pair pair = tcp_pair::open();
    std::thread thread;
    Watchdog handle;

    explicit WatchdogRun(std::chrono::milliseconds limit) {
        auto [watchdog, receiver] = watchdog_channel();
        handle = std::move(watchdog);
        // The watchdog gets a descriptor of its own for the same connection. Shutting down through
        // it ends the connection for the original as well, which merely closing it wouldn't do.
        const int duplicate = ::fcntl(pair.client, F_DUPFD_CLOEXEC, 0);
        thread = spawn("", [receiver, limit, duplicate] {
            watchdog_thread_main(receiver, limit, "connecting to the host", duplicate);
        });
    }
    ~WatchdogRun() {
        // Destroying a thread that is still joinable would end the program. The handle is
        // destroyed only after this body, so stop the watchdog first, or the join may last for the
        // whole limit.
        if (thread.joinable()) thread.join();
    }
};

// Sends one byte and waits for it at the other end. MSG_NOSIGNAL turns a write to a closed
// connection into an error return instead of a SIGPIPE that would end the test program.
bool connection_open(const tcp_pair::Pair& pair) {
    const char out = 'x';
    if (::send(pair.client, &out, 1, MSG_NOSIGNAL) != 1) return false;
    char in = 0;
    return ::recv(pair.server, &in, 1, 0) == 1 && in == 'x';
}

TEST(Watchdog, StoppedInTimeLeavesTheConnectionOpenAndLogsNothing) {
    enum class Stop { Cancel, Drop, Release };
    for (Stop stop : {Stop::Cancel, Stop::Drop, Stop::Release}) {
        // Lives outside the inner block, so anything logged until the run has been destroyed is
        // counted.
        LogCapture log;
        {
            // Far longer than the test needs, so a prompt join shows that the thread was stopped
            // and didn't expire.
            WatchdogRun run(30s);
            std::this_thread::sleep_for(20ms);  // let the thread start waiting
            switch (stop) {
            case Stop::Cancel: std::move(run.handle).cancel(); break;
            // The handle moves into a local that is destroyed at once, which must stop the
            // watchdog just as cancel does.
            case Stop::Drop: { Watchdog dropped = std::move(run.handle); } break;
            case Stop::Release: run.handle.release(); break;
            }
            EXPECT_FALSE(run.handle.present());
            // Joining first makes the next check final: the body has returned and can't shut the
            // connection down afterwards.
            run.thread.join();
            EXPECT_TRUE(connection_open(run.pair));
        }
        EXPECT_EQ(log.text(), "") << static_cast<int>(stop);
    }
}

TEST(Watchdog, ExpiryLogsAndWakesABlockedRead) {
    auto pair = tcp_pair::open();
    LogCapture log;
    // The handle has to be kept in a variable, since dropping it stops the watchdog and the read
    // below would then have nothing to wake it.
    Watchdog watchdog = start_watchdog(pair.client, 1s, "connecting to the host");
    // Blocks until the watchdog shuts the connection down; then reads the end of the stream.
    char byte = 0;
    const ssize_t got = ::recv(pair.client, &byte, 1, 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(log.lines(), (std::vector<testing_support::LoggedLine>{
                               {"INFO ", "-", "connecting to the host: no answer within 1s — closing the connection"}}));
    // The other side sees the connection end too, and a late cancel changes nothing.
    EXPECT_EQ(::recv(pair.server, &byte, 1, 0), 0);
    std::move(watchdog).cancel();
    EXPECT_FALSE(watchdog.present());
}

TEST(Watchdog, WithoutADuplicateItStillLogs) {
    // The handle stays alive through the call, so the wait ends by its limit and not by a drop.
    // The body runs on this thread, where a limit of 0ms is over at once, and -1 stands for having
    // no descriptor to shut down.
    auto [handle, receiver] = watchdog_channel();
    LogCapture log;
    watchdog_thread_main(receiver, 0ms, "reading the answer", -1);
    EXPECT_TRUE(log.has("INFO ", "reading the answer: no answer within 0s — closing the connection")) << log.text();
}

}  // namespace
}  // namespace protocol
