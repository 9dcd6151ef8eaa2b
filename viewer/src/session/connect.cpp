// The connect sequence: the rendezvous server, the key exchange, the hello, and the session's
// threads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "applog.h"
#include "channel.h"
#include "frame.h"
#include "net.h"
#include "server_msg.h"
#include "session/session.h"
#include "session/receive.h"
#include "threads.h"

namespace session {

namespace {

using protocol::Message;
using protocol::ServerMsg;

// Both texts stand for a failed read of the host's first encrypted answer in `connect`;
// `with_password` picks which one the user sees.
constexpr std::string_view wrong_code_text = "Access denied: wrong access code.";
constexpr std::string_view wrong_password_text =
    "Access denied: wrong password (or the remote computer has no password set, or password logins are "
    "blocked for a few minutes after wrong attempts).";

// A clipboard that never holds text, for a session without a window.
class NoClipboard final : public clipboard::Layer {
public:
    // Having no text is a normal answer here, while `set_text` reports an error, so a caller can
    // tell that nothing was placed.
    std::optional<std::string> get_text() override { return std::nullopt; }
    std::expected<void, std::string> set_text(std::string_view) override {
        return std::unexpected(std::string("no clipboard available"));
    }
};

// Splits "host:port" at its last colon; a host in square brackets loses them.
std::optional<std::pair<std::string, std::uint16_t>> split_server(std::string_view server) {
    // The last colon is the one before the port even when the host is an IPv6 address: "[::1]:80"
    // gives "[::1]" and "80".
    const std::size_t colon = server.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = server.substr(0, colon);
    const std::string_view port_text = server.substr(colon + 1);
    std::uint16_t port = 0;
    // The number must fill the whole text and fit 16 bits: "80x" stops before the "x" and is
    // refused, "65536" is out of range. Port 0 passes.
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) return std::nullopt;
    // The size test keeps `front` and `back` off an empty host, as in ":80". "[]:80" becomes empty
    // here and is refused by the next check.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
    return std::pair{std::string(host), port};
}

// Waits for a non-blocking connect to finish, at most `limit`.
protocol::Result<void> finish_connect(int fd, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so neither an interrupted poll nor an early wake-up lengthens
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remainder is cut to whole milliseconds, so less than 1 ms counts as used up, and a
        // limit of 0 fails without polling.
        if (left.count() <= 0) return protocol::fail(protocol::ErrorKind::TimedOut, "connection timed out");
        pollfd entry{fd, POLLOUT, 0};
        // `poll` takes an int, so one wait is capped at 1,000,000,000 ms (about 11 days); a longer
        // limit simply goes round the loop again.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1'000'000'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return protocol::fail_last_os();
        }
        if (ready == 0) continue;  // the deadline check above ends the wait
        // A ready socket only means that the attempt has ended, well or badly. SO_ERROR holds the
        // result: 0 for connected, else the errno value of the failure.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return protocol::fail_last_os();
        if (error != 0) return protocol::fail_os(error);
        return {};
    }
}

// Connects in non-blocking mode so that `limit` bounds the wait instead of the system's own, much
// longer one, then hands back a blocking socket.
protocol::Result<Socket> open_connection(const SocketAddress& address, std::chrono::milliseconds limit) {
    Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0) return protocol::fail_last_os();
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect that is still under way; any
        // other error is final. A connect that succeeds at once skips the wait.
        if (errno != EINPROGRESS) return protocol::fail_last_os();
        if (auto done = finish_connect(socket.fd(), limit); !done) return std::unexpected(done.error());
    }
    // Only O_NONBLOCK is cleared and the other status flags stay. The send time-out set later
    // needs a blocking socket to have any effect.
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) < 0) return protocol::fail_last_os();
    return socket;
}

// Sets the socket's send time-out (SO_SNDTIMEO); a failure is logged at DEBUG and otherwise ignored.
void limit_send_wait(int fd, std::chrono::milliseconds limit) {
    // The time is split into whole seconds and the rest in microseconds: 1500 ms gives 1 s and
    // 500,000 µs. A limit of 0 would mean no time-out at all to the system.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    const timeval wait{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) {
        applog::debug("couldn't set the send time-out: {}", protocol::IoError::last_os().text);
    }
}

// A view of the same memory, not a copy: `text` must outlive the result.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Accepts only literal IPv4 or IPv6 addresses and never does a lookup; a host name gives nothing,
// which sends `system_resolve` on to `getaddrinfo`.
std::optional<SocketAddress> numeric_address(std::string_view host, std::uint16_t port) {
    // `inet_pton` reads up to a zero byte, which a string_view doesn't promise, hence the copy.
    const std::string text(host);
    SocketAddress address;
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        // Socket addresses carry the port in network byte order, high byte first: port 80 is
        // stored as the bytes 0 and 80.
        v4.sin_port = htons(port);
        std::memcpy(&address.storage, &v4, sizeof v4);
        address.length = sizeof v4;
        return address;
    }
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&address.storage, &v6, sizeof v6);
        address.length = sizeof v6;
        return address;
    }
    return std::nullopt;
}

// An empty result covers a malformed "host:port" as well as a failed lookup; `connect_to_server`
// gives the same "Can't find server" text for both.
std::vector<SocketAddress> system_resolve(std::string_view server) {
    const auto parts = split_server(server);
    if (!parts) return {};
    const auto& [host, port] = *parts;
    if (auto address = numeric_address(host, port)) return {*address};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type `getaddrinfo` would list the same address once for each type it knows.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
    std::vector<SocketAddress> addresses;
    for (const addrinfo* item = found; item != nullptr; item = item->ai_next) {
        // The copy below goes into a fixed-size sockaddr_storage, so an entry that wouldn't fit is
        // passed over.
        if (item->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress address;
        std::memcpy(&address.storage, item->ai_addr, item->ai_addrlen);
        address.length = item->ai_addrlen;
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

// `connect_timeout` bounds the TCP connect alone; the lookup runs before it and isn't counted.
std::expected<Socket, std::string> connect_to_server(std::string_view server, const ConnectOptions& options) {
    const std::vector<SocketAddress> addresses = options.resolver ? options.resolver(server) : system_resolve(server);
    if (addresses.empty()) return std::unexpected(fmt::format("Can't find server '{}'. Check Settings.", server));
    // Only the first address is tried.
    auto socket = open_connection(addresses.front(), options.connect_timeout);
    if (!socket) return std::unexpected(fmt::format("Could not reach server {}: {}", server, socket.error().text));
    // With TCP_NODELAY small messages go out at once instead of waiting to be joined with later
    // ones. The result is ignored, since the connection also works without it.
    const int on = 1;
    ::setsockopt(socket->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    protocol::enable_keepalive(socket->fd());
    return std::move(*socket);
}

void log_connect_step(std::string_view step) {
    applog::debug("connect: {}", step);
}

std::string secure_connection_error(const protocol::IoError& error) {
    return fmt::format("Secure connection failed: {}", error.text);
}

// Runs the whole sequence on the calling thread and blocks until there is a session or an error
// text for the user. Nothing is started for the session before the host has accepted.
ConnectOutcome connect(const protocol::Config& config, const std::string& host_id, const std::string& secret,
                       bool with_password, gui::ContextHandle gui, const ConnectOptions& options) {
    log_connect_step(fmt::format("opening TCP connection to {}", config.server));
    auto connected = connect_to_server(config.server, options);
    if (!connected) return std::unexpected(std::move(connected.error()));
    // Declared in this order so that a failure releases the channel halves and the watchdog before
    // the connection itself is closed.
    Socket socket = std::move(*connected);
    const int fd = socket.fd();
    // The connection has no read time-out: from here on only the watchdog limits a wait.
    protocol::Watchdog watchdog = protocol::start_watchdog(fd, options.watchdog_limit, "connecting to the host");

    log_connect_step("asking server for the host");
    const protocol::DeviceAuth credentials = config.device_auth();
    log_connect_step(with_password ? "using the computer's permanent password" : "using the one-time access code");
    // The secret isn't part of this request. The server gets the host's id, the device credentials
    // and whether a password is used; the secret goes into the key exchange below.
    const ServerMsg request = ServerMsg::ConnectTo{protocol::protocol_version, host_id, credentials, with_password};
    if (auto written = protocol::write_frame(fd, request); !written) {
        return std::unexpected(fmt::format("Server connection failed: {}", written.error().text));
    }
    auto reply = protocol::read_server_frame(fd);
    if (!reply) return std::unexpected(fmt::format("Server connection failed: {}", reply.error().text));
    if (const auto* error = reply->get<ServerMsg::Error>()) return std::unexpected(protocol::peer_text(error->text));
    if (!reply->is<ServerMsg::HostJoined>()) return std::unexpected(std::string("Unexpected reply from server."));

    log_connect_step("encrypted handshake");
    auto channel = protocol::key_exchange(fd, 0, bytes_of(secret), host_id);
    if (!channel) return std::unexpected(secure_connection_error(channel.error()));
    const std::string name = options.computer_name ? options.computer_name() : protocol::computer_name();
    if (auto sent = protocol::send_message(channel->sender, Message::Hello{protocol::protocol_version, name}); !sent) {
        return std::unexpected(secure_connection_error(sent.error()));
    }
    auto answer = protocol::recv_message_encrypted(channel->receiver);
    // A wrong secret is taken to show up here, as an answer that can't be read with the agreed
    // keys, so the user gets the access text rather than the read's own error.
    if (!answer) return std::unexpected(std::string(with_password ? wrong_password_text : wrong_code_text));
    const auto* hello_reply = answer->get<Message::HelloReply>();
    if (hello_reply == nullptr) return std::unexpected(std::string("Unexpected reply from the remote computer."));
    if (!hello_reply->accepted) return std::unexpected(fmt::format("The remote computer refused: {}", protocol::peer_text(hello_reply->reason)));

    log_connect_step("host accepted (access code correct)");
    // The watchdog's limit is meant for the handshake; left running, it would also apply to the
    // session that follows.
    std::move(watchdog).cancel();
    log_connect_step("connection established; no receive timeout");
    // A host that stops reading must not hold the session for ever: a write that can't be done
    // within the watchdog's time fails (write_gathered holds the time-out over the whole write,
    // however little the host takes now and then), and the session ends with the time-out text.
    limit_send_wait(fd, options.watchdog_limit);

    // The sending half is moved away here, so from now on messages go through `outbox` and
    // `channel->sender` must not be used again.
    protocol::Outbox outbox = protocol::start_session_threads(std::move(channel->sender));
    SharedState state = make_state();
    std::shared_ptr<clipboard::Layer> layer = options.clipboard ? options.clipboard : std::make_shared<NoClipboard>();
    clipboard::LastText clipboard_last = clipboard::start_watcher(
        outbox, [state] { return in_control(state); }, std::move(layer), options.clipboard_interval);
    auto voice = std::make_shared<ai::voice::VoiceCapture>();
    auto recorder = std::make_shared<recording::Recorder>(options.recorder);
    // The callback below owns this route, with its own outbox and shares of `voice` and
    // `recorder`, because chunks can arrive after `connect` has returned.
    MicrophoneRoute route{outbox, voice, recorder};
    audio::MicChunkCallback callback = [route = std::move(route)](std::vector<std::uint8_t> chunk) {
        on_microphone_chunk(route, std::move(chunk));
    };
    auto audio = std::make_shared<Guarded<audio::AudioEngine>>(std::in_place, "viewer", std::move(callback),
                                                                options.audio);

    // The context is handed over through a shared cell because the thread body must be copyable;
    // the thread moves it out and releases it when the loop ends.
    // A picture scaled again for a new size goes to the window as the receive loop's do.
    auto pictures = std::make_shared<ScreenPictures>([state, gui](Frame picture) {
        // The picture is stored before the repaint is asked for, so the repaint finds it. `gui`
        // may be empty, when there is no window.
        state->with([&](SessionState& s) { s.offer_frame(std::move(picture)); });
        if (gui) gui->request_repaint();
    });
    // `gui` and the receiver are moved in, so later code takes the handle from `context->gui`. The
    // other shared parts are copied, as the Session needs them too.
    auto context = std::make_shared<ReceiveContext>(ReceiveContext{
        outbox, state, std::move(gui), std::move(channel->receiver), recorder, audio, voice, clipboard_last,
        options.received_folder, options.video_clock, pictures});
    // A receive loop that fails inside ends the session with its text, as a lost connection does.
    auto stopped = [state, gui = context->gui](const std::string& message) {
        state->with([&](SessionState& s) { s.end_reason = protocol::stopped_text(message); });
        if (gui) gui->request_repaint();
    };
    // Moving the context out empties the cell, so the body can run only once. `stopped` keeps its
    // own copies of the state and the handle, as it may run after that.
    protocol::spawn_detached("", protocol::with_failure([context] { receive_thread_main(std::move(*context)); },
                                                        std::move(stopped)));

    // Built last because it takes over the locals that the threads and callbacks above were given
    // copies of, and with `socket` the connection itself.
    auto session = std::make_unique<Session>(std::move(outbox), host_id, std::move(audio), std::move(state), std::move(voice),
                                             std::move(recorder), std::move(socket), std::move(clipboard_last));
    session->pictures = std::move(pictures);
    return session;
}

// The parameters are taken by value so that the thread owns them. The lambda refers to them, and
// `gui` is copied into `connect`, so the handle passed to the other overload stays usable.
void connect_thread_main(protocol::Config config, std::string host_id, std::string secret, bool with_password,
                         gui::ContextHandle gui, ConnectSlot slot, ConnectOptions options) {
    connect_thread_main([&] { return connect(config, host_id, secret, with_password, gui, options); }, slot, gui);
}

}  // namespace session
