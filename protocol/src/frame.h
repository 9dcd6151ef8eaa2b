// Length-prefixed frames on a connected socket: a u32 little-endian body length, then the body.
//
// The reader refuses a length above 32 MiB before reading any body byte, and holds no more memory
// than about twice what has arrived of a body. After any error the
// stream position is undefined, so callers treat every error as the end of the connection.
#pragma once

#include <cstdint>
#include <span>

#include "error.h"
#include "message.h"
#include "server_msg.h"

namespace protocol {

// The largest body length the reader accepts (32 MiB).
inline constexpr std::uint32_t max_frame_length = 33'554'432;

// Writes every byte (partial writes continue, interrupted calls are repeated, every send uses
// MSG_NOSIGNAL). A send that takes no byte fails with WriteZero "failed to write whole buffer".
// A send time-out set on the socket (SO_SNDTIMEO) holds for the whole write, however many partial
// sends it takes: once it has passed since the write began, the write fails with WouldBlock.
Result<void> write_all(int socket, std::span<const std::uint8_t> bytes);

// Writes every byte of the buffers, one after another, as write_all does (same errors), handing the
// socket as many of them as one gathered send takes: a few frames cost one call.
Result<void> write_gathered(int socket, std::span<const ByteView> buffers);

// Fills the whole buffer (interrupted calls are repeated). The stream ending first fails with
// UnexpectedEof "failed to fill whole buffer".
Result<void> read_exact(int socket, std::span<std::uint8_t> buffer);

// Writes one plain frame carrying `body`.
Result<void> write_frame_bytes(int socket, std::span<const std::uint8_t> body);

// Encodes a ServerMsg and writes it as one plain frame.
Result<void> write_frame(int socket, const ServerMsg& message);

// Reads one frame and returns its body; a length above max_frame_length fails with InvalidData
// "frame too large" before anything more is read. The body's storage grows as its bytes arrive
// (in steps of at most 1 MiB), so an announced length alone reserves nothing.
Result<Bytes> read_frame(int socket);

// The storage of one socket's frames, read one after another and kept between them: the last
// frame, and after it the bytes of the next frames that came with it.
struct FrameStorage {
    Bytes bytes;
    std::size_t next = 0;  // where the bytes not yet taken begin
    std::size_t end = 0;   // where the bytes read end
};

// How far past the frame being read one read may reach.
inline constexpr std::size_t frame_look_ahead = 4096;

// Reads the next frame into `storage` and returns its body (valid until the next call), with the
// limits of read_frame: a length above max_frame_length fails before any body byte is awaited, and
// storage is added only one step ahead of the bytes that arrived. Each read may take up to
// frame_look_ahead bytes past the frame, so the next length field (or whole small frames) usually
// comes with the body before it instead of in a read of its own; those bytes wait in `storage`,
// so every read of the socket must go through it. Reusing the storage also spares each frame an
// allocation, the zero filling of its body and the copies made when a body grows.
Result<std::span<std::uint8_t>> read_frame_ahead(int socket, FrameStorage& storage);

// Reads one frame and decodes its body as a ServerMsg (the viewer's decoder).
Result<ServerMsg> read_server_frame(int socket);

}  // namespace protocol
