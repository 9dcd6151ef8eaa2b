// The fake server and host driven by a minimal viewer written directly on the wire API.
#include "fake_host.h"
#include "tcp_pair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "channel.h"
#include "codec.h"
#include "frame.h"

namespace {

using namespace std::chrono_literals;
using fake_host::Host;
using fake_host::Options;
using fake_host::Record;
using protocol::Bytes;
using protocol::ErrorKind;
using protocol::Message;
using protocol::ServerMsg;

// Drives an in-process fake host over real sockets and checks both what the viewer receives and
// what the host records. A connection goes through open_connection, ask_server and handshake,
// which turns the plain socket into an encrypted channel; connect_viewer chains these and adds the
// Hello, and open_session also expects it to be accepted. The host's behaviour is set beforehand
// in Options, mostly through bounded(), whose script runs once a session has begun. Because the
// host works alongside the test, a test waits with wait_until or wait_finished where the viewer's
// own reads don't already show how far the host has come.
struct Socket {
    int fd = -1;
    explicit Socket(int fd) : fd(fd) {}
    // The source is left at -1, so just one of the two objects closes the descriptor.
    Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    // The swap hands the old descriptor to the source object, whose destructor closes it; moving
    // an object onto itself changes nothing.
    Socket& operator=(Socket&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Socket() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        // A second close, the destructor's included, must do nothing, since the system may have
        // given the same number to another file by then.
        fd = -1;
    }
};

Socket open_connection(const Host& host) {
    Socket socket(tcp_pair::dial(host.port()));
    // A fatal assertion needs a function returning void, so the failure is only noted and the
    // caller gets a socket of -1.
    if (socket.fd < 0) ADD_FAILURE() << "can't connect to the fake";
    return socket;
}

// The request carries these credentials, and tests compare them with the host's record or change
// one field to have the request refused.
const protocol::DeviceAuth viewer_auth{"987654321", "viewer-secret", "viewer-fingerprint"};

// The default target is the same ID as the default host_id of handshake; a test that changes one
// for a successful connection must change the other.
ServerMsg::ConnectTo connect_request(std::string target = "123456789", bool with_password = false) {
    return ServerMsg::ConnectTo{protocol::protocol_version, std::move(target), viewer_auth, with_password};
}

// A failed write is returned in the same form as a failed read, so callers check one result.
protocol::Result<ServerMsg> ask_server(int socket, const ServerMsg::ConnectTo& request) {
    if (auto written = protocol::write_frame(socket, request); !written) return std::unexpected(written.error());
    return protocol::read_server_frame(socket);
}

protocol::Result<protocol::SecureChannel> handshake(int socket, std::string_view secret,
                                                    std::string_view host_id = "123456789") {
    // The span only views the caller's characters, so the secret has to live until the exchange
    // returns.
    return protocol::key_exchange(socket, 0,
                                  std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()),
                                  host_id);
}

// The viewer's side up to the hello reply.
struct Viewer {
    Socket socket;
    // Traffic runs over the descriptor that socket owns, so closing or shutting down socket ends
    // the channel as well.
    protocol::SecureChannel channel;
    protocol::Result<Message> reply;

    protocol::Result<Message> receive() { return protocol::recv_message_encrypted(channel.receiver); }
    // A failed assertion leaves only this function; the calling test carries on.
    void send(const Message& message) { ASSERT_TRUE(protocol::send_message(channel.sender, message)); }
};

Viewer connect_viewer(const Host& host, std::string_view secret = "123456", bool with_password = false) {
    // The reply starts out as an error, so a viewer that never gets to the Hello doesn't look
    // accepted.
    Viewer viewer{open_connection(host), {}, std::unexpected(protocol::IoError{})};
    auto answer = ask_server(viewer.socket.fd, connect_request("123456789", with_password));
    EXPECT_TRUE(answer && answer->is<ServerMsg::HostJoined>());
    auto channel = handshake(viewer.socket.fd, secret);
    // The text after << is evaluated only when the check fails, so error() isn't called on a
    // successful result.
    EXPECT_TRUE(channel) << channel.error().text;
    if (!channel) return viewer;
    viewer.channel = std::move(*channel);
    viewer.send(Message::Hello{protocol::protocol_version, "viewer-pc"});
    viewer.reply = viewer.receive();
    return viewer;
}

// A viewer whose hello was accepted.
Viewer open_session(const Host& host) {
    Viewer viewer = connect_viewer(host);
    // The first half guards the dereference. A refused viewer is still returned after the failure
    // is noted.
    EXPECT_TRUE(viewer.reply && *viewer.reply == Message(Message::HelloReply{true, ""}));
    return viewer;
}

// Options with a lifetime that bounds every test, changed by `change`.
Options bounded(const std::function<void(Options&)>& change = {}) {
    // The lifetime is set before change runs, so a test can replace it.
    Options options;
    options.lifetime = 20s;
    // An empty std::function converts to false, so bounded() without an argument gives the
    // defaults with the 20 s limit.
    if (change) change(options);
    return options;
}

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    // The product alone would repeat every 256 bytes; the quotient shifts the later ones. Byte 0
    // is 0, byte 256 is 1 (1792 + 1 modulo 256), and byte 65536 is 5, so a repeated or swapped 64
    // KiB chunk doesn't go unnoticed.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// ---- the server part

struct ServerCase {
    const char* name;
    fake_host::ServerReply reply;
    std::string error_text;
    // The message sent for ServerReply::Other; left empty, the host echoes the ConnectTo instead,
    // as the fourth row expects.
    std::optional<ServerMsg> other;
    Bytes raw;
    std::optional<ServerMsg> expected;  // the viewer's decoded answer, or
    // The defaults let rows with an expected answer leave out both error fields.
    ErrorKind kind = ErrorKind::Other;  // the read error
    std::string text{};
};

TEST(FakeHostServer, AnswersTheConnectToAsTold) {
    // In the raw row, 9, 0, 0, 0 is read as the little-endian variant index of HostJoined. The
    // bytes 1, 2, 3 are left over, and the viewer accepts the frame all the same.
    const ServerCase cases[] = {
        {"go-ahead", fake_host::ServerReply::HostJoined, "", {}, {}, ServerMsg::HostJoined{}},
        {"error with text", fake_host::ServerReply::Error, "The host is offline.", {}, {},
         ServerMsg::Error{"The host is offline."}},
        {"empty error", fake_host::ServerReply::Error, "", {}, {}, ServerMsg::Error{""}},
        {"echoed ConnectTo", fake_host::ServerReply::Other, "", {}, {}, ServerMsg(ServerMsg::ConnectTo{})},
        {"another variant", fake_host::ServerReply::Other, "", ServerMsg::DeclineSession{"t", "r"}, {},
         ServerMsg(ServerMsg::DeclineSession{})},
        {"go-ahead with trailing bytes", fake_host::ServerReply::RawBody, "", {}, Bytes{9, 0, 0, 0, 1, 2, 3},
         ServerMsg::HostJoined{}},
        {"3-byte frame", fake_host::ServerReply::ShortFrame, "", {}, {}, std::nullopt, ErrorKind::InvalidData,
         "io error: unexpected end of file"},
        {"huge frame", fake_host::ServerReply::HugeFrame, "", {}, {}, std::nullopt, ErrorKind::InvalidData,
         "frame too large"},
        {"closed", fake_host::ServerReply::Close, "", {}, {}, std::nullopt, ErrorKind::UnexpectedEof,
         "failed to fill whole buffer"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Options options = bounded();
        options.server_reply = item.reply;
        options.server_error_text = item.error_text;
        options.other_server_reply = item.other;
        options.raw_server_body = item.raw;
        Host host(options);
        Socket socket = open_connection(host);
        auto answer = ask_server(socket.fd, connect_request());
        if (item.expected) {
            ASSERT_TRUE(answer) << answer.error().text;
            // The viewer's decoder reads no payload but that of Error.
            EXPECT_EQ(answer->index(), item.expected->index());
            // Error is compared in full, so both the given text and the empty one have to arrive
            // unchanged.
            if (item.expected->is<ServerMsg::Error>()) {
                EXPECT_EQ(*answer, *item.expected);
            }
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().kind, item.kind);
            EXPECT_EQ(answer.error().text, item.text);
        }
        // No wait comes before this, so the host has to store the request before it answers or
        // closes.
        const Record record = host.record();
        EXPECT_EQ(record.connect_to, connect_request());
        EXPECT_TRUE(record.problems.empty());
    }
}

TEST(FakeHostServer, AcceptsAConnectToWithoutAFingerprint) {
    // A machine without a machine id has no fingerprint; a host lets it in all the same.
    Host host(bounded());
    Socket socket = open_connection(host);
    ServerMsg::ConnectTo request = connect_request();
    // Only the fingerprint is removed; a missing device secret, by contrast, is refused in the
    // test of the failing checks.
    request.viewer.fingerprint.clear();
    auto answer = ask_server(socket.fd, request);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_TRUE(answer->is<ServerMsg::HostJoined>());
    EXPECT_TRUE(host.record().problems.empty());
}

TEST(FakeHostServer, SilenceSendsNothingUntilTheViewerCloses) {
    Host host(bounded([&](Options& o) { o.server_reply = fake_host::ServerReply::Silence; }));
    Socket socket = open_connection(host);
    ASSERT_TRUE(protocol::write_frame(socket.fd, connect_request()));
    // Once the request is in the record, the missing answer is the host's silence and not a
    // request still on its way.
    ASSERT_TRUE(host.wait_until([](const Record& record) { return record.connect_to.has_value(); }));
    ::shutdown(socket.fd, SHUT_WR);
    // Only the viewer's sending side is shut, so an answer would still be readable here; what
    // comes is the end of the stream.
    auto answer = protocol::read_frame(socket.fd);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::UnexpectedEof);
    EXPECT_TRUE(host.wait_finished());
}

// A refusal shows in two places with the same text: as the Error sent to the viewer and as the
// only problem in the record. The refused request is recorded too.
TEST(FakeHostServer, RefusesAConnectToThatFailsItsChecks) {
    struct Case {
        const char* name;
        ServerMsg::ConnectTo request;
        Options options;
        std::string text;
    };
    // Takes a request the host would accept and changes one thing, so each row that uses it fails
    // on that thing alone.
    auto with = [](auto change) {
        auto request = connect_request();
        change(request);
        return request;
    };
    // Some texts quote the offending value, so the empty target leaves nothing between "Unknown ID
    // " and the full stop.
    const Case cases[] = {
        {"old version", with([](auto& r) { r.version = 16; }), bounded(), "Unsupported protocol version 16."},
        {"other target", with([](auto& r) { r.device_id = "111222333"; }), bounded(), "Unknown ID 111222333."},
        {"empty target", with([](auto& r) { r.device_id.clear(); }), bounded(), "Unknown ID ."},
        {"no device secret", with([](auto& r) { r.viewer.device_secret.clear(); }), bounded(), "Missing device credentials."},
        {"other credentials", connect_request(),
         bounded([](Options& o) { o.expect_viewer = protocol::DeviceAuth{"987654321", "viewer-secret", "other"}; }),
         "Unexpected device credentials."},
        {"access code where a password was expected", connect_request(),
         bounded([](Options& o) { o.expect_with_password = true; }), "with_password is false, expected true."},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Host host(item.options);
        Socket socket = open_connection(host);
        auto answer = ask_server(socket.fd, item.request);
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(*answer, ServerMsg(ServerMsg::Error{item.text}));
        const Record record = host.record();
        EXPECT_EQ(record.connect_to, item.request);
        EXPECT_EQ(record.problems, std::vector<std::string>{item.text});
    }
}

TEST(FakeHostServer, ProblemWhenTheFirstFrameIsNoConnectTo) {
    Host host(bounded());
    Socket socket = open_connection(host);
    ASSERT_TRUE(protocol::write_frame(socket.fd, ServerMsg::RegisterHost{17, "1", "2"}));
    // The viewer neither reads nor closes before this, so the host has to finish by itself after
    // the wrong frame. RegisterHost is the variant 0 named in the problem.
    ASSERT_TRUE(host.wait_finished());
    EXPECT_EQ(host.record().problems, std::vector<std::string>{"expected ConnectTo, got variant 0"});
}

// ---- the key exchange and the hello

TEST(FakeHostHandshake, KeyExchangeFaults) {
    struct Case {
        const char* name;
        fake_host::KeyExchange mode;
        Bytes body;
        ErrorKind kind;
        std::string text;
    };
    // At 33 bytes this lies between the two wrong lengths, 32 and 34, so it is refused for its
    // first byte: 'A' where the other rows carry 'B'.
    Bytes side_a(33, 0);
    side_a[0] = 'A';
    const Case cases[] = {
        {"32-byte body", fake_host::KeyExchange::BadBody, Bytes(32, 'B'), ErrorKind::InvalidData, "key exchange failed"},
        {"34-byte body", fake_host::KeyExchange::BadBody, Bytes(34, 'B'), ErrorKind::InvalidData, "key exchange failed"},
        {"wrong side byte", fake_host::KeyExchange::BadBody, side_a, ErrorKind::InvalidData, "key exchange failed"},
        {"closed", fake_host::KeyExchange::Close, {}, ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Host host(bounded([&](Options& o) { o.key_exchange = item.mode; o.bad_key_exchange_body = item.body; }));
        Socket socket = open_connection(host);
        auto answer = ask_server(socket.fd, connect_request());
        ASSERT_TRUE(answer && answer->is<ServerMsg::HostJoined>());
        // The access code is the right one, so the failure can come only from the host's faulty
        // body or its closing.
        auto channel = handshake(socket.fd, "123456");
        ASSERT_FALSE(channel);
        EXPECT_EQ(channel.error().kind, item.kind);
        EXPECT_EQ(channel.error().text, item.text);
        // Closed by hand, because the destructor would run only after the wait below, and a host
        // still reading from the viewer needs to see the end.
        socket.close();
        EXPECT_TRUE(host.wait_finished());
        EXPECT_FALSE(host.record().key_exchange_done);
    }
}

// The with_password flag of the request decides which secret the host uses: the access code when
// false, the password key when true. The right code therefore fails when it is sent as a password.
TEST(FakeHostHandshake, SecretFollowsWithPassword) {
    struct Case {
        const char* name;
        // Without a value the host has no password, and a request with with_password set can't
        // succeed.
        std::optional<std::string> password_key;
        std::string viewer_secret;
        bool with_password;
        // Decides what the viewer sees after a mismatch: Close gives it the end of the stream,
        // while Answer sends it a message that it can't decrypt, hence PermissionDenied.
        fake_host::WrongSecret wrong_secret;
        bool accepted;
        ErrorKind kind = ErrorKind::Other;  // the viewer's error when not accepted
    };
    const Case cases[] = {
        {"access code", "key", "123456", false, fake_host::WrongSecret::Close, true},
        {"password key", "key", "key", true, fake_host::WrongSecret::Close, true},
        {"wrong code, host closes", "key", "654321", false, fake_host::WrongSecret::Close, false,
         ErrorKind::UnexpectedEof},
        {"wrong code, host answers", "key", "654321", false, fake_host::WrongSecret::Answer, false,
         ErrorKind::PermissionDenied},
        {"code used as password", "key", "123456", true, fake_host::WrongSecret::Answer, false,
         ErrorKind::PermissionDenied},
        {"no password set", std::nullopt, "", true, fake_host::WrongSecret::Answer, false, ErrorKind::PermissionDenied},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Host host(bounded([&](Options& o) { o.password_key = item.password_key; o.wrong_secret = item.wrong_secret; }));
        Viewer viewer = connect_viewer(host, item.viewer_secret, item.with_password);
        const Record record = host.record();
        // True for the wrong secrets as well: the exchange completes without telling whether both
        // sides used the same secret, and the mismatch appears with the first encrypted message.
        EXPECT_TRUE(record.key_exchange_done);
        EXPECT_EQ(record.connect_to->with_password, item.with_password);
        if (item.accepted) {
            ASSERT_TRUE(viewer.reply) << viewer.reply.error().text;
            EXPECT_EQ(*viewer.reply, Message(Message::HelloReply{true, ""}));
            EXPECT_TRUE(record.session_started);
            // The record of messages starts with the Hello itself, which later tests count in
            // their expected sizes.
            EXPECT_EQ(record.messages, (std::vector<Message>{Message::Hello{17, "viewer-pc"}}));
        } else {
            ASSERT_FALSE(viewer.reply);
            EXPECT_EQ(viewer.reply.error().kind, item.kind);
            ::shutdown(viewer.socket.fd, SHUT_RDWR);
            ASSERT_TRUE(host.wait_finished());
            // A second record is needed, as the one above was taken before the host had finished
            // and may lack the error.
            const Record after = host.record();
            ASSERT_TRUE(after.hello_error);
            EXPECT_EQ(after.hello_error->kind, ErrorKind::PermissionDenied);
            EXPECT_FALSE(after.session_started);
        }
        // A wrong secret is kept in hello_error and isn't counted as a problem.
        EXPECT_TRUE(record.problems.empty());
    }
}

TEST(FakeHostHandshake, AnswersTheHelloAsTold) {
    struct Case {
        const char* name;
        fake_host::HelloAnswer answer;
        std::string reason;
        std::optional<Message> expected;  // else the stream ends
    };
    const Case cases[] = {
        {"accepted", fake_host::HelloAnswer::Accept, "", Message::HelloReply{true, ""}},
        {"refused with a reason", fake_host::HelloAnswer::Refuse, "The user declined.",
         Message::HelloReply{false, "The user declined."}},
        {"refused without a reason", fake_host::HelloAnswer::Refuse, "", Message::HelloReply{false, ""}},
        {"another message", fake_host::HelloAnswer::Other, "", Message::SessionEnded{"not a hello reply"}},
        {"closed", fake_host::HelloAnswer::Close, "", std::nullopt},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Host host(bounded([&](Options& o) { o.hello_answer = item.answer; o.refuse_reason = item.reason; }));
        Viewer viewer = connect_viewer(host);
        if (item.expected) {
            ASSERT_TRUE(viewer.reply) << viewer.reply.error().text;
            // The whole message is compared, so the reason for a refusal must come through, and so
            // must its absence.
            EXPECT_EQ(*viewer.reply, *item.expected);
        } else {
            ASSERT_FALSE(viewer.reply);
            EXPECT_EQ(viewer.reply.error().kind, ErrorKind::UnexpectedEof);
        }
        // A session starts only on Accept; a refusal, another message or a close leaves the flag
        // unset.
        EXPECT_EQ(host.record().session_started, item.answer == fake_host::HelloAnswer::Accept);
    }
}

TEST(FakeHostHandshake, SilentHelloWaitsForTheViewer) {
    Host host(bounded([&](Options& o) { o.hello_answer = fake_host::HelloAnswer::Silence; }));
    Socket socket = open_connection(host);
    ASSERT_TRUE(ask_server(socket.fd, connect_request()));
    auto channel = handshake(socket.fd, "123456");
    ASSERT_TRUE(channel);
    ASSERT_TRUE(protocol::send_message(channel->sender, Message::Hello{17, "viewer-pc"}));
    // The Hello has been decrypted and recorded at this point, so the host is now withholding its
    // reply.
    ASSERT_TRUE(host.wait_until([](const Record& record) { return !record.messages.empty(); }));
    ::shutdown(socket.fd, SHUT_WR);  // what the viewer's watchdog does
    // Reading still works after the half close, so a late reply would show up here instead of the
    // end of the stream.
    auto reply = protocol::recv_message_encrypted(channel->receiver);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::UnexpectedEof);
    EXPECT_TRUE(host.wait_finished());
}

// A wrong first message is noted as a problem but still gets an answer: the read in the loop
// succeeds, and by then the problem is in the record.
TEST(FakeHostHandshake, ProblemWhenTheHelloIsWrong) {
    struct Case {
        Message first;
        std::string problem;
    };
    const Case cases[] = {
        {Message::Hello{16, "pc"}, "hello with protocol version 16"},
        {Message::Chat{"", "hi"}, "first message is variant 27, not a Hello"},
    };
    for (const auto& item : cases) {
        Host host(bounded());
        Socket socket = open_connection(host);
        ASSERT_TRUE(ask_server(socket.fd, connect_request()));
        auto channel = handshake(socket.fd, "123456");
        ASSERT_TRUE(channel);
        ASSERT_TRUE(protocol::send_message(channel->sender, item.first));
        ASSERT_TRUE(protocol::recv_message_encrypted(channel->receiver));
        EXPECT_EQ(host.record().problems, std::vector<std::string>{item.problem});
    }
}

// ---- the session

std::vector<Message> one_of_each() {
    // The position in this list is the variant index, counted from 0: Hello is 0, Chat is 27 and
    // RecordingState is 38. A new message type has to be inserted at its own index, or the check
    // in the next test fails.
    return {
        Message::Hello{17, "host"},
        Message::HelloReply{false, "why"},
        Message::Video{640, 480, true, Bytes{0, 0, 0, 1, 0x65}},
        Message::KeyframeRequest{},
        Message::SessionEnded{"bye"},
        Message::MouseMove{0.25f, 0.75f},
        Message::MouseButton{protocol::MouseButton::Middle, true},
        Message::Scroll{-3},
        Message::Key{"Enter", true},
        Message::Clipboard{"copied"},
        Message::ListDir{"C:\\"},
        Message::DirListing{"C:\\", std::nullopt, {protocol::DirEntry{"a.txt", "C:\\a.txt", false, 3}}, "denied"},
        Message::FileStart{4, "a.txt", 3, "C:\\in"},
        Message::FileChunk{4, Bytes{1, 2, 3}},
        Message::FileEnd{4},
        Message::FileStatus{4, true, "saved"},
        Message::FileRequest{5, "C:\\a.txt"},
        Message::RemoteNotice{"notice"},
        Message::ControlState{false, "other", 2},
        Message::RequestControl{},
        Message::ReleaseControl{},
        Message::ControlRequest{7, "Ann"},
        Message::ControlAnswer{7, true},
        Message::ControlDeclined{"Ann"},
        Message::WithdrawControlRequest{},
        Message::ControlRequestWithdrawn{7},
        Message::Audio{3, Bytes(163, 0x11)},
        Message::Chat{"Ann", "hello"},
        Message::AiStatus{true, "Ollama", {"chat", "voice"}},
        Message::AiPermission{true, "ok"},
        Message::Guide{protocol::GuideStep{1, 2, "Click", "", protocol::GuideBox{1, 2, 3, 4}}},
        Message::GuideHidden{},
        Message::Monitors{{protocol::MonitorInfo{0, "Screen", 1920, 1080, true}}, 0},
        Message::SelectMonitor{1},
        Message::HostInfo{true, "Windows 11"},
        Message::CtrlAltDel{},
        Message::SetPrivacy{true, false},
        Message::PrivacyState{true, true, "failed"},
        Message::RecordingState{true},
    };
}

TEST(FakeHostSession, SendsTheScriptInOrder) {
    const auto messages = one_of_each();
    // Catches a message type that was added to the protocol but not to the list above.
    ASSERT_EQ(messages.size(), protocol::message_variant_count);
    Options options = bounded();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        ASSERT_EQ(messages[i].index(), i);
        options.script.push_back(fake_host::step::Send{messages[i]});
    }
    Host host(options);
    Viewer viewer = open_session(host);
    // open_session has already taken the HelloReply, so the first message read here is the first
    // of the script.
    for (const auto& expected : messages) {
        auto got = viewer.receive();
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, expected);
    }
}

TEST(FakeHostHostile, FloodsAndStopsReadingWhenTold) {
    // A small receive buffer gives unread data little room at the host's end, so the viewer's
    // writes stall sooner.
    Options options = bounded([](Options& o) { o.receive_buffer = 4096; });
    // The different last message proves the count: 999 or 1001 repeats would put the wrong message
    // at one of the reads below.
    options.script = {fake_host::step::Flood{Message::Chat{"Ann", "again"}, 1000},
                      fake_host::step::Send{Message::Chat{"Ann", "last"}}};
    Host host(options);
    Viewer viewer = open_session(host);
    for (int n = 0; n < 1000; ++n) {
        auto got = viewer.receive();
        ASSERT_TRUE(got) << got.error().text;
        ASSERT_EQ(*got, Message(Message::Chat{"Ann", "again"})) << n;
    }
    auto last = viewer.receive();
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, Message(Message::Chat{"Ann", "last"}));

    // Not reading, the host lets the viewer's writes pile up until they stall.
    viewer.send(Message::Key{"a", true});
    // Shows that the host is reading before it is told to stop, so the stall further down comes
    // from StopReading.
    ASSERT_TRUE(host.wait_until([](const Record& r) { return r.count<Message::Key>() == 1; }));
    ASSERT_TRUE(host.run(fake_host::step::StopReading{}));
    // The old flags are kept for the way back. Without O_NONBLOCK, a full send buffer would block
    // the test for good instead of reporting WouldBlock.
    const int flags = ::fcntl(viewer.socket.fd, F_GETFL);
    ASSERT_EQ(::fcntl(viewer.socket.fd, F_SETFL, flags | O_NONBLOCK), 0);
    std::size_t written = 0;
    std::size_t stalled_at = 0;
    const Message big = Message::Clipboard{std::string(64 * 1024, 'x')};
    // The bound keeps a host that goes on reading from making this endless: 4096 messages of 64
    // KiB come to 256 MiB of text at most.
    for (int n = 0; n < 4096 && stalled_at == 0; ++n) {
        auto sent = protocol::send_message(viewer.channel.sender, big);
        if (!sent) {
            EXPECT_EQ(sent.error().kind, ErrorKind::WouldBlock);
            // The number of messages written whole. If ten went out and the eleventh stalls, this
            // is 10, and the increment below no longer matters because the loop ends.
            stalled_at = written;
        }
        ++written;
    }
    ASSERT_GT(stalled_at, 0u) << "the viewer's writes never stalled";
    // One message is allowed for, in case a read was already under way when the host was told to
    // stop.
    EXPECT_LE(host.record().count<Message::Clipboard>(), 1u);
    // Back to blocking mode before the host resumes reading.
    ASSERT_EQ(::fcntl(viewer.socket.fd, F_SETFL, flags), 0);
    ASSERT_TRUE(host.run(fake_host::step::ResumeReading{}));
    // Reading again, the host takes every message written whole; the frame cut short by the stall
    // then ends the stream once the viewer stops writing.
    ::shutdown(viewer.socket.fd, SHUT_WR);
    ASSERT_TRUE(host.wait_until([&](const Record& r) { return r.viewer_end.has_value(); }));
    // Exact equality: the frame that was cut short must not be counted, and none of the whole ones
    // may be lost.
    EXPECT_EQ(host.record().count<Message::Clipboard>(), stalled_at);
    EXPECT_EQ(host.record().viewer_end->kind, ErrorKind::UnexpectedEof);
}

TEST(FakeHostSession, BrokenFramesEndTheViewersStream) {
    struct Case {
        const char* name;
        // Runs last in the script, after the viewer has confirmed the first message.
        fake_host::Step step;
        ErrorKind kind;
        // Left empty, only the kind of the error is compared, as in the reset row.
        std::string text;
    };
    // The bodies start with little-endian numbers. 39 is one past the last variant, 38. The
    // unsealed frame announces 20 bytes and carries the plain numbers 1 to 20, which fail
    // decryption. 1, 0, 0, 2 announces 33,554,433 bytes, one more than 32 MiB, and is refused by
    // its length alone, since no body follows. Swapped frames fail like a wrong code because each
    // has to be opened in the order it was sealed.
    const Case cases[] = {
        {"undecodable body", fake_host::step::SendSealed{Bytes{39, 0, 0, 0}}, ErrorKind::InvalidData,
         "invalid value: integer `39`, expected variant index 0 <= i < 39"},
        {"empty body", fake_host::step::SendSealed{Bytes{}}, ErrorKind::InvalidData, "io error: unexpected end of file"},
        {"out of order", fake_host::step::SendSwapped{Message::Chat{"a", "1"}, Message::Chat{"a", "2"}},
         ErrorKind::PermissionDenied, "decryption failed (wrong access code?)"},
        {"unsealed frame", fake_host::step::SendRaw{Bytes{20, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                                          16, 17, 18, 19, 20}},
         ErrorKind::PermissionDenied, "decryption failed (wrong access code?)"},
        {"huge frame", fake_host::step::SendRaw{Bytes{1, 0, 0, 2}}, ErrorKind::InvalidData, "frame too large"},
        {"reset", fake_host::step::Reset{}, ErrorKind::ConnectionReset, ""},
        {"closed", fake_host::step::Close{}, ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Options options = bounded();
        // The broken frame follows once the viewer has read the message before it.
        options.script = {fake_host::step::Send{Message::Chat{"Ann", "before"}},
                          fake_host::step::WaitFor{[](const Record& r) { return r.count<Message::KeyframeRequest>() > 0; }},
                          item.step};
        Host host(options);
        Viewer viewer = open_session(host);
        auto first = viewer.receive();
        ASSERT_TRUE(first) << first.error().text;
        EXPECT_EQ(*first, Message(Message::Chat{"Ann", "before"}));
        // Releases the WaitFor step. Without this order a reset could throw away the first message
        // while it was still unread in the viewer's buffer.
        viewer.send(Message::KeyframeRequest{});
        auto broken = viewer.receive();
        ASSERT_FALSE(broken);
        EXPECT_EQ(broken.error().kind, item.kind);
        if (!item.text.empty()) {
            EXPECT_EQ(broken.error().text, item.text);
        }
    }
}

TEST(FakeHostSession, RecordsWhatTheViewerSendsInOrder) {
    // Keeps the host from answering RequestControl, as the viewer reads nothing after the hello
    // reply in this test.
    Host host(bounded([&](Options& o) { o.reactions.control = fake_host::ControlReply::None; }));
    Viewer viewer = open_session(host);
    const std::vector<Message> sent = {
        Message::MouseMove{0.5f, 0.5f}, Message::MouseButton{protocol::MouseButton::Primary, true},
        Message::Key{"a", true},        Message::Key{"a", false},
        Message::Scroll{2},             Message::RequestControl{},
        Message::Chat{"", "hi"},        Message::RecordingState{true},
    };
    for (const auto& message : sent) viewer.send(message);
    // The extra one is the Hello: eight messages are sent here and nine recorded.
    ASSERT_TRUE(host.wait_until([&](const Record& record) { return record.messages.size() == sent.size() + 1; }));
    std::vector<Message> expected{Message::Hello{17, "viewer-pc"}};
    expected.insert(expected.end(), sent.begin(), sent.end());
    const Record record = host.record();
    EXPECT_EQ(record.messages, expected);
    // Both the press and the release of the key count, as the count goes by message type and not
    // by content.
    EXPECT_EQ(record.count<Message::Key>(), 2u);
    EXPECT_EQ(record.all<Message::Chat>(), (std::vector<Message::Chat>{Message::Chat{"", "hi"}}));
}

TEST(FakeHostSession, RecordsHowTheViewerLeft) {
    Host host(bounded());
    {
        // The viewer is destroyed at the end of this inner scope, which closes its socket while
        // the host lives on to record it.
        Viewer viewer = open_session(host);
    }
    ASSERT_TRUE(host.wait_finished());
    const Record record = host.record();
    ASSERT_TRUE(record.viewer_end);
    EXPECT_EQ(record.viewer_end->kind, ErrorKind::UnexpectedEof);
}

TEST(FakeHostSession, RunSendsOnlyOnALiveSession) {
    Host host(bounded());
    // No viewer has connected yet, so there is no session to send on and the call reports false
    // instead of waiting for one.
    EXPECT_FALSE(host.send(Message::Chat{"Ann", "too early"}));
    Viewer viewer = open_session(host);
    // Sending depends on the host having marked the session as started, so the test waits for that
    // mark and not just for the hello reply.
    ASSERT_TRUE(host.wait_until([](const Record& record) { return record.session_started; }));
    EXPECT_TRUE(host.send(Message::Chat{"Ann", "now"}));
    auto got = viewer.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Message(Message::Chat{"Ann", "now"}));
    // The step itself succeeds although it ends the session; the failures follow in the viewer's
    // read and in the later send.
    EXPECT_TRUE(host.run(fake_host::step::Close{}));
    EXPECT_FALSE(viewer.receive());
    ASSERT_TRUE(host.wait_finished());
    EXPECT_FALSE(host.send(Message::Chat{"Ann", "too late"}));
}

// Reads messages until one satisfies `last`, returning all of them.
std::vector<Message> receive_until(Viewer& viewer, const std::function<bool(const Message&)>& last) {
    std::vector<Message> got;
    for (;;) {
        auto message = viewer.receive();
        if (!message) {
            // Not fatal, so the caller gets what arrived before the end and has to check the size
            // or content before relying on the last message.
            ADD_FAILURE() << "stream ended: " << message.error().text;
            return got;
        }
        got.push_back(std::move(*message));
        // The stored copy is tested, since message has been moved from. The message that satisfies
        // last is part of the result.
        if (last(got.back())) return got;
    }
}

TEST(FakeHostFiles, ReceivesUploadsAndKeepsEveryByte) {
    // The sizes lie around the chunk limit: no chunk at all, exactly one full chunk, and a full
    // chunk followed by one of a single byte.
    for (const std::size_t size : {std::size_t{0}, std::size_t{65'536}, std::size_t{65'537}}) {
        SCOPED_TRACE(size);
        Host host(bounded());
        Viewer viewer = open_session(host);
        const Bytes content = pattern(size);
        viewer.send(Message::FileStart{1, "data.bin", size, "C:\\Users\\Public"});
        // The min cuts the last chunk: for 65537 bytes the second round starts at 65536 and sends
        // one byte. For size 0 the body never runs, and FileStart is followed directly by FileEnd.
        for (std::size_t at = 0; at < size; at += 65'536)
            viewer.send(Message::FileChunk{1, Bytes(content.begin() + at, content.begin() + std::min(size, at + 65'536))});
        viewer.send(Message::FileEnd{1});
        // The status answers FileEnd, so once it has arrived the upload in the record is complete
        // and needs no further wait.
        auto status = viewer.receive();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, Message(Message::FileStatus{1, true, "saved data.bin"}));
        const Record record = host.record();
        const fake_host::Upload* upload = record.upload(1);
        ASSERT_NE(upload, nullptr);
        EXPECT_EQ(upload->name, "data.bin");
        EXPECT_EQ(upload->dest_dir, "C:\\Users\\Public");
        EXPECT_EQ(upload->size, size);
        EXPECT_TRUE(upload->bytes == content);
        EXPECT_TRUE(upload->ended && upload->ok);
    }
}

TEST(FakeHostFiles, RefusesFaultyUploads) {
    struct Case {
        const char* name;
        std::vector<Message> sent;
        Message::FileStatus status;
    };
    // A short upload is noticed at its FileEnd, but one byte too many is refused at the chunk,
    // without a FileEnd. Chunks and ends for an id that was never started are answered under that
    // same id.
    const Case cases[] = {
        {"incomplete", {Message::FileStart{2, "a", 2, {}}, Message::FileChunk{2, Bytes{1}}, Message::FileEnd{2}},
         {2, false, "incomplete (1 of 2 bytes)"}},
        {"more than announced", {Message::FileStart{2, "a", 1, {}}, Message::FileChunk{2, Bytes{1, 2}}},
         {2, false, "received more data than announced"}},
        {"unknown chunk", {Message::FileChunk{9, Bytes{1}}}, {9, false, "unknown transfer"}},
        {"unknown end", {Message::FileEnd{9}}, {9, false, "unknown transfer"}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Host host(bounded());
        Viewer viewer = open_session(host);
        for (const auto& message : item.sent) viewer.send(message);
        auto status = viewer.receive();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, Message(item.status));
    }
}

TEST(FakeHostFiles, ServesDownloadsFromItsFiles) {
    // Fixes the size at which the host splits a download, on which the expected number of messages
    // below depends.
    Options options = bounded([&](Options& o) { o.download_chunk = 65'536; });
    for (const std::size_t size : {std::size_t{0}, std::size_t{65'536}, std::size_t{65'537}})
        options.files[fmt::format("C:\\Shared\\file{}.bin", size)] = pattern(size);
    Host host(options);
    Viewer viewer = open_session(host);
    // Every request gets an id of its own, so a message left over from an earlier download would
    // fail the comparisons.
    std::uint32_t id = 1;
    for (const auto& [path, content] : options.files) {
        SCOPED_TRACE(path);
        viewer.send(Message::FileRequest{id, path});
        // The result holds FileStart, the chunks in between and FileEnd, which is why two messages
        // are the least possible.
        const auto got = receive_until(viewer, [](const Message& m) { return m.is<Message::FileEnd>(); });
        ASSERT_GE(got.size(), 2u);
        // "C:\Shared\" is 10 characters long, so the rest of the path is the bare file name.
        EXPECT_EQ(got.front(), Message(Message::FileStart{id, path.substr(10), content.size(), std::nullopt}));
        Bytes joined;
        // Leaves out the first and the last message. Everything between them has to be a chunk of
        // this download.
        for (std::size_t i = 1; i + 1 < got.size(); ++i) {
            const auto* chunk = got[i].get<Message::FileChunk>();
            ASSERT_NE(chunk, nullptr);
            EXPECT_EQ(chunk->id, id);
            EXPECT_LE(chunk->data.size(), 65'536u);
            joined.insert(joined.end(), chunk->data.begin(), chunk->data.end());
        }
        // The division rounds up: 0 bytes give 2 messages, 65536 give 3, and 65537 give 4.
        EXPECT_EQ(got.size(), 2 + (content.size() + 65'535) / 65'536);
        EXPECT_TRUE(joined == content);
        EXPECT_EQ(got.back(), Message(Message::FileEnd{id}));
        ++id;
    }
    viewer.send(Message::FileRequest{id, "C:\\missing.txt"});
    // A missing file is answered with a FileStatus alone, with no FileStart before it. The id is 4
    // here, after three downloads.
    auto status = viewer.receive();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, Message(Message::FileStatus{id, false, "not found: C:\\missing.txt"}));

    viewer.send(Message::ListDir{"C:\\Shared"});
    auto listing = viewer.receive();
    ASSERT_TRUE(listing && listing->is<Message::DirListing>());
    // A reference into listing, which has to stay alive and unchanged while the entries are
    // checked.
    const auto& entries = listing->get<Message::DirListing>()->entries;
    // The folder is never set up as such; the host derives its listing from the paths in
    // options.files.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (protocol::DirEntry{"file0.bin", "C:\\Shared\\file0.bin", false, 0}));
}

TEST(FakeHostReactions, AnswerAsAHostWould) {
    struct Case {
        const char* name;
        fake_host::Reactions reactions;
        Message sent;
        // Without a value the host must stay silent, which the marker in the script makes visible.
        std::optional<Message> answer;
    };
    auto reactions = [](const std::function<void(fake_host::Reactions&)>& change) {
        fake_host::Reactions reactions;
        change(reactions);
        return reactions;
    };
    // Chat echo isn't mentioned here because it is off unless a test turns it on, as the last row
    // relies on.
    const auto none = reactions([](auto& r) {
        r.files = false;
        r.control = fake_host::ControlReply::None;
    });
    // Rows with {} use the default reactions, which grant control to the name from the Hello.
    // Turning files off also silences directory listings and the "unknown transfer" status that
    // FileEnd{3} would otherwise get.
    const Case cases[] = {
        {"control granted", {}, Message::RequestControl{}, Message::ControlState{true, "viewer-pc", 1}},
        {"control released", {}, Message::ReleaseControl{}, Message::ControlState{false, std::nullopt, 1}},
        {"control declined", reactions([](auto& r) { r.control = fake_host::ControlReply::Decline; }), Message::RequestControl{},
         Message::ControlDeclined{"Remote user"}},
        {"chat echoed", reactions([](auto& r) { r.echo_chat = true; }), Message::Chat{"", "hi"}, Message::Chat{"Remote user", "hi"}},
        {"privacy", reactions([](auto& r) { r.privacy = true; }), Message::SetPrivacy{true, false}, Message::PrivacyState{true, false, std::nullopt}},
        {"no control answer", none, Message::RequestControl{}, std::nullopt},
        {"no file answer", none, Message::FileEnd{3}, std::nullopt},
        {"no listing", none, Message::ListDir{"C:\\"}, std::nullopt},
        {"no echo", none, Message::Chat{"", "hi"}, std::nullopt},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Options options = bounded([&](Options& o) { o.reactions = item.reactions; });
        // A marker after the answer shows that nothing else was sent before it.
        options.script = {fake_host::step::WaitFor{[](const Record& r) { return r.count<Message::CtrlAltDel>() > 0; }},
                          fake_host::step::Send{Message::GuideHidden{}}};
        Host host(options);
        Viewer viewer = open_session(host);
        viewer.send(item.sent);
        // The Hello and the message under test make two. Only when both are recorded is the
        // CtrlAltDel sent that lets the script go on to its marker.
        ASSERT_TRUE(host.wait_until([](const Record& r) { return r.messages.size() == 2; }));
        viewer.send(Message::CtrlAltDel{});
        const auto got = receive_until(viewer, [](const Message& m) { return m.is<Message::GuideHidden>(); });
        std::vector<Message> expected;
        if (item.answer) expected.push_back(*item.answer);
        expected.push_back(Message::GuideHidden{});
        // The list holds everything up to the marker, so an unexpected extra answer fails the
        // comparison just as a missing one does.
        EXPECT_EQ(got, expected);
    }
}

// A video source whose pictures are numbered bytes.
std::function<fake_host::VideoSource()> numbered_pictures() {
    // The outer function makes a fresh source on each call, with a counter of its own that starts
    // at 0.
    return [] {
        // The lambda has to be mutable because it advances its own copy of n. The byte wraps from
        // 255 to 0 after 256 pictures.
        return [n = std::uint8_t{0}](bool keyframe) mutable -> std::expected<fake_host::VideoFrame, std::string> {
            return fake_host::VideoFrame{64, 48, keyframe, Bytes{0, 0, 0, 1, n++}};
        };
    };
}

TEST(FakeHostVideo, StreamsPicturesAndHonoursKeyframeRequests) {
    Options options = bounded([&](Options& o) { o.video = numbered_pictures(); });
    options.script = {fake_host::step::StreamVideo{3},
                      fake_host::step::WaitFor{[](const Record& r) { return r.count<Message::KeyframeRequest>() > 0; }},
                      fake_host::step::StreamVideo{2}};
    Host host(options);
    Viewer viewer = open_session(host);
    std::vector<Message> got;
    for (int i = 0; i < 3; ++i) got.push_back(*viewer.receive());
    // The script waits for this request after its third picture, so the two reads below would get
    // nothing without it.
    viewer.send(Message::KeyframeRequest{});
    for (int i = 0; i < 2; ++i) got.push_back(*viewer.receive());
    // The first picture is a keyframe without being asked for, and so is the first after the
    // request. The last byte runs on from 2 to 3, so both StreamVideo steps draw on the same
    // source.
    const std::vector<Message> expected = {
        Message::Video{64, 48, true, Bytes{0, 0, 0, 1, 0}},  Message::Video{64, 48, false, Bytes{0, 0, 0, 1, 1}},
        Message::Video{64, 48, false, Bytes{0, 0, 0, 1, 2}}, Message::Video{64, 48, true, Bytes{0, 0, 0, 1, 3}},
        Message::Video{64, 48, false, Bytes{0, 0, 0, 1, 4}},
    };
    EXPECT_EQ(got, expected);
}

TEST(FakeHostVideo, EndlessStreamStopsWithTheSession) {
    Options options = bounded([&](Options& o) { o.video = numbered_pictures(); });
    // A count of 0 means no end, so the script can't finish by itself; the stream stops when the
    // viewer leaves.
    options.script = {fake_host::step::StreamVideo{0, 1ms}};
    Host host(options);
    {
        Viewer viewer = open_session(host);
        // Three pictures prove that the stream is running before the viewer goes out of scope and
        // closes its socket.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(viewer.receive());
    }
    EXPECT_TRUE(host.wait_finished());
}

TEST(FakeHostScript, FaultsOfTheScriptAreProblems) {
    struct Case {
        const char* name;
        fake_host::Step step;
        std::string problem;
    };
    // The wait limit of 10 ms reappears in the problem's text. The second row leaves options.video
    // unset, so there is nothing to stream from.
    const Case cases[] = {
        {"wait runs out", fake_host::step::WaitFor{[](const Record&) { return false; }, 10ms},
         "script: a condition did not come true within 10 ms"},
        {"no video source", fake_host::step::StreamVideo{1}, "script: no video source"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Options options = bounded();
        options.script = {item.step, fake_host::step::Send{Message::Chat{"", "never"}}};
        Host host(options);
        Viewer viewer = open_session(host);
        // The script runs beside the test, so the problem may come some time after the session has
        // been accepted.
        ASSERT_TRUE(host.wait_until([](const Record& r) { return !r.problems.empty(); }));
        EXPECT_EQ(host.record().problems, std::vector<std::string>{item.problem});
    }
}

// ---- lifetime

TEST(FakeHostLifetime, StopsByItselfWhenItsLifetimeHasPassed) {
    Options options;
    options.server_reply = fake_host::ServerReply::Silence;
    // The host stays silent and the viewer doesn't close, so only this short lifetime can end the
    // blocking read in ask_server.
    options.lifetime = 50ms;
    Host host(options);
    Socket socket = open_connection(host);
    auto answer = ask_server(socket.fd, connect_request());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::UnexpectedEof);
    EXPECT_TRUE(host.wait_finished());
}

TEST(FakeHostLifetime, DestructionEndsTheSession) {
    // Held by pointer so that the host can be destroyed while its viewer is still connected.
    auto host = std::make_unique<Host>(bounded());
    Viewer viewer = open_session(*host);
    host.reset();
    // Would block if the destructor left the connection open; instead the viewer meets the end of
    // the stream.
    auto message = viewer.receive();
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().kind, ErrorKind::UnexpectedEof);
}

TEST(FakeHostLifetime, ServesItsConnectionsThenRefuses) {
    Host host(bounded([&](Options& o) { o.max_connections = 2; }));
    for (int n = 1; n <= 2; ++n) {
        {
            // The viewer leaves at the end of this scope, so the host can finish this connection
            // before the next one is made.
            Viewer viewer = open_session(host);
        }
        ASSERT_TRUE(host.wait_finished());
        // The count keeps adding up over the connections, reading 1 after the first viewer and 2
        // after the second.
        EXPECT_EQ(host.record().connections, n);
    }
    // After the second connection the host no longer listens, so the system itself refuses the
    // third.
    EXPECT_EQ(tcp_pair::dial(host.port()), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(FakeHostLifetime, StartReportsAPortInUse) {
    Host first(bounded());
    // start returns the failure as a value that can be examined. first has to stay alive here,
    // because it is what keeps the port taken.
    auto second = Host::start(bounded([&](Options& o) { o.port = first.port(); }));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::AddrInUse);
}

}  // namespace
