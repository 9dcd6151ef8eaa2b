#include "frame.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "codec.h"

namespace protocol {

namespace {

// How far the frame reader's buffer runs ahead of the bytes that arrived: 64 KiB at first, then
// as much as has arrived, at most 1 MiB at a time.
constexpr std::size_t first_read_step = 64 * 1024;
constexpr std::size_t max_read_step = 1024 * 1024;

void put_length(std::uint8_t* at, std::uint32_t length) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(length >> (8 * i));
}

// How much storage to add for a body of `length` bytes of which `at` have arrived.
std::size_t read_step(std::size_t at, std::size_t length) {
    return std::min(std::clamp(at, first_read_step, max_read_step), length - at);
}

// The length field at `head`; a length above max_frame_length fails.
Result<std::uint32_t> parse_length(const std::uint8_t* head) {
    const std::uint32_t length = static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
                                 static_cast<std::uint32_t>(head[2]) << 16 | static_cast<std::uint32_t>(head[3]) << 24;
    if (length > max_frame_length) return fail(ErrorKind::InvalidData, "frame too large");
    return length;
}

// One read of at most buffer.size() bytes (interrupted calls are repeated); the stream ending
// fails with UnexpectedEof "failed to fill whole buffer".
Result<std::size_t> read_some(int socket, std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t got = ::read(socket, buffer.data(), buffer.size());
        if (got > 0) return static_cast<std::size_t>(got);
        if (got == 0) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
        if (errno != EINTR) return fail_last_os();
    }
}

// Reads until storage.end reaches `until`, each read taking what arrived up to `want`: into the
// storage there is, and past it into storage added one step ahead of the bytes of the frame that
// arrived.
Result<void> fill(int socket, FrameStorage& storage, std::size_t until, std::size_t want) {
    while (storage.end < until) {
        if (storage.bytes.size() <= storage.end) {
            const std::size_t arrived = storage.end - storage.next;
            storage.bytes.resize(storage.end + read_step(arrived, want - storage.next));
        }
        const std::size_t room = std::min(storage.bytes.size(), want) - storage.end;
        auto got = read_some(socket, std::span(storage.bytes).subspan(storage.end, room));
        if (!got) return std::unexpected(std::move(got.error()));
        storage.end += *got;
    }
    return {};
}

// Moves the bytes not yet taken to the front, when the frame they begin might not fit behind the
// frames taken: they are at most what one look-ahead brought, and a burst of small frames isn't
// moved once per frame.
void make_room(FrameStorage& storage, std::size_t frame_length) {
    if (storage.next + frame_length + frame_look_ahead <= storage.bytes.size()) return;
    std::copy(storage.bytes.begin() + static_cast<std::ptrdiff_t>(storage.next),
              storage.bytes.begin() + static_cast<std::ptrdiff_t>(storage.end), storage.bytes.begin());
    storage.end -= storage.next;
    storage.next = 0;
}

// The socket's send time-out (SO_SNDTIMEO); absent when it has none.
std::optional<std::chrono::microseconds> send_timeout(int socket) {
    timeval wait{};
    socklen_t length = sizeof wait;
    if (::getsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &wait, &length) != 0) return std::nullopt;
    const std::chrono::microseconds limit = std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec);
    if (limit <= std::chrono::microseconds::zero()) return std::nullopt;
    return limit;
}

// Waits until the socket takes more bytes or has failed (the next send tells which), at most until
// `deadline`; then the write fails as a send whose time-out ran out does (WouldBlock).
Result<void> wait_for_room(int socket, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) return fail_os(EAGAIN);
        pollfd watched{socket, POLLOUT, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
        if (ready > 0) return {};
        if (ready < 0 && errno != EINTR) return fail_last_os();
    }
}

}  // namespace

Result<void> write_gathered(int socket, std::span<const ByteView> buffers) {
    // The buffers not yet written whole, the first of them from `offset` on, go out at most
    // max_parts at a time; a short send resumes where it stopped.
    constexpr std::size_t max_parts = 64;
    const auto start = std::chrono::steady_clock::now();
    // Set once a send came back short while the socket has a send time-out: the time left of it.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::size_t offset = 0;
    for (;;) {
        while (!buffers.empty() && offset == buffers.front().size()) {
            buffers = buffers.subspan(1);
            offset = 0;
        }
        if (buffers.empty()) return {};
        iovec parts[max_parts];
        std::size_t count = 0;
        for (std::size_t i = 0; i < buffers.size() && count < max_parts; ++i) {
            const ByteView part = i == 0 ? buffers[0].subspan(offset) : buffers[i];
            if (!part.empty()) parts[count++] = iovec{const_cast<std::uint8_t*>(part.data()), part.size()};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (auto room = wait_for_room(socket, *deadline); !room) return room;
                continue;
            }
            return fail_last_os();
        }
        if (sent == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
        for (auto left = static_cast<std::size_t>(sent); left > 0;) {
            const std::size_t rest = buffers.front().size() - offset;
            if (left < rest) {
                offset += left;
                break;
            }
            left -= rest;
            buffers = buffers.subspan(1);
            offset = 0;
        }
        // A short send: the socket's send time-out (SO_SNDTIMEO) would start again with each
        // further send, so a peer that takes a little now and then could hold the write for ever.
        // The rest of the write waits only for what is left of it.
        if (!deadline && !buffers.empty()) {
            if (const auto limit = send_timeout(socket)) deadline = start + *limit;
        }
    }
}

Result<void> write_all(int socket, std::span<const std::uint8_t> bytes) {
    return write_gathered(socket, std::span<const ByteView>(&bytes, 1));
}

Result<void> read_exact(int socket, std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        auto got = read_some(socket, buffer);
        if (!got) return std::unexpected(std::move(got.error()));
        buffer = buffer.subspan(*got);
    }
    return {};
}

Result<void> write_frame_bytes(int socket, std::span<const std::uint8_t> body) {
    // Length and body go out in one buffer so that a small frame is one send.
    Bytes frame(4 + body.size());
    put_length(frame.data(), static_cast<std::uint32_t>(body.size()));
    std::copy(body.begin(), body.end(), frame.begin() + 4);
    return write_all(socket, frame);
}

Result<void> write_frame(int socket, const ServerMsg& message) {
    const std::size_t size = encoded_size(message);
    Bytes frame;
    frame.reserve(4 + size);
    frame.resize(4);
    put_length(frame.data(), static_cast<std::uint32_t>(size));
    write_server_msg(frame, message);
    return write_all(socket, frame);
}

Result<Bytes> read_frame(int socket) {
    std::uint8_t head[4];
    if (auto read = read_exact(socket, head); !read) return std::unexpected(std::move(read.error()));
    auto length = parse_length(head);
    if (!length) return std::unexpected(std::move(length.error()));
    // The body grows as its bytes arrive, never more than one step ahead of them: a peer that
    // announces a large frame and sends nothing holds no more than the first step.
    Bytes body;
    while (body.size() < *length) {
        const std::size_t at = body.size();
        body.resize(at + read_step(at, *length));
        if (auto read = read_exact(socket, std::span(body).subspan(at)); !read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    return body;
}

Result<std::span<std::uint8_t>> read_frame_ahead(int socket, FrameStorage& storage) {
    if (storage.next == storage.end) storage.next = storage.end = 0;
    make_room(storage, 4);
    if (auto read = fill(socket, storage, storage.next + 4, storage.next + 4 + frame_look_ahead); !read) {
        return std::unexpected(std::move(read.error()));
    }
    auto length = parse_length(storage.bytes.data() + storage.next);
    if (!length) {
        storage.next += 4;
        return std::unexpected(std::move(length.error()));
    }
    make_room(storage, 4 + std::size_t{*length});
    const std::size_t body = storage.next + 4;
    const std::size_t frame_end = body + *length;
    if (auto read = fill(socket, storage, frame_end, frame_end + frame_look_ahead); !read) {
        return std::unexpected(std::move(read.error()));
    }
    storage.next = frame_end;
    return std::span(storage.bytes).subspan(body, *length);
}

Result<ServerMsg> read_server_frame(int socket) {
    auto body = read_frame(socket);
    if (!body) return std::unexpected(std::move(body.error()));
    return decode_server_msg(*body);
}

}  // namespace protocol
