// The connect sequence against the fake rendezvous server and host on loopback: every outcome
// with its exact text, the step lines, what the server is asked, and no thread or descriptor
// left behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codec.h"
#include "fake_host.h"
#include "log_capture.h"
#include "session/session.h"
#include "session/support.h"
#include "threads.h"

namespace {

using namespace std::chrono_literals;
using fake_host::Host;
using fake_host::Options;
using protocol::Message;
using protocol::ServerMsg;
using session_support::Environment;

// Also the expected text when the host closes or stays silent after the hello, since the viewer
// can't tell these from a wrong code. The password text below is used in the same way.
const std::string wrong_code = "Access denied: wrong access code.";
const std::string wrong_password =
    "Access denied: wrong password (or the remote computer has no password set, or password logins are blocked "
    "for a few minutes after wrong attempts).";

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port() {
    // Binding to port 0 lets the system choose a free port. The socket never listens, so a later
    // connect to that number is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // getsockname has replaced the 0 with the chosen port, in network byte order.
    return ntohs(address.sin_port);
}

// The table below fills these fields by position, so their order is part of how each case is
// written.
struct FailureCase {
    std::string name;
    // Changes the fake's options for this case, before the fake is started.
    std::function<void(Options&)> setup;
    bool with_password = false;
    std::string secret = "123456";
    // The expected text; given the fake when it depends on it.
    std::function<std::string()> expected;
    // The 30 seconds are far beyond what a case takes when the fake answers or closes. The cases
    // with a silent peer set 300 ms, so that the watchdog is what ends them.
    std::chrono::milliseconds watchdog = 30s;
};

// Puts the prefix for a failed exchange with the server before the text of the given error.
std::string server_failure(protocol::IoError error) {
    return fmt::format("Server connection failed: {}", error.text);
}

// An error text from the server is shown as it is, even when empty. A silent server ends with the
// same text as one that closes, since the watchdog makes the pending read fail. The wrong-code
// cases use 654321 in place of the default 123456; the wrong-password cases give the host a key of
// 64 times a and the viewer one of 64 times b.
std::vector<FailureCase> failure_cases() {
    // The lambdas copy these bytes, because they run after this function has returned. The
    // expected text comes from decoding the same bytes, so it follows the decoder's wording.
    const protocol::Bytes three_bytes{10, 0, 0};
    return {
        {"ServerErrorWithText", [](Options& o) { o.server_reply = fake_host::ServerReply::Error; o.server_error_text = "The computer 123 456 789 is offline."; },
         false, "123456", [] { return std::string("The computer 123 456 789 is offline."); }},
        {"ServerErrorEmpty", [](Options& o) { o.server_reply = fake_host::ServerReply::Error; o.server_error_text = ""; },
         false, "123456", [] { return std::string(); }},
        {"ServerOtherVariant", [](Options& o) { o.server_reply = fake_host::ServerReply::Other; o.other_server_reply = ServerMsg::DeclineSession{"t", "r"}; },
         false, "123456", [] { return std::string("Unexpected reply from server."); }},
        {"ServerEchoesConnectTo", [](Options& o) { o.server_reply = fake_host::ServerReply::Other; },
         false, "123456", [] { return std::string("Unexpected reply from server."); }},
        {"ServerThreeByteReply", [three_bytes](Options& o) { o.server_reply = fake_host::ServerReply::RawBody; o.raw_server_body = three_bytes; },
         false, "123456", [three_bytes] { return server_failure(protocol::decode_server_msg(three_bytes).error()); }},
        {"ServerShortFrame", [](Options& o) { o.server_reply = fake_host::ServerReply::ShortFrame; },
         false, "123456", [] { return server_failure(protocol::decode_server_msg(protocol::Bytes{9, 0, 0}).error()); }},
        {"ServerHugeFrame", [](Options& o) { o.server_reply = fake_host::ServerReply::HugeFrame; },
         false, "123456", [] { return std::string("Server connection failed: frame too large"); }},
        {"ServerClosesWithoutAnswer", [](Options& o) { o.server_reply = fake_host::ServerReply::Close; },
         false, "123456", [] { return std::string("Server connection failed: failed to fill whole buffer"); }},
        {"ServerSilentUntilTheWatchdog", [](Options& o) { o.server_reply = fake_host::ServerReply::Silence; },
         false, "123456", [] { return std::string("Server connection failed: failed to fill whole buffer"); }, 300ms},
        {"KeyExchangeBadBody", [](Options& o) { o.key_exchange = fake_host::KeyExchange::BadBody; },
         false, "123456", [] { return std::string("Secure connection failed: key exchange failed"); }},
        {"WrongCodeHostCloses", [](Options& o) { o.wrong_secret = fake_host::WrongSecret::Close; },
         false, "654321", [] { return wrong_code; }},
        {"WrongCodeHostAnswersUnderItsKey", [](Options& o) { o.wrong_secret = fake_host::WrongSecret::Answer; },
         false, "654321", [] { return wrong_code; }},
        {"WrongPasswordHostCloses", [](Options& o) { o.password_key = std::string(64, 'a'); },
         true, std::string(64, 'b'), [] { return wrong_password; }},
        {"WrongPasswordHostAnswersUnderItsKey", [](Options& o) { o.password_key = std::string(64, 'a'); o.wrong_secret = fake_host::WrongSecret::Answer; },
         true, std::string(64, 'b'), [] { return wrong_password; }},
        {"HostSilentUntilTheWatchdog", [](Options& o) { o.hello_answer = fake_host::HelloAnswer::Silence; },
         false, "123456", [] { return wrong_code; }, 300ms},
        {"HostClosesAfterTheHello", [](Options& o) { o.hello_answer = fake_host::HelloAnswer::Close; o.password_key = std::string(64, 'c'); },
         true, std::string(64, 'c'), [] { return wrong_password; }},
        {"HostRefusesWithReason", [](Options& o) { o.hello_answer = fake_host::HelloAnswer::Refuse; o.refuse_reason = "The user declined the session."; },
         false, "123456", [] { return std::string("The remote computer refused: The user declined the session."); }},
        {"HostRefusesWithoutReason", [](Options& o) { o.hello_answer = fake_host::HelloAnswer::Refuse; o.refuse_reason = ""; },
         false, "123456", [] { return std::string("The remote computer refused: "); }},
        {"HostAnswersAnotherMessage", [](Options& o) { o.hello_answer = fake_host::HelloAnswer::Other; },
         false, "123456", [] { return std::string("Unexpected reply from the remote computer."); }},
    };
}

// GoogleTest finds this by its name in the type's own namespace and shows the case name in
// messages, instead of a dump of the struct's bytes.
void PrintTo(const FailureCase& item, std::ostream* out) { *out << item.name; }

// Carries nothing but the parameter; each run builds its own environment and fake host.
class ConnectFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ConnectFailure, EndsWithItsTextAndLeavesNothingBehind) {
    const FailureCase& item = GetParam();
    Environment environment;
    Options options;
    options.lifetime = 30s;
    // Runs after the lifetime is set, so a case could also change that.
    item.setup(options);
    // Counted before the fake starts: once it has stopped, only what the connect left would remain.
    const session_support::ResourceCount before;
    {
        Host host(options);
        auto connect_options = environment.options();
        connect_options.watchdog_limit = item.watchdog;
        auto gui = std::make_shared<gui::CountingContext>();
        session::ConnectOutcome outcome = session::connect(session_support::config_for(host), "123456789", item.secret,
                                                           item.with_password, gui, connect_options);

        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), item.expected());
        // The streamed part is evaluated only when the check fails, so front() isn't called on an
        // empty list.
        EXPECT_TRUE(host.record().problems.empty()) << host.record().problems.front();
        // connect() itself asks for no repaint when it fails. That is left to connect_thread_main,
        // which asks for one.
        EXPECT_EQ(gui->repaints.load(), 0);
        // The fake has to be stopped and finished inside this block, or its own threads and
        // sockets would be counted as left behind by the connect.
        host.stop();
        EXPECT_TRUE(host.wait_finished());
    }
    EXPECT_TRUE(before.settled()) << before.report();
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Outcomes, ConnectFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ConnectToServer, NameThatDoesNotResolve) {
    Environment environment;
    auto options = environment.options();
    // An empty list stands for a failed look-up, so the result doesn't depend on the name service
    // of the machine.
    options.resolver = [](std::string_view) { return std::vector<session::SocketAddress>{}; };
    auto outcome = session::connect_to_server("rendezvous.example.invalid:21116", options);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Can't find server 'rendezvous.example.invalid:21116'. Check Settings.");

    protocol::Config config;
    config.server = "rendezvous.example.invalid:21116";
    // The full connect has to hand on the same text without a further prefix, unlike the failures
    // that come after the connection is open.
    auto session = session::connect(config, "123456789", "123456", false, nullptr, options);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "Can't find server 'rendezvous.example.invalid:21116'. Check Settings.");
}

TEST(ConnectToServer, RefusedPort) {
    Environment environment;
    const std::string server = fmt::format("127.0.0.1:{}", closed_port());
    auto outcome = session::connect_to_server(server, environment.options());
    ASSERT_FALSE(outcome);
    // The address appears as it was given, followed by the system's own text for a refused
    // connection.
    EXPECT_EQ(outcome.error(), fmt::format("Could not reach server {}: {}", server, protocol::IoError::os(ECONNREFUSED).text));
}

TEST(ConnectToServer, AServerThatNeverAcceptsRunsIntoTheConnectTimeOut) {
    // A listener whose accept queue is full: the system drops further connection requests, so a
    // connect neither succeeds nor fails until its time-out.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // With a backlog of 0 the queue has room for hardly any connection, and nothing here accepts
    // one, so a few fillers are enough to block it.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so that connect returns at once even for the fillers that the full queue
        // leaves pending. Their results don't matter, only the places they take.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    Environment environment;
    auto options = environment.options();
    // Keeps the wait short; the system's own limit for an unanswered connect is far longer.
    options.connect_timeout = 300ms;
    const std::string server = fmt::format("127.0.0.1:{}", ntohs(address.sin_port));
    auto outcome = session::connect_to_server(server, options);
    ASSERT_FALSE(outcome);
    // The time-out has a fixed text of its own, without the "(os error ...)" ending of a system
    // error.
    EXPECT_EQ(outcome.error(), fmt::format("Could not reach server {}: connection timed out", server));
    // The fillers stay open until the outcome is in, because closing them earlier could make room
    // in the queue.
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

TEST(ConnectToServer, OnlyTheFirstAddressIsTried) {
    Options options;
    options.lifetime = 20s;
    Host host(options);
    Environment environment;
    auto connect_options = environment.options();
    const std::uint16_t refused = closed_port();
    // The refused address comes first and the working fake second, so trying the next address
    // would succeed and show up as a connection at the fake.
    connect_options.resolver = [&](std::string_view) {
        return std::vector{*session::numeric_address("127.0.0.1", refused), *session::numeric_address("127.0.0.1", host.port())};
    };
    auto outcome = session::connect_to_server("server.test:21116", connect_options);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), fmt::format("Could not reach server server.test:21116: {}", protocol::IoError::os(ECONNREFUSED).text));
    // The error alone wouldn't rule out a second try; the fake's count of 0 does.
    EXPECT_EQ(host.record().connections, 0);
}

TEST(ConnectToServer, ConnectsWithNoDelayKeepaliveAndNoReadTimeOut) {
    Options options;
    options.lifetime = 20s;
    // Only the opened socket is looked at, with no request sent, so the server has no reply to
    // give.
    options.server_reply = fake_host::ServerReply::Silence;
    Host host(options);
    Environment environment;
    auto socket = session::connect_to_server(host.address(), environment.options());
    ASSERT_TRUE(socket) << socket.error();
    int value = 0;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(socket->fd(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(::getsockopt(socket->fd(), SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
    EXPECT_EQ(value, 1);
    // Starts with values other than zero, so the zeros checked below must have been written by
    // getsockopt. Zero in both fields means that reads wait without limit.
    timeval timeout{1, 1};
    // getsockopt takes the buffer size from this variable and writes the used size back, so it has
    // to be set again for the larger struct.
    length = sizeof timeout;
    ASSERT_EQ(::getsockopt(socket->fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
    EXPECT_EQ(timeout.tv_sec, 0);
    EXPECT_EQ(timeout.tv_usec, 0);
    // A connect with a time-out is commonly done on a non-blocking socket. Were the flag left set,
    // a read with no data would fail at once instead of waiting.
    const int flags = ::fcntl(socket->fd(), F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
}

TEST(SystemResolve, TakesNumericAddressesWithoutALookUpAndRefusesMalformedTexts) {
    struct Case {
        std::string text;
        int family;  // 0: nothing resolved
        std::uint16_t port;
    };
    // Port 0 is accepted, while 65536 is refused because ports end at 65535. An IPv6 address
    // stands in brackets, which keep its colons apart from the one before the port.
    const std::vector<Case> cases = {
        {"127.0.0.1:21116", AF_INET, 21116},
        {"[::1]:443", AF_INET6, 443},
        {"10.1.2.3:0", AF_INET, 0},
        {"127.0.0.1", 0, 0},          // no port
        {"127.0.0.1:", 0, 0},         // empty port
        {"127.0.0.1:65536", 0, 0},    // port out of range
        {"127.0.0.1:21116x", 0, 0},   // trailing text
        {":21116", 0, 0},             // no host
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.text);
        auto addresses = session::system_resolve(item.text);
        if (item.family == 0) {
            EXPECT_TRUE(addresses.empty());
            continue;
        }
        ASSERT_EQ(addresses.size(), 1u);
        EXPECT_EQ(addresses[0].storage.ss_family, item.family);
        // Both pointers view the same storage; only the one that fits the family is read. The port
        // is stored in network byte order, so it is converted before the comparison.
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addresses[0].storage);
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addresses[0].storage);
        EXPECT_EQ(ntohs(item.family == AF_INET ? v4->sin_port : v6->sin6_port), item.port);
    }
}

struct SuccessCase {
    std::string name;
    bool with_password;
};

void PrintTo(const SuccessCase& item, std::ostream* out) { *out << item.name; }

// Runs the same checks once with the access code and once with the password.
class ConnectSuccess : public ::testing::TestWithParam<SuccessCase> {};

TEST_P(ConnectSuccess, AsksForTheHostLogsEveryStepAndBuildsTheSession) {
    const bool with_password = GetParam().with_password;
    const std::string key(64, 'e');
    Options options;
    options.lifetime = 30s;
    // The host has a password key in both runs, so an access code must also work on a computer
    // that has a password.
    options.password_key = key;
    options.expect_with_password = with_password;
    Host host(options);
    Environment environment;
    // The configuration points at the fake, which plays both the rendezvous server and the host.
    const protocol::Config config = session_support::config_for(host);
    testing_support::LogCapture log;
    auto gui = std::make_shared<gui::CountingContext>();

    auto outcome = session::connect(config, "123456789", with_password ? key : "123456", with_password, gui,
                                    environment.options());
    ASSERT_TRUE(outcome) << outcome.error();
    session::Session& session = **outcome;
    EXPECT_EQ(session.host_id, "123456789");
    // The first transfer of a new session therefore gets id 1.
    EXPECT_EQ(session.next_transfer_id.load(), 1u);
    EXPECT_FALSE(session.recorder->active.load());
    EXPECT_FALSE(session.voice->listening.load());
    EXPECT_FALSE(session.voice->asking.load());
    EXPECT_EQ(session.audio->with([](audio::AudioEngine& engine) { return engine.role; }), "viewer");
    // A new session starts in control, with one viewer and no reason for an end.
    session.state->with([](session::SessionState& s) {
        EXPECT_TRUE(s.you_control);
        EXPECT_EQ(s.viewers, 1u);
        EXPECT_FALSE(s.end_reason);
    });

    // The fake notes the start of the session on its own side, possibly after connect() has
    // returned, so this has to be waited for before the record is read.
    ASSERT_TRUE(host.wait_until([](const fake_host::Record& r) { return r.session_started; }));
    const fake_host::Record record = host.record();
    ASSERT_TRUE(record.connect_to);
    EXPECT_EQ(record.connect_to->version, 17u);
    EXPECT_EQ(record.connect_to->device_id, "123456789");
    EXPECT_EQ(record.connect_to->with_password, with_password);
    // The server is given this viewer's own device credentials from the configuration.
    EXPECT_EQ(record.connect_to->viewer, config.device_auth());
    ASSERT_FALSE(record.messages.empty());
    // The hello must be the first encrypted message, and it carries the same version, 17, as the
    // request to the server.
    EXPECT_EQ(record.messages.front(), Message(Message::Hello{17, "support-pc"}));
    EXPECT_TRUE(record.problems.empty());

    std::vector<std::string> steps;
    for (const auto& line : log.lines()) {
        // Other parts may log in the meantime, so only lines with this prefix count as steps.
        if (line.message.starts_with("connect: ")) {
            EXPECT_EQ(line.level, "DEBUG");
            steps.push_back(line.message);
        }
    }
    // The order is checked as well as the texts. Only the third line depends on the kind of
    // secret; the fifth speaks of the access code even after a password.
    const std::vector<std::string> expected = {
        fmt::format("connect: opening TCP connection to {}", host.address()),
        "connect: asking server for the host",
        with_password ? "connect: using the computer's permanent password" : "connect: using the one-time access code",
        "connect: encrypted handshake",
        "connect: host accepted (access code correct)",
        "connect: connection established; no receive timeout",
    };
    EXPECT_EQ(steps, expected);
}

INSTANTIATE_TEST_SUITE_P(Secrets, ConnectSuccess,
                         ::testing::Values(SuccessCase{"AccessCode", false}, SuccessCase{"Password", true}),
                         [](const auto& info) { return info.param.name; });

TEST(ConnectThread, LeavesTheOutcomeInTheSlotAndAsksForARepaint) {
    Options options;
    options.lifetime = 20s;
    options.server_reply = fake_host::ServerReply::Error;
    options.server_error_text = "busy";
    Host host(options);
    Environment environment;
    auto gui = std::make_shared<gui::CountingContext>();
    session::ConnectSlot slot;
    // The slot is filled beforehand to show that a new outcome replaces one that nobody has taken.
    slot.put(std::unexpected(std::string("an older outcome")));
    // The lambda refers to locals of this test, so the thread has to be joined before they go out
    // of scope.
    std::thread thread = protocol::spawn("", [&] {
        session::connect_thread_main(session_support::config_for(host), "123456789", "123456", false, gui, slot,
                                     environment.options());
    });
    // Once the thread has ended, the outcome is in the slot and take() needs no waiting.
    thread.join();
    auto outcome = slot.take();
    // The outer value says that the slot held something, the inner one whether the connect
    // succeeded.
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error(), "busy");
    // Exactly one repaint, asked for after a failure too, so that the window gets to show the
    // error.
    EXPECT_EQ(gui->repaints.load(), 1);
}

}  // namespace
