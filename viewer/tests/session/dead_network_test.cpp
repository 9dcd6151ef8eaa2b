// A network that dies while a session sends. In a network namespace of its own the test runs two
// sessions over loopback, one sending microphone audio and one sending input, then drops every
// packet with an nftables rule. Keepalive probes don't run while sent data waits for an
// acknowledgement, so only the connection's own limits can end these sessions: both must end with
// the time-out text within about a minute.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio.h"
#include "child_process.h"
#include "error.h"
#include "fake_host.h"
#include "net.h"
#include "session/session.h"
#include "session/support.h"
#include "temp_folder.h"
#include "threads.h"

namespace {

using namespace std::chrono_literals;
using protocol::Message;
using session::SessionState;

// Brings the namespace's loopback interface up; the error text when it can't.
std::string bring_up_loopback() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return protocol::IoError::last_os().text;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) error = protocol::IoError::last_os().text;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (error.empty() && ::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = protocol::IoError::last_os().text;
    ::close(fd);
    return error;
}

// The nft program, from the PATH or its usual place.
std::string nft_program() {
    std::string found = testing_support::find_program("nft");
    if (found.empty() && ::access("/usr/sbin/nft", X_OK) == 0) found = "/usr/sbin/nft";
    return found;
}

// One session that keeps sending until it ends.
struct SendingSession {
    std::string what;
    session_support::Environment environment;
    std::optional<fake_host::Host> host;
    std::unique_ptr<session::Session> session;
    std::thread feeder;
    std::atomic<bool> stop{false};
    std::optional<std::chrono::steady_clock::time_point> ended;

    ~SendingSession() {
        stop = true;
        if (feeder.joinable()) feeder.join();
        session.reset();
        host.reset();
    }

    bool has_ended() {
        return session->state->with([](const SessionState& s) { return s.end_reason.has_value(); });
    }
    std::string end_reason() {
        return session->state->with([](const SessionState& s) { return s.end_reason.value_or(""); });
    }
};

void open(SendingSession& s, bool microphone) {
    fake_host::Options options;
    options.lifetime = 240s;
    s.host.emplace(options);
    auto outcome = session::connect(session_support::config_for(*s.host), "123456789", "123456", false,
                                    std::make_shared<gui::CountingContext>(), s.environment.options());
    ASSERT_TRUE(outcome) << s.what << ": " << outcome.error();
    s.session = std::move(*outcome);
    session::Session* live = s.session.get();
    if (microphone) {
        // The capture callback, as the audio engine calls it: a chunk every 20 ms.
        s.feeder = protocol::spawn("", [live, &stop = s.stop] {
            std::vector<std::int16_t> samples(audio::chunk_samples, 1200);
            std::int32_t index = 0;
            while (!stop) {
                const auto chunk = audio::encode_chunk(samples, index);
                live->audio->with([&](audio::AudioEngine& engine) { engine.callback(chunk); });
                std::this_thread::sleep_for(20ms);
            }
        });
    } else {
        // A key pressed and released now and then, as the remote-screen view sends it.
        s.feeder = protocol::spawn("", [live, &stop = s.stop] {
            for (bool pressed = true; !stop; pressed = !pressed) {
                live->outbox.send(Message::Key{"a", pressed});
                std::this_thread::sleep_for(500ms);
            }
        });
    }
    const bool flowing = s.host->wait_until(
        [microphone](const fake_host::Record& r) {
            return microphone ? r.count<Message::Audio>() >= 5 : r.count<Message::Key>() >= 2;
        },
        20s);
    ASSERT_TRUE(flowing) << s.what << ": nothing arrived before the network went down";
}

TEST(DeadNetwork, ASendingSessionEndsWithTheTimeOutTextWithinAboutAMinute) {
    std::string skip;
    // The namespace is this thread's alone: the sockets made on it live in it, the rest of the test
    // program doesn't.
    std::thread inside = protocol::spawn("", [&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            skip = fmt::format("this machine can't make a network namespace for the test: {}",
                               protocol::IoError::last_os().text);
            return;
        }
        if (std::string error = bring_up_loopback(); !error.empty()) {
            skip = fmt::format("the new network namespace's loopback can't be brought up: {}", error);
            return;
        }
        const std::string nft = nft_program();
        ASSERT_FALSE(nft.empty()) << "nft (the nftables package) is needed";

        SendingSession sessions[2];
        sessions[0].what = "microphone";
        sessions[1].what = "input";
        for (int i = 0; i < 2; ++i) {
            open(sessions[i], i == 0);
            if (::testing::Test::HasFatalFailure()) break;
        }
        if (!::testing::Test::HasFatalFailure()) {
            // The network dies: nothing leaves, so nothing is acknowledged either.
            testing_support::TempFolder folder;
            const auto rules = folder / "drop.nft";
            testing_support::write_bytes(rules, "add table inet varnholt_dead_network\n"
                                                "add chain inet varnholt_dead_network out { type filter hook output "
                                                "priority 0 ; policy drop ; }\n");
            const auto loaded = testing_support::run_child({nft, "-f", rules.string()}, {}, 20s);
            ASSERT_EQ(loaded.exit_code, 0) << loaded.output;
            const auto down = std::chrono::steady_clock::now();
            const auto deadline = down + 150s;
            while (std::chrono::steady_clock::now() < deadline) {
                bool all = true;
                for (SendingSession& s : sessions) {
                    if (!s.ended && s.has_ended()) s.ended = std::chrono::steady_clock::now();
                    all = all && s.ended.has_value();
                }
                if (all) break;
                std::this_thread::sleep_for(100ms);
            }
            const std::string timed_out =
                protocol::connection_error_text(protocol::IoError{protocol::ErrorKind::TimedOut, ""});
            for (SendingSession& s : sessions) {
                ASSERT_TRUE(s.ended) << s.what << ": the session still runs 150 s after the network died";
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*s.ended - down).count();
                ::testing::Test::RecordProperty(s.what + "_seconds", static_cast<int>(seconds));
                EXPECT_EQ(s.end_reason(), timed_out) << s.what;
                EXPECT_LE(seconds, 90) << s.what << ": ended only after " << seconds << " s";
            }
        }
    });
    inside.join();
    if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
