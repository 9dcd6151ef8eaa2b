// The varnholt-fake-host program, started as a child process and reached as a viewer would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel.h"
#include "codec.h"
#include "frame.h"
#include "secret.h"
#include "tcp_pair.h"

// Starts the built program as a child process, reads its port from the banner it prints, and talks
// to it over a socket. Program owns the child and the read end of its output pipe; the tests that
// connect must read the banner first, because it names the port to dial. From there the path is
// ConnectTo, the key exchange, a Hello, and then encrypted messages. The tests cover a whole
// session up to a clean stop, the choice between a right and a wrong password key, and the exit
// status for bad arguments.
extern char** environ;

namespace {

using protocol::Message;
using protocol::ServerMsg;

// The program with its standard output on a pipe; killed and reaped at the end if still running.
class Program {
public:
    // When the pipe can't be made, pid_ and output_ keep their -1, so started() is false and the
    // destructor does nothing.
    explicit Program(std::vector<std::string> arguments) {
        int out[2];
        // Neither pipe end leaks into the child through exec; the copy that dup2 puts on standard
        // output doesn't carry the close-on-exec flag and survives.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string path = VARNHOLT_BINARY_DIR "/testing/varnholt-fake-host";
        // The path becomes argv[0]. It goes in before any pointer is taken, as inserting moves the
        // strings that argv points into.
        arguments.insert(arguments.begin(), path);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // posix_spawn returns an error number instead of setting errno, and pid_ can't be relied
        // on after a failure, hence the explicit -1.
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // With the parent's write end closed, reads here report the end of output once the child
        // has exited.
        output_ = out[0];
    }
    ~Program() {
        // The check matters: kill with a pid of -1 would signal every process this one may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }

    // The next line of output, waiting at most 20 s; absent at the end of the output.
    std::optional<std::string> line() {
        // One read can bring several lines or part of one, so buffer_ keeps the rest for the next
        // call. The time limit applies to each wait for more bytes.
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd watched{output_, POLLIN, 0};
            if (::poll(&watched, 1, 20'000) <= 0) return std::nullopt;
            char chunk[512];
            const ssize_t got = ::read(output_, chunk, sizeof chunk);
            // A read of 0 is the end of the output; text left without a newline is then not
            // returned.
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Sends the signal and returns the exit status.
    int stop(int signal) {
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The child is reaped now, so the destructor must not signal or wait for that pid again.
        pid_ = -1;
        // This is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS.
        return status;
    }

    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffer_;
};

TEST(FakeHostProgram, ServesAViewerAndStopsOnSigterm) {
    Program program({"--id", "555666777", "--code", "4711", "--port", "0"});
    ASSERT_TRUE(program.started());
    const auto banner = program.line();
    ASSERT_TRUE(banner);
    const std::string marker = "listening on 127.0.0.1:";
    const auto at = banner->find(marker);
    ASSERT_NE(at, std::string::npos) << *banner;
    EXPECT_NE(banner->find("for ID 555 666 777 with access code 4711"), std::string::npos) << *banner;
    // stoi stops at the first character that is no digit, so text after the port does no harm.
    const auto port = static_cast<std::uint16_t>(std::stoi(banner->substr(at + marker.size())));

    const int socket = tcp_pair::dial(port);
    ASSERT_GE(socket, 0);
    ASSERT_TRUE(protocol::write_frame(socket, ServerMsg::ConnectTo{17, "555666777", {"1", "2", "3"}, false}));
    auto answer = protocol::read_server_frame(socket);
    ASSERT_TRUE(answer && answer->is<ServerMsg::HostJoined>());
    const std::string code = "4711";
    auto channel = protocol::key_exchange(
        socket, 0, std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()), "555666777");
    ASSERT_TRUE(channel);
    ASSERT_TRUE(protocol::send_message(channel->sender, Message::Hello{17, "viewer-pc"}));
    // The next message other than a picture (pictures arrive all the time; a few hundred of them
    // without the answer looked for is a failure).
    auto receive = [&]() -> protocol::Result<Message> {
        for (int pictures = 0; pictures < 300; ++pictures) {
            auto message = protocol::recv_message_encrypted(channel->receiver);
            // Errors are returned at once as well; only pictures are skipped.
            if (!message || !message->is<Message::Video>()) return message;
        }
        return protocol::fail(protocol::ErrorKind::TimedOut, "only pictures arrived");
    };
    auto reply = receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, Message(Message::HelloReply{true, ""}));

    // The greeting of the script, then the answers to the viewer's requests, in order.
    std::vector<std::size_t> kinds;
    for (int i = 0; i < 4; ++i) {
        auto message = receive();
        ASSERT_TRUE(message);
        kinds.push_back(message->index());
    }
    // Only the variant indexes are compared, so empty messages are enough to name the expected
    // kinds.
    EXPECT_EQ(kinds, (std::vector<std::size_t>{Message(Message::HostInfo{}).index(),
                                               Message(Message::Monitors{}).index(),
                                               Message(Message::ControlState{}).index(),
                                               Message(Message::Chat{}).index()}));
    ASSERT_TRUE(protocol::send_message(channel->sender, Message::Chat{"", "ping"}));
    auto echo = receive();
    ASSERT_TRUE(echo);
    EXPECT_EQ(*echo, Message(Message::Chat{"Fake host", "ping"}));
    ASSERT_TRUE(protocol::send_message(channel->sender, Message::RequestControl{}));
    auto control = receive();
    ASSERT_TRUE(control);
    // The name is the one this viewer gave in its Hello.
    EXPECT_EQ(*control, Message(Message::ControlState{true, "viewer-pc", 1}));
    ASSERT_TRUE(protocol::send_message(channel->sender, Message::ListDir{""}));
    auto listing = receive();
    ASSERT_TRUE(listing && listing->is<Message::DirListing>());
    EXPECT_FALSE(listing->get<Message::DirListing>()->entries.empty());
    // The stream goes on while the viewer talks to the host.
    for (int seen = 0; seen < 2;) {
        auto message = protocol::recv_message_encrypted(channel->receiver);
        ASSERT_TRUE(message) << message.error().text;
        if (message->is<Message::Video>()) ++seen;
    }

    const int status = program.stop(SIGTERM);
    // A process killed by the signal's default action would fail here; the program has to catch
    // SIGTERM and exit by itself.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Pictures sent before the stop may still be queued; receive skips them and then meets the end
    // of the stream.
    auto after = receive();
    EXPECT_FALSE(after);
    ::close(socket);
}

// The key exchange succeeds with either key. A wrong one shows only afterwards, when no readable
// reply to the Hello comes back.
TEST(FakeHostProgram, AcceptsThePasswordKeyOfItsPassword) {
    struct Case {
        const char* name;
        std::string secret;
        bool accepted;
    };
    const Case cases[] = {
        {"password key", secret::password_key("555666777", "hunter2"), true},
        {"key of another password", secret::password_key("555666777", "hunter3"), false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Program program({"--id", "555666777", "--password", "hunter2", "--port", "0"});
        const auto banner = program.line();
        ASSERT_TRUE(banner);
        const auto port = static_cast<std::uint16_t>(std::stoi(banner->substr(banner->find("127.0.0.1:") + 10)));
        const int socket = tcp_pair::dial(port);
        ASSERT_GE(socket, 0);
        ASSERT_TRUE(protocol::write_frame(socket, ServerMsg::ConnectTo{17, "555666777", {"1", "2", "3"}, true}));
        ASSERT_TRUE(protocol::read_server_frame(socket));
        auto channel = protocol::key_exchange(
            socket, 0, std::span(reinterpret_cast<const std::uint8_t*>(item.secret.data()), item.secret.size()),
            "555666777");
        ASSERT_TRUE(channel);
        ASSERT_TRUE(protocol::send_message(channel->sender, Message::Hello{17, "viewer-pc"}));
        auto reply = protocol::recv_message_encrypted(channel->receiver);
        EXPECT_EQ(reply.has_value(), item.accepted);
        ::close(socket);
    }
}

TEST(FakeHostProgram, RefusesBadArguments) {
    // A port above 65535, an unknown option, and an option without its value.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"--port", "70000"}, {"--bogus", "1"}, {"--id"}}) {
        Program program(arguments);
        ASSERT_TRUE(program.started());
        EXPECT_FALSE(program.line());  // nothing on standard output
        // Signal 0 delivers nothing, so this only waits for the program to exit by itself.
        const int status = program.stop(0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
    }
}

}  // namespace
