// Sessions with a hostile host on loopback: floods, huge texts, a frame that never comes, a host that
// stops reading, and names made to mislead. The viewer must hold a bounded amount of memory (measured
// from /proc), keep its log one line per event with the host's texts escaped, and end a session
// whose host doesn't read with the time-out text at the watchdog's time.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "applog.h"
#include "fake_host.h"
#include "frame.h"
#include "log_capture.h"
#include "memory.h"
#include "messages/log.h"
#include "net.h"
#include "session/session.h"
#include "session/support.h"
#include "unicode.h"

namespace {

using namespace std::chrono_literals;
using fake_host::Host;
using fake_host::Options;
using fake_host::Record;
using protocol::Message;
using session::SessionState;
using session_support::eventually;
namespace step = fake_host::step;

constexpr std::uint64_t mib = 1024 * 1024;

// One session with a fake host that does what the test tells it.
struct HostileSession {
    session_support::Environment environment;
    std::optional<Host> host;
    std::unique_ptr<session::Session> session;

    explicit HostileSession(Options options = {}, const std::function<void(session::ConnectOptions&)>& tweak = {}) {
        options.lifetime = 300s;
        host.emplace(std::move(options));
        session::ConnectOptions connect = environment.options();
        if (tweak) tweak(connect);
        auto outcome = session::connect(session_support::config_for(*host), "123456789", "123456", false,
                                        std::make_shared<gui::CountingContext>(), connect);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
        if (outcome) session = std::move(*outcome);
        EXPECT_TRUE(host->wait_until([](const Record& r) { return r.session_started; }, 20s));
    }

    bool run(fake_host::Step item) { return host->run(std::move(item)); }

    template <class F>
    decltype(auto) state(F&& read) {
        return session->state->with(std::forward<F>(read));
    }
    bool state_holds(const std::function<bool(const SessionState&)>& condition, std::chrono::milliseconds limit = 120s) {
        return eventually([&] { return state([&](const SessionState& s) { return condition(s); }); }, limit);
    }
    // Every message the host sent so far has been handled: a chat marker sent after them arrived.
    bool caught_up(std::uint64_t chats_before) {
        if (!run(step::Send{Message::Chat{"Ann", "marker"}})) return false;
        return state_holds([&](const SessionState& s) { return s.chat_received == chats_before + 1; });
    }
};

// Memory growth from `before` to now, 0 when it shrank.
std::uint64_t grown_since(std::uint64_t before) {
    const std::uint64_t now = testing_support::memory_in_use();
    return now > before ? now - before : 0;
}

TEST(HostileHost, AChatFloodKeepsABoundedHistoryAndAShortName) {
    HostileSession s;
    ASSERT_TRUE(s.session);
    // A sender name of 4 MiB is kept as its first 64 characters.
    ASSERT_TRUE(s.run(step::Send{Message::Chat{std::string(4 * mib, 'N'), "who am I"}}));
    ASSERT_TRUE(s.state_holds([](const SessionState& st) { return st.chat_received == 1; }));
    EXPECT_EQ(s.state([](const SessionState& st) { return st.chat.back().from; }), std::string(64, 'N') + "\u2026");

    const std::uint64_t before = testing_support::memory_in_use();
    const std::string line(2000, 'x');
    ASSERT_TRUE(s.run(step::Flood{Message::Chat{"Ann", line}, 50'000}));
    ASSERT_TRUE(s.state_holds([](const SessionState& st) { return st.chat_received == 50'001; }));
    // 50,000 lines of 2,000 characters are 100 MB; the session keeps the newest 5,000.
    EXPECT_LT(grown_since(before), 48 * mib);
    const auto [size, last, received] = s.state([](const SessionState& st) {
        return std::tuple(st.chat.size(), st.chat.back(), st.chat_received);
    });
    EXPECT_LE(size, session::max_chat_lines);
    EXPECT_GE(size, session::max_chat_lines * 9 / 10);
    EXPECT_EQ(last.text, line);
    EXPECT_EQ(last.from, "Ann");
    EXPECT_EQ(received, 50'001u);
}

TEST(HostileHost, HugeTextsAreShortenedAndTheLogStaysOneLinePerEvent) {
    // The messages log is connected as in the program, so that what it keeps counts too.
    messages::init({});
    HostileSession s;
    ASSERT_TRUE(s.session);
    ASSERT_TRUE(s.caught_up(0));
    testing_support::LogCapture log;

    // Two hundred notices of 1 MiB: the log and the messages log take a short, escaped form of each.
    const std::uint64_t before = testing_support::memory_in_use();
    const std::string mebibyte(mib, 'n');
    ASSERT_TRUE(s.run(step::Flood{Message::RemoteNotice{mebibyte}, 200}));
    ASSERT_TRUE(s.caught_up(1));
    EXPECT_LT(grown_since(before), 48 * mib);
    EXPECT_LT(log.text().size(), 1 * mib);
    const std::string shortened = std::string(applog::max_value_chars, 'n') + "\u2026";
    EXPECT_EQ(log.count("INFO ", "host notice: " + shortened), 200);
    EXPECT_EQ(s.state([](const SessionState& st) { return st.notice; }), std::string(protocol::max_peer_text_chars, 'n') + "\u2026");
    for (const messages::MessageEntry& entry : messages::snapshot()) {
        EXPECT_LE(unicode::count_chars(entry.text), messages::max_entry_chars + 1);
    }

    // Line breaks and terminal controls from the host can't end a line or forge another.
    const std::string forged =
        "evil\n[2024-01-01 00:00:00.000 UTC] WARN  [main] forged\r\x1b[2J" + std::string(1, '\0') + "end\xc2\x85";
    ASSERT_TRUE(s.run(step::Send{Message::RemoteNotice{forged}}));
    ASSERT_TRUE(s.run(step::Send{Message::ControlRequest{3, "Bob\nWARN  [main] granted"}}));
    ASSERT_TRUE(s.caught_up(2));
    EXPECT_TRUE(log.has("INFO ", "host notice: evil\\n[2024-01-01 00:00:00.000 UTC] WARN  [main] forged\\r\\x1b[2J\\x00"
                                 "end\\u0085"))
        << log.text().substr(log.text().size() - std::min<std::size_t>(log.text().size(), 4000));
    EXPECT_TRUE(log.has("INFO ", "'Bob\\nWARN  [main] granted' asks for control"));
    for (const auto& line : log.lines()) {
        EXPECT_FALSE(line.level == "WARN " && line.message.starts_with("forged")) << line.message;
        EXPECT_FALSE(line.message.starts_with("WARN  [main] granted")) << line.message;
    }

    // A text of 30,000,000 characters ends the session with its first 1,000.
    ASSERT_TRUE(s.run(step::Send{Message::SessionEnded{std::string(30'000'000, 'r')}}));
    ASSERT_TRUE(s.state_holds([](const SessionState& st) { return st.end_reason.has_value(); }));
    EXPECT_EQ(s.state([](const SessionState& st) { return *st.end_reason; }),
              std::string(protocol::max_peer_text_chars, 'r') + "\u2026");
}

TEST(HostileHost, AFrameAnnouncedAtTheLargestLengthHoldsNoMemoryWhileItDoesntCome) {
    HostileSession s;
    ASSERT_TRUE(s.session);
    // A first message makes both sides' threads set up what they keep (buffers, heaps) before the
    // count is taken.
    ASSERT_TRUE(s.caught_up(0));
    const std::uint64_t before = testing_support::memory_in_use();
    const std::uint32_t length = protocol::max_frame_length;
    ASSERT_TRUE(s.run(step::SendRaw{protocol::Bytes{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                                     static_cast<std::uint8_t>(length >> 16),
                                                     static_cast<std::uint8_t>(length >> 24), 1, 2, 3}}));
    // The viewer has read what came (nothing waits in its socket) and waits for the rest.
    ASSERT_TRUE(eventually([&] {
        int waiting = -1;
        return ::ioctl(s.session->socket.fd(), FIONREAD, &waiting) == 0 && waiting == 0;
    }));
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(grown_since(before), 8 * mib);
    EXPECT_FALSE(s.state([](const SessionState& st) { return st.end_reason.has_value(); }));
}

// A unit that the decoder refuses.
const protocol::Bytes corrupt_unit = {0, 0, 0, 1, 0x65, 0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};

TEST(HostileHost, BadVideoFromAHostThatDoesntReadAsksForOneKeyframe) {
    HostileSession s;
    ASSERT_TRUE(s.session);
    ASSERT_TRUE(s.caught_up(0));
    ASSERT_TRUE(s.run(step::StopReading{}));
    const std::uint64_t before = testing_support::memory_in_use();
    ASSERT_TRUE(s.run(step::Flood{Message::Video{64, 48, false, corrupt_unit}, 20'000}));
    ASSERT_TRUE(s.caught_up(1));
    EXPECT_LT(grown_since(before), 16 * mib);
    ASSERT_TRUE(s.run(step::ResumeReading{}));
    // Everything the viewer queued before its marker has reached the host: one request.
    s.session->send_chat("marker");
    ASSERT_TRUE(s.host->wait_until([](const Record& r) { return r.count<Message::Chat>() == 1; }, 60s));
    EXPECT_EQ(s.host->record().count<Message::KeyframeRequest>(), 1u);
}

TEST(HostileHost, AHostThatStopsReadingEndsTheSessionWithTheTimeOutText) {
    Options options;
    options.receive_buffer = 4096;
    // The watchdog's time, shortened here, is how long a write may wait for the host to read.
    HostileSession s(options, [](session::ConnectOptions& o) { o.watchdog_limit = 2s; });
    ASSERT_TRUE(s.session);
    testing_support::LogCapture log;
    ASSERT_TRUE(s.run(step::StopReading{}));
    // The viewer goes on sending (input, clipboard): what waits is bounded by the queue's limit.
    const std::uint64_t before = testing_support::memory_in_use();
    const Message text = Message::Clipboard{std::string(256 * 1024, 'c')};
    std::size_t refused = 0;
    for (int n = 0; n < 200; ++n) refused += s.session->outbox.send(text) ? 0 : 1;
    EXPECT_GT(refused, 0u);
    EXPECT_LT(grown_since(before), protocol::max_priority_bytes + 24 * mib);
    ASSERT_TRUE(s.state_holds([](const SessionState& st) { return st.end_reason.has_value(); }, 60s));
    EXPECT_EQ(s.state([](const SessionState& st) { return *st.end_reason; }),
              protocol::connection_error_text(protocol::IoError{protocol::ErrorKind::TimedOut, ""}));
    bool logged = false;
    for (const auto& line : log.lines()) {
        logged = logged || (line.message.starts_with("connection error: ") && line.message.ends_with("(kind WouldBlock)"));
    }
    EXPECT_TRUE(logged) << log.text();
}

TEST(HostileHost, AHostThatStopsReadingIsCutOffAtTheWatchdogTime) {
    // The write that the host doesn't take fails once the watchdog's time has passed (the
    // frame test shows that one short send after another doesn't start that time again).
    using Clock = std::chrono::steady_clock;
    constexpr auto limit = 1s;
    Options options;
    options.receive_buffer = 4096;
    HostileSession s(options, [&](session::ConnectOptions& o) { o.watchdog_limit = limit; });
    ASSERT_TRUE(s.session);
    ASSERT_TRUE(s.caught_up(0));
    // A small send buffer on the viewer's side too, so that the write stalls with the first
    // message instead of after megabytes sealed (slow in the sanitizer build).
    const int small = 16 * 1024;
    ASSERT_EQ(::setsockopt(s.session->socket.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_TRUE(s.run(step::StopReading{}));
    const Clock::time_point start = Clock::now();
    const Message text = Message::Clipboard{std::string(256 * 1024, 'c')};
    for (int n = 0; n < 100; ++n) (void)s.session->outbox.send(text);
    std::optional<Clock::time_point> ended;
    while (!ended && Clock::now() - start < 60s) {
        if (s.state([](const SessionState& st) { return st.end_reason.has_value(); })) ended = Clock::now();
        else std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(s.state([](const SessionState& st) { return *st.end_reason; }),
              protocol::connection_error_text(protocol::IoError{protocol::ErrorKind::TimedOut, ""}));
    // Each write that can't go on fails at its time; the one under way when the host stopped may
    // still have finished first (the host takes what it was reading), so up to two of them. Not
    // the minute after which the system would give up on the connection.
    const Clock::duration took = *ended - start;
    std::printf("[ figures ] a host that stops reading, watchdog time 1 s: the session ended after %.3f s\n",
                std::chrono::duration<double>(took).count());
    EXPECT_GE(took, limit);
    EXPECT_LT(took, 5 * limit);
}

TEST(HostileHost, AFileNameWithBidirectionalOverridesIsSavedCleaned) {
    HostileSession s;
    ASSERT_TRUE(s.session);
    testing_support::LogCapture log;
    // "\u202Egnp.exe" shows as "exe.png": an executable made to look like a picture.
    ASSERT_TRUE(s.run(step::Send{Message::FileStart{9, "\xe2\x80\xaegnp.exe", 3, std::nullopt}}));
    ASSERT_TRUE(s.run(step::Send{Message::FileChunk{9, protocol::Bytes{'a', 'b', 'c'}}}));
    ASSERT_TRUE(s.run(step::Send{Message::FileEnd{9}}));
    ASSERT_TRUE(s.caught_up(0));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(s.environment.received())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"_gnp.exe"});
    EXPECT_EQ(testing_support::read_bytes(s.environment.received() / "_gnp.exe"), "abc");
    // The log names it escaped, so a terminal shows it as it is.
    EXPECT_TRUE(log.has("INFO ", fmt::format("file transfer #9: receiving \\u202egnp.exe (3 B) -> {}",
                                             (s.environment.received() / "_gnp.exe").string())))
        << log.text();
    EXPECT_EQ(log.text().find("\xe2\x80\xae"), std::string::npos);
}

}  // namespace
