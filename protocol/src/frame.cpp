#include "frame.h"

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>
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

// Reads the length field; a length above max_frame_length fails before any body byte is read.
Result<std::uint32_t> read_length(int socket) {
    std::uint8_t head[4];
    if (auto read = read_exact(socket, head); !read) return std::unexpected(std::move(read.error()));
    const std::uint32_t length = static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
                                 static_cast<std::uint32_t>(head[2]) << 16 | static_cast<std::uint32_t>(head[3]) << 24;
    if (length > max_frame_length) return fail(ErrorKind::InvalidData, "frame too large");
    return length;
}

}  // namespace

Result<void> write_all(int socket, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return fail_last_os();
        }
        if (sent == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return {};
}

Result<void> read_exact(int socket, std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        const ssize_t got = ::read(socket, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail_last_os();
        }
        if (got == 0) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
        buffer = buffer.subspan(static_cast<std::size_t>(got));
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

Result<std::span<std::uint8_t>> read_frame_into(int socket, Bytes& storage) {
    auto length = read_length(socket);
    if (!length) return std::unexpected(std::move(length.error()));
    std::size_t at = 0;
    while (at < *length) {
        // Storage left from earlier frames is filled as far as the body reaches; past it, the
        // storage grows never more than one step ahead of the bytes that arrived, so a peer that
        // announces a large frame and sends nothing holds no more than the first step.
        if (storage.size() <= at) storage.resize(at + read_step(at, *length));
        const std::size_t end = std::min<std::size_t>(storage.size(), *length);
        if (auto read = read_exact(socket, std::span(storage).subspan(at, end - at)); !read) {
            return std::unexpected(std::move(read.error()));
        }
        at = end;
    }
    return std::span(storage).first(*length);
}

Result<Bytes> read_frame(int socket) {
    // Fresh storage grows to exactly the body's length.
    Bytes body;
    if (auto read = read_frame_into(socket, body); !read) return std::unexpected(std::move(read.error()));
    return body;
}

Result<ServerMsg> read_server_frame(int socket) {
    auto body = read_frame(socket);
    if (!body) return std::unexpected(std::move(body.error()));
    return decode_server_msg(*body);
}

}  // namespace protocol
