/*
 * Plays the server and the host of a remote session for one viewer at a time on a loopback port,
 * and records what the viewer does. The service thread accepts a connection and takes it through
 * ConnectTo, key exchange and hello, where the options can end it at each stage. An accepted hello
 * starts the session: a reader thread records messages and queues reactions, a script thread runs
 * the steps, and the writer, on the service thread, sends what is queued. The host's mutex guards
 * the record, the current connection and the stopping flag; each connection has a separate lock
 * for its queue.
 */
#include "fake_host.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "channel.h"
#include "codec.h"
#include "frame.h"
#include "threads.h"

namespace fake_host {

using protocol::Bytes;
using protocol::Message;
using protocol::ServerMsg;

namespace {

// Serves a FileRequest from Options::files (done by the writer, so that a large file never holds up
// the reader).
struct ServeFile {
    std::uint32_t id = 0;
    std::string path;
};

using Action = std::variant<step::Send, step::SendSealed, step::SendRaw, step::SendSwapped, step::Reset,
                            step::Close, step::Flood, ServeFile>;

// Writes the lowest byte first: 21 becomes 15 00 00 00 in hexadecimal.
void put_length(std::uint8_t* at, std::uint32_t length) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(length >> (8 * i));
}

// One encrypted frame carrying `plaintext`, sealed with the half's key under its current counter,
// which then advances.
Bytes seal(protocol::ChannelHalf& half, std::span<const std::uint8_t> plaintext) {
    // Room for the length, the ciphertext and the tag of 16 bytes. A plaintext of 5 bytes gives a
    // frame of 25, whose length field says 21, since it doesn't count itself.
    Bytes frame(4 + plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
    put_length(frame.data(), static_cast<std::uint32_t>(frame.size() - 4));
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
    // The counter fills the last 8 of the nonce's 12 bytes, highest byte first, and the first four
    // stay zero. A counter of 258 puts 1 in nonce[10] and 2 in nonce[11].
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(half.counter >> (8 * (7 - i)));
    unsigned long long sealed = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(frame.data() + 4, &sealed, plaintext.data(), plaintext.size(), nullptr,
                                              0, nullptr, nonce.data(), half.key.data());
    // Has to advance after each frame: using a nonce twice under one key breaks the cipher, and
    // the viewer's counter would no longer match.
    ++half.counter;
    return frame;
}

// Accepts both kinds of slash, so "C:\docs\a.txt" and "docs/a.txt" both give "a.txt". A path
// without a slash comes back whole, and one that ends in a slash gives an empty name.
std::string last_component(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns the first fault found, or an empty text when the request is accepted. The text serves
// both as the recorded problem and as the error sent to the viewer.
std::string check_connect_to(const ServerMsg::ConnectTo& request, const Options& options) {
    if (request.version != protocol::protocol_version)
        return fmt::format("Unsupported protocol version {}.", request.version);
    if (request.device_id != options.host_id) return fmt::format("Unknown ID {}.", request.device_id);
    // The fingerprint may be empty: a machine without a machine id sends none.
    if (request.viewer.device_id.empty() || request.viewer.device_secret.empty()) return "Missing device credentials.";
    if (options.expect_viewer && request.viewer != *options.expect_viewer) return "Unexpected device credentials.";
    if (options.expect_with_password && request.with_password != *options.expect_with_password)
        return fmt::format("with_password is {}, expected {}.", request.with_password, *options.expect_with_password);
    return {};
}

struct Listening {
    int socket = -1;
    std::uint16_t port = 0;
};

// With port 0 the system picks a free port, which getsockname() then reads back; the caller gets
// that number rather than the 0 it passed. On success the caller owns the socket.
protocol::Result<Listening> listen_on(std::uint16_t port, int receive_buffer) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return protocol::fail_last_os();
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Set before listening, so that accepted connections take it (and their window) from the start.
    if (receive_buffer > 0) ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first, since close() may overwrite errno.
        const int error = errno;
        ::close(listener);
        return protocol::fail_os(error);
    }
    return Listening{listener, ntohs(address.sin_port)};
}

}  // namespace

// The state of one accepted viewer, shared by the service, reader and script threads and by
// callers of run() and stop(). The shared pointer keeps it valid for a caller that still holds it
// when serve() has finished.
struct Host::Connection {
    int socket = -1;  // the accepted socket; closed by serve() with the host's mutex held
    protocol::ChannelHalf sender;    // the writer's
    protocol::ChannelHalf receiver;  // the reader's
    std::string viewer_name;         // the computer name of the viewer's hello

    std::mutex queue_mutex;
    std::condition_variable queue_changed;
    std::deque<Action> queue;
    // Once set it stays set: enqueue() then refuses, and the writer returns without sending what
    // is still queued.
    bool queue_closed = false;

    bool reading_paused = false;  // step::StopReading (guarded by queue_mutex)

    // Starts true so that the first frame of a stream is asked for as a keyframe. The reader sets
    // it again on a KeyframeRequest and StreamVideo clears it as it asks for a frame.
    std::atomic<bool> keyframe_wanted{true};
    // Must be set before the socket is shut down, or the reader would record the end of the stream
    // as the viewer's doing.
    std::atomic<bool> closed_by_us{false};  // a Reset or Close step, or stop()
    std::atomic<bool> reset{false};
    bool live = false;  // the session runs (guarded by the host's mutex)

    // Held for the whole of a StreamVideo step, so two such steps on one connection run one after
    // the other.
    std::mutex video_mutex;
    VideoSource video;

    // True means queued, not sent: the queue can still close before the writer gets to the action.
    bool enqueue(Action action) {
        {
            std::lock_guard lock(queue_mutex);
            if (queue_closed) return false;
            queue.push_back(std::move(action));
        }
        // The paused reader waits on the same condition: everyone is woken.
        queue_changed.notify_all();
        return true;
    }
    void close_queue() {
        {
            std::lock_guard lock(queue_mutex);
            queue_closed = true;
        }
        queue_changed.notify_all();
    }
};

template <class F>
void Host::change(F&& update) {
    {
        std::lock_guard lock(mutex_);
        update(record_);
    }
    changed_.notify_all();
}

// Takes over a socket that already listens, so that both the public constructor and start() can
// prepare it in their own way.
Host::Host(Options&& options, std::pair<int, std::uint16_t> listening)
    : options_(std::move(options)), listener_(listening.first), port_(listening.second) {
    // A negative result is the only failure; 1 means that the library was initialised before.
    if (sodium_init() < 0) std::abort();
    // Made before the threads start, because the service thread polls it and stop(), which the
    // timer may call, writes to it.
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) std::abort();
    if (options_.lifetime.count() > 0) timer_ = protocol::spawn("", [this] { timer_main(); });
    service_ = protocol::spawn("", [this] { service_main(); });
}

namespace {

// Ends the process when the port can't be had, for the constructor has no way to return an error;
// start() returns it instead.
std::pair<int, std::uint16_t> must_listen(std::uint16_t port, int receive_buffer) {
    auto listening = listen_on(port, receive_buffer);
    if (!listening) {
        std::fprintf(stderr, "fake host: can't listen on 127.0.0.1: %s\n", listening.error().text.c_str());
        std::abort();
    }
    return {listening->socket, listening->port};
}

}  // namespace

// std::move only casts here and the target constructor takes a reference, so the port and buffer
// size are still readable whichever argument is evaluated first.
Host::Host(Options options) : Host(std::move(options), must_listen(options.port, options.receive_buffer)) {}

protocol::Result<std::unique_ptr<Host>> Host::start(Options options) {
    auto listening = listen_on(options.port, options.receive_buffer);
    if (!listening) return std::unexpected(std::move(listening.error()));
    return std::unique_ptr<Host>(new Host(std::move(options), {listening->socket, listening->port}));
}

// The threads use the wake descriptor and the members, so both are joined before anything is
// closed. Calling stop() again after the timer or the test has done so does no harm.
Host::~Host() {
    stop();
    if (service_.joinable()) service_.join();
    if (timer_.joinable()) timer_.join();
    if (listener_ >= 0) ::close(listener_);
    ::close(wake_);
}

std::string Host::address() const { return fmt::format("127.0.0.1:{}", port_); }

// Returns a copy, which doesn't change as the session goes on.
Record Host::record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

// The condition runs with the mutex held, so it must judge by the record it is given and not call
// the host's own methods, such as record(), which would lock again. It is evaluated once more at
// the end, so the result is right also when the wait ended by timeout or stop.
bool Host::wait_until(const std::function<bool(const Record&)>& condition, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Once the fake has stopped and its connection is over, nothing changes any more.
    changed_.wait_for(lock, limit, [&] { return (stopping_ && !current_) || condition(record_); });
    return condition(record_);
}

bool Host::wait_finished(std::chrono::milliseconds limit) const {
    return wait_until([](const Record& record) { return record.finished; }, limit);
}

// Only starts the end and doesn't wait for it; the destructor joins the threads. It breaks each
// kind of wait in turn: the shutdown ends reads and writes on the socket, the notify wakes script
// steps and the timer, closing the queue wakes the writer and a paused reader, and the eventfd
// wakes the poll.
void Host::stop() {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        connection = current_;
        // The socket is valid as long as current_ is set, because serve() closes it and clears
        // current_ under this same mutex. Otherwise the shutdown could hit a descriptor number
        // already given to something else.
        if (connection) {
            connection->closed_by_us = true;
            ::shutdown(connection->socket, SHUT_RDWR);
        }
    }
    changed_.notify_all();
    if (connection) connection->close_queue();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
}

void Host::event(std::string_view text) const {
    if (options_.on_event) options_.on_event(text);
}

// The event comes first because the next line moves the text away, and outside the mutex because
// on_event is the test's code.
void Host::problem(std::string text) {
    event(fmt::format("problem: {}", text));
    change([&](Record& record) { record.problems.push_back(std::move(text)); });
}

void Host::timer_main() {
    std::unique_lock lock(mutex_);
    // Returns true when the host was stopped in time, and then there is nothing to do. Otherwise
    // the lifetime has run out and the whole host stops, not just the current connection.
    if (!changed_.wait_for(lock, options_.lifetime, [&] { return stopping_; })) {
        // stop() takes the same mutex, so it has to be free before the call.
        lock.unlock();
        stop();
    }
}

// Serves one connection to its end before accepting the next, so further viewers wait in the
// listen backlog meanwhile. Only this thread changes listener_ until the destructor has joined it.
void Host::service_main() {
    int served = 0;
    for (;;) {
        std::array<pollfd, 2> watched{pollfd{listener_, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Tested before the listener, so after stop() no new connection is served. The eventfd
        // isn't read, so it stays readable and a stop during serve() is noticed at the next poll.
        if (watched[1].revents != 0) {
            // A viewer whose connect reached the backlog before the fake stopped is closed, not
            // left waiting on a socket nobody will ever accept.
            pollfd listening{listener_, POLLIN, 0};
            while (listener_ >= 0 && ::poll(&listening, 1, 0) == 1) {
                const int pending = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (pending < 0) break;
                // stopping_ is set by now, so serve() just closes the socket and marks the record
                // finished.
                serve(pending);
            }
            break;
        }
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        ++served;
        // Zero means no limit. With a limit of 1 the listener closes right after the first accept,
        // before that viewer is served.
        const bool last = options_.max_connections > 0 && served >= options_.max_connections;
        if (last) {
            // Later connects are refused rather than left waiting in the backlog.
            ::close(listener_);
            listener_ = -1;
        }
        serve(socket);
        if (last) break;
    }
    // From now on a connect is refused at once instead of waiting in the backlog.
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
    }
}

// Reads and drops whatever comes until the viewer closes the connection or the fake stops.
bool Host::wait_closed(int socket) {
    std::array<std::uint8_t, 4096> buffer;
    for (;;) {
        const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;
    }
}

void Host::serve(int socket) {
    auto connection = std::make_shared<Connection>();
    connection->socket = socket;
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock that stop() uses: either stop() finds this connection in current_
        // and shuts it down, or the connection finds stopping_ set here.
        if (stopping_) {
            ::close(socket);
            record_.finished = true;
            changed_.notify_all();
            return;
        }
        current_ = connection;
        // Each connection starts with a fresh record, and only the count goes on. A test must
        // therefore read what it needs about one connection before the next is accepted.
        const int connections = record_.connections + 1;
        record_ = Record{};
        record_.connections = connections;
    }
    changed_.notify_all();
    event("viewer connected");

    run_connection(connection);

    connection->sender = protocol::ChannelHalf{};
    connection->receiver = protocol::ChannelHalf{};
    {
        // Closing the socket, clearing current_ and setting finished happen as one step, so
        // whoever sees finished also finds that run() has no session to act on.
        std::lock_guard lock(mutex_);
        ::close(connection->socket);
        connection->socket = -1;
        current_.reset();
        record_.finished = true;
    }
    changed_.notify_all();
    event("connection closed");
}

// Goes through the stages in order and returns as soon as one ends the connection; serve() cleans
// up after each return. Failures that stop() causes are not recorded as problems.
void Host::run_connection(const std::shared_ptr<Connection>& connection) {
    const int socket = connection->socket;
    auto stopping = [&] {
        std::lock_guard lock(mutex_);
        return stopping_;
    };

    // The rendezvous exchange.
    auto body = protocol::read_frame(socket);
    if (!body) {
        if (!stopping()) problem(fmt::format("no ConnectTo: {}", body.error().text));
        return;
    }
    auto request = protocol::decode_server_msg_full(*body);
    if (!request || !request->is<ServerMsg::ConnectTo>()) {
        problem(request ? fmt::format("expected ConnectTo, got variant {}", request->index())
                        : fmt::format("undecodable ConnectTo: {}", request.error().text));
        return;
    }
    const auto connect_to = *request->get<ServerMsg::ConnectTo>();
    // Recorded before the checks, so a test can look at a request that was refused.
    change([&](Record& record) { record.connect_to = connect_to; });
    event(fmt::format("ConnectTo {} ({})", connect_to.device_id,
                      connect_to.with_password ? "password" : "access code"));
    if (const auto fault = check_connect_to(connect_to, options_); !fault.empty()) {
        problem(fault);
        if (protocol::write_frame(socket, ServerMsg::Error{fault})) wait_closed(socket);
        return;
    }
    // For replies that end the exchange: leaves the viewer to close first, so that it can read the
    // answer. If the write failed, there is nobody to wait for.
    auto answered = [&](protocol::Result<void> written) {
        if (written) wait_closed(socket);
    };
    // Only HostJoined and RawBody lead on to the key exchange; the other replies end the
    // connection here.
    switch (options_.server_reply) {
        case ServerReply::HostJoined:
            if (!protocol::write_frame(socket, ServerMsg::HostJoined{})) return;
            break;
        case ServerReply::RawBody:
            // The viewer decides whether this is a go-ahead; the key exchange follows if it is.
            if (!protocol::write_frame_bytes(socket, options_.raw_server_body)) return;
            break;
        case ServerReply::Error:
            return answered(protocol::write_frame(socket, ServerMsg::Error{options_.server_error_text}));
        case ServerReply::Other:
            // Without a configured reply, the viewer's own ConnectTo goes back, a message it has
            // no reason to expect from a server.
            return answered(protocol::write_frame(socket, options_.other_server_reply.value_or(ServerMsg(connect_to))));
        case ServerReply::ShortFrame: {
            const Bytes short_body{0x09, 0x00, 0x00};
            return answered(protocol::write_frame_bytes(socket, short_body));
        }
        case ServerReply::HugeFrame: {
            std::array<std::uint8_t, 4> length;
            // Announces one byte more than the limit and sends nothing after it, so the viewer has
            // to judge by the length alone.
            put_length(length.data(), protocol::max_frame_length + 1);
            return answered(protocol::write_all(socket, length));
        }
        case ServerReply::Silence:
            wait_closed(socket);
            return;
        case ServerReply::Close:
            return;
    }

    // The key exchange, with the secret the ConnectTo asks for.
    std::string secret = connect_to.with_password ? options_.password_key.value_or("") : options_.access_code;
    // A password was used but the host has none: random bytes stand in for the key, so the
    // exchange runs as usual but with a secret the viewer can't share.
    if (connect_to.with_password && !options_.password_key) {
        std::array<std::uint8_t, 32> unknown;
        randombytes_buf(unknown.data(), unknown.size());
        secret.assign(unknown.begin(), unknown.end());
    }
    switch (options_.key_exchange) {
        case KeyExchange::Close:
            // Reading first keeps the close orderly: unread data would turn it into a reset.
            protocol::read_frame(socket);
            return;
        case KeyExchange::BadBody:
            if (protocol::read_frame(socket) && protocol::write_frame_bytes(socket, options_.bad_key_exchange_body))
                wait_closed(socket);
            return;
        case KeyExchange::Normal:
            break;
    }
    const auto secret_bytes = std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
    auto channel = protocol::key_exchange(socket, 1, secret_bytes, options_.host_id);
    // Wipes this copy only after the exchange, because secret_bytes points into it.
    sodium_memzero(secret.data(), secret.size());
    if (!channel) {
        // A viewer that doesn't take the raw body for a go-ahead closes the connection, which
        // shows up here as an end of file. That is an expected outcome, so it isn't recorded as a
        // problem.
        const bool rejected_raw_reply = options_.server_reply == ServerReply::RawBody &&
                                        channel.error().kind == protocol::ErrorKind::UnexpectedEof;
        if (!stopping() && !rejected_raw_reply) problem(fmt::format("key exchange: {}", channel.error().text));
        return;
    }
    connection->sender = std::move(channel->sender);
    connection->receiver = std::move(channel->receiver);
    change([&](Record& record) { record.key_exchange_done = true; });

    // The hello.
    auto hello = protocol::recv_message_encrypted(connection->receiver);
    if (!hello) {
        if (stopping()) return;
        // Goes into hello_error, not into the problems, since tests with a wrong secret provoke
        // just this.
        change([&](Record& record) { record.hello_error = hello.error(); });
        event(fmt::format("hello unreadable: {}", hello.error().text));
        // PermissionDenied is the one kind of failure that is answered; after others the
        // connection ends without a reply.
        if (options_.wrong_secret == WrongSecret::Answer && hello.error().kind == protocol::ErrorKind::PermissionDenied)
            answered(protocol::send_message(connection->sender, Message::HelloReply{false, "wrong access code"}));
        return;
    }
    // The first message is recorded whatever its type, so it stands at messages[0], ahead of those
    // the reader adds later.
    change([&](Record& record) { record.messages.push_back(*hello); });
    if (const auto* greeting = hello->get<Message::Hello>()) {
        connection->viewer_name = greeting->computer_name;
        event(fmt::format("hello from '{}'", greeting->computer_name));
        if (greeting->version != protocol::protocol_version)
            problem(fmt::format("hello with protocol version {}", greeting->version));
    } else {
        // Only noted as a problem: the configured hello answer still follows, also for a wrong
        // version.
        problem(fmt::format("first message is variant {}, not a Hello", hello->index()));
    }
    switch (options_.hello_answer) {
        case HelloAnswer::Accept: {
            // The session counts as started before the reply goes out, so that a viewer that has the
            // reply finds the session live; steps run meanwhile are queued behind the reply.
            {
                std::lock_guard lock(mutex_);
                // Under the same lock as live, so that no session is marked as started once stop()
                // has run.
                if (stopping_) return;
                connection->live = true;
                record_.session_started = true;
            }
            changed_.notify_all();
            if (!protocol::send_message(connection->sender, Message::HelloReply{true, ""})) {
                std::lock_guard lock(mutex_);
                connection->live = false;
                return;
            }
            break;
        }
        case HelloAnswer::Refuse:
            return answered(protocol::send_message(connection->sender, Message::HelloReply{false, options_.refuse_reason}));
        case HelloAnswer::Other:
            return answered(protocol::send_message(connection->sender, options_.other_hello_answer));
        case HelloAnswer::Silence:
            wait_closed(socket);
            return;
        case HelloAnswer::Close:
            return;
    }
    session(connection);
}

// The writer runs on the calling thread, and its return is what ends the session. A reader that
// finds the stream ended closes the queue, which makes the writer return.
void Host::session(const std::shared_ptr<Connection>& connection) {
    event("session started");

    auto reader = protocol::spawn("", [this, connection] { reader_main(connection); });
    auto script = protocol::spawn("", [this, connection] { script_main(connection); });
    writer_main(connection);

    {
        // The steps before the joins each free a thread: clearing live with the notify ends the
        // script's waits, closing the queue wakes a paused reader, and the shutdown ends a blocked
        // read. Joining earlier could wait for ever.
        std::lock_guard lock(mutex_);
        connection->live = false;
    }
    changed_.notify_all();
    connection->close_queue();
    // After a reset nothing may go out before the abortive close, not even a FIN.
    if (!connection->reset) ::shutdown(connection->socket, SHUT_RDWR);
    reader.join();
    script.join();
}

// Pausing is looked at between messages only, so a reader already waiting in a receive still takes
// in one more message after StopReading.
void Host::reader_main(const std::shared_ptr<Connection>& connection) {
    for (;;) {
        {
            // A paused reader waits until reading resumes or the connection ends.
            std::unique_lock lock(connection->queue_mutex);
            connection->queue_changed.wait(lock,
                                           [&] { return !connection->reading_paused || connection->queue_closed; });
        }
        auto message = protocol::recv_message_encrypted(connection->receiver);
        if (!message) {
            if (!connection->closed_by_us) {
                change([&](Record& record) { record.viewer_end = message.error(); });
                event(fmt::format("viewer's stream ended: {}", message.error().text));
            }
            break;
        }
        // The reaction comes first, so that a script waiting for this message finds its effects.
        react(connection, *message);
        // Dropped only after react(), which needs the data for its size and for keeping the
        // upload. The recorded chunk then has its id but no bytes.
        if (auto* chunk = message->get<Message::FileChunk>(); chunk && !options_.keep_upload_bytes) chunk->data.clear();
        change([&](Record& record) { record.messages.push_back(std::move(*message)); });
    }
    connection->receiver = protocol::ChannelHalf{};
    connection->close_queue();
}

// Runs on the reader thread and only queues its answers, so they go out in turn with the script's
// messages. A message without a branch here, or with its reaction switched off, is merely recorded
// by the reader.
void Host::react(const std::shared_ptr<Connection>& connection, const Message& message) {
    const auto& reactions = options_.reactions;
    auto reply = [&](Message answer) { connection->enqueue(step::Send{std::move(answer)}); };

    if (const auto* start = message.get<Message::FileStart>(); start && reactions.files) {
        event(fmt::format("upload #{}: {} ({} bytes)", start->id, start->name, start->size));
        change([&](Record& record) {
            Upload upload{start->id, start->name, start->size, start->dest_dir, {}, 0, false, false};
            // A repeated id replaces the earlier upload, so its count and result start anew.
            auto same = std::find_if(record.uploads.begin(), record.uploads.end(),
                                     [&](const Upload& item) { return item.id == start->id; });
            if (same != record.uploads.end())
                *same = std::move(upload);
            else
                record.uploads.push_back(std::move(upload));
        });
    } else if (const auto* chunk = message.get<Message::FileChunk>(); chunk && reactions.files) {
        // Filled in under the host's mutex and sent after it is released, so that the queue's lock
        // isn't taken inside it.
        std::optional<Message> answer;
        change([&](Record& record) {
            auto upload = std::find_if(record.uploads.begin(), record.uploads.end(),
                                       [&](const Upload& item) { return item.id == chunk->id; });
            if (upload == record.uploads.end()) {
                answer = Message::FileStatus{chunk->id, false, "unknown transfer"};
            } else if (upload->ended) {
                // A refused transfer's remaining pieces are dropped.
            } else if (upload->received + chunk->data.size() > upload->size) {
                upload->ended = true;
                answer = Message::FileStatus{chunk->id, false, "received more data than announced"};
            } else {
                upload->received += chunk->data.size();
                if (options_.keep_upload_bytes)
                    upload->bytes.insert(upload->bytes.end(), chunk->data.begin(), chunk->data.end());
            }
        });
        if (answer) reply(std::move(*answer));
    } else if (const auto* end = message.get<Message::FileEnd>(); end && reactions.files) {
        std::optional<Message> answer;
        change([&](Record& record) {
            auto upload = std::find_if(record.uploads.begin(), record.uploads.end(),
                                       [&](const Upload& item) { return item.id == end->id; });
            if (upload == record.uploads.end()) {
                answer = Message::FileStatus{end->id, false, "unknown transfer"};
            } else if (!upload->ended) {
                upload->ended = true;
                upload->ok = upload->received == upload->size;
                answer = Message::FileStatus{
                    end->id, upload->ok,
                    upload->ok ? fmt::format("saved {}", upload->name)
                               : fmt::format("incomplete ({} of {} bytes)", upload->received, upload->size)};
            }
        });
        if (answer) {
            event(fmt::format("upload #{}: {}", end->id, answer->get<Message::FileStatus>()->text));
            reply(std::move(*answer));
        }
    } else if (const auto* request = message.get<Message::FileRequest>(); request && reactions.files) {
        event(fmt::format("download #{}: {}", request->id, request->path));
        // The file is looked up by the writer, which also sends the "not found" answer.
        connection->enqueue(ServeFile{request->id, request->path});
    } else if (const auto* list = message.get<Message::ListDir>(); list && reactions.files) {
        Message::DirListing listing{list->path, std::nullopt, {}, std::nullopt};
        // Lists all the configured files whatever directory was asked for; only the listing's own
        // path repeats the request.
        for (const auto& [path, content] : options_.files)
            listing.entries.push_back(protocol::DirEntry{last_component(path), path, false, content.size()});
        reply(std::move(listing));
    } else if (message.is<Message::RequestControl>()) {
        if (reactions.control == ControlReply::Grant)
            reply(Message::ControlState{true, connection->viewer_name, 1});
        else if (reactions.control == ControlReply::Decline)
            reply(Message::ControlDeclined{options_.host_name});
    } else if (message.is<Message::ReleaseControl>()) {
        if (reactions.control != ControlReply::None) reply(Message::ControlState{false, std::nullopt, 1});
    } else if (const auto* chat = message.get<Message::Chat>()) {
        event(fmt::format("chat: {}", chat->text));
        if (reactions.echo_chat) reply(Message::Chat{options_.host_name, chat->text});
    } else if (const auto* status = message.get<Message::AiStatus>()) {
        event(fmt::format("assistant: {} reads {}", status->provider, fmt::join(status->uses, ", ")));
        if (reactions.ai_answer) reply(*reactions.ai_answer);
    } else if (const auto* guide = message.get<Message::Guide>()) {
        event(guide->step ? fmt::format("guide: step {} of {}: {}", guide->step->step_number, guide->step->step_count,
                                        guide->step->instruction)
                          : std::string("guide: off"));
    } else if (message.is<Message::KeyframeRequest>()) {
        // Has an effect on the next frame that a StreamVideo step takes from the source; nothing
        // is sent from here.
        connection->keyframe_wanted = true;
    } else if (const auto* privacy = message.get<Message::SetPrivacy>(); privacy && reactions.privacy) {
        reply(Message::PrivacyState{privacy->blackout, privacy->block_input, std::nullopt});
    } else if (const auto* button = message.get<Message::MouseButton>()) {
        event(fmt::format("mouse button {} {}", static_cast<unsigned>(button->button), button->pressed ? "down" : "up"));
    } else if (const auto* key = message.get<Message::Key>()) {
        event(fmt::format("key {} {}", key->key, key->pressed ? "down" : "up"));
    }
}

// The only sender while the session runs, so frames leave in the order of their counters without a
// lock on the sending half. A false result from an action ends the loop and with it the session.
void Host::writer_main(const std::shared_ptr<Connection>& connection) {
    auto& half = connection->sender;
    const int socket = connection->socket;
    auto send = [&](const Message& message) { return protocol::send_message(half, message).has_value(); };
    for (;;) {
        Action action;
        {
            std::unique_lock lock(connection->queue_mutex);
            connection->queue_changed.wait(lock, [&] { return connection->queue_closed || !connection->queue.empty(); });
            // Tested before the queue is looked at, so actions still waiting are dropped when the
            // session ends.
            if (connection->queue_closed) return;
            action = std::move(connection->queue.front());
            connection->queue.pop_front();
        }
        const bool go_on = std::visit(
            [&]<class A>(A& item) -> bool {
                if constexpr (std::is_same_v<A, step::Send>) {
                    return send(item.message);
                } else if constexpr (std::is_same_v<A, step::SendSealed>) {
                    return protocol::write_all(socket, seal(half, item.plaintext)).has_value();
                } else if constexpr (std::is_same_v<A, step::SendRaw>) {
                    return protocol::write_all(socket, item.bytes).has_value();
                } else if constexpr (std::is_same_v<A, step::SendSwapped>) {
                    // Sealed in the right order and written in reverse: with the counter at 7, the
                    // frame numbered 8 arrives before the one numbered 7.
                    const Bytes first = seal(half, protocol::encode_message(item.first));
                    const Bytes second = seal(half, protocol::encode_message(item.second));
                    return protocol::write_all(socket, second) && protocol::write_all(socket, first);
                } else if constexpr (std::is_same_v<A, step::Reset>) {
                    connection->closed_by_us = true;
                    connection->reset = true;
                    // Lingering with a time of zero makes the close discard unsent data and send a
                    // reset instead of an orderly end.
                    const linger abortive{1, 0};
                    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
                    // Wakes the reader without sending anything; the last close then sends the reset.
                    ::shutdown(socket, SHUT_RD);
                    event("connection reset");
                    return false;
                } else if constexpr (std::is_same_v<A, step::Close>) {
                    connection->closed_by_us = true;
                    ::shutdown(socket, SHUT_RDWR);
                    return false;
                } else if constexpr (std::is_same_v<A, step::Flood>) {
                    // Runs without going back to the queue, so later actions, a Close among them,
                    // wait until all the copies are out or a send fails.
                    for (std::uint64_t n = 0; n < item.count; ++n) {
                        if (!send(item.message)) return false;
                    }
                    return true;
                } else {
                    static_assert(std::is_same_v<A, ServeFile>);
                    const auto file = options_.files.find(item.path);
                    if (file == options_.files.end())
                        return send(Message::FileStatus{item.id, false, fmt::format("not found: {}", item.path)});
                    const Bytes& content = file->second;
                    if (!send(Message::FileStart{item.id, last_component(item.path), content.size(), std::nullopt}))
                        return false;
                    // At least 1, or a chunk size of 0 would keep the loop below from advancing.
                    const std::size_t piece = std::max<std::size_t>(options_.download_chunk, 1);
                    // Ten bytes in pieces of 4 go out as 4, 4 and 2. An empty file skips the loop
                    // and consists of a FileStart and a FileEnd.
                    for (std::size_t at = 0; at < content.size(); at += piece) {
                        const auto end = content.begin() + static_cast<std::ptrdiff_t>(std::min(content.size(), at + piece));
                        if (!send(Message::FileChunk{item.id, Bytes(content.begin() + static_cast<std::ptrdiff_t>(at), end)}))
                            return false;
                    }
                    return send(Message::FileEnd{item.id});
                }
            },
            action);
        if (!go_on) return;
    }
}

// Runs the steps in order until the session ends. A step that returns false doesn't stop the
// script; the next one is still tried.
void Host::script_main(const std::shared_ptr<Connection>& connection) {
    for (const auto& item : options_.script) {
        {
            std::lock_guard lock(mutex_);
            if (!connection->live || stopping_) return;
        }
        // Hands over a copy of the step, so the script is complete again for the next connection.
        execute(connection, item);
    }
}

// Runs the step on the caller's thread, alongside the script, and returns only when it is done,
// which for WaitFor or StreamVideo can take long. False also means that no session is live.
bool Host::run(Step item) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        if (!current_ || !current_->live) return false;
        connection = current_;
    }
    return execute(connection, std::move(item));
}

// Steps about waiting, pausing and video are carried out here, while the sending and closing ones
// go to the writer's queue.
bool Host::execute(const std::shared_ptr<Connection>& connection, Step item) {
    // Waits up to `limit` for the condition, the end of the session or the fake's stop.
    auto wait = [&](std::chrono::milliseconds limit, const std::function<bool(const Record&)>& condition) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit,
                          [&] { return stopping_ || !connection->live || (condition && condition(record_)); });
        // Judged again after the wait, so a condition that holds when the session ends still
        // counts. Without a condition the result is false, which Pause ignores.
        return condition && condition(record_);
    };
    return std::visit(
        [&]<class S>(S& action) -> bool {
            if constexpr (std::is_same_v<S, step::WaitFor>) {
                if (wait(action.limit, action.condition)) return true;
                problem(fmt::format("script: a condition did not come true within {} ms", action.limit.count()));
                return false;
            } else if constexpr (std::is_same_v<S, step::Pause>) {
                wait(action.duration, {});
                return true;
            } else if constexpr (std::is_same_v<S, step::StopReading> || std::is_same_v<S, step::ResumeReading>) {
                {
                    // Changed under the lock the reader's wait uses, so the notify that follows
                    // can't fall between its check and its sleep.
                    std::lock_guard lock(connection->queue_mutex);
                    connection->reading_paused = std::is_same_v<S, step::StopReading>;
                }
                connection->queue_changed.notify_all();
                return true;
            } else if constexpr (std::is_same_v<S, step::StreamVideo>) {
                std::lock_guard video_lock(connection->video_mutex);
                // The source is created once per connection and kept, so a second StreamVideo step
                // goes on where the first left off.
                if (!connection->video) {
                    if (!options_.video) {
                        problem("script: no video source");
                        return false;
                    }
                    connection->video = options_.video();
                }
                // An endless stream is paced at least a millisecond apart, so it never floods the queue.
                const auto interval =
                    action.frames == 0 ? std::max(action.interval, std::chrono::milliseconds(1)) : action.interval;
                for (std::uint32_t n = 0; action.frames == 0 || n < action.frames; ++n) {
                    // Waits between frames only: 3 frames at 40 ms take two waits. The end of the
                    // session cuts the wait short, and the check below then ends the step.
                    if (n > 0 && interval.count() > 0) wait(interval, {});
                    {
                        std::lock_guard lock(mutex_);
                        if (stopping_ || !connection->live) return false;
                    }
                    // Reads and clears the wish in one step, so a request that arrives while the
                    // frame is being made is kept for the next one.
                    auto frame = connection->video(connection->keyframe_wanted.exchange(false));
                    if (!frame) {
                        problem(fmt::format("video source: {}", frame.error()));
                        return false;
                    }
                    if (!connection->enqueue(step::Send{Message::Video{frame->width, frame->height, frame->keyframe,
                                                                       std::move(frame->data)}}))
                        return false;
                }
                return true;
            } else {
                // True only says that the action was queued; whether it was sent shows in the
                // record or at the viewer.
                return connection->enqueue(std::move(action));
            }
        },
        item);
}

}  // namespace fake_host
