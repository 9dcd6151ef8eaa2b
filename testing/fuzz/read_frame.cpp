// Feeds arbitrary bytes through a socket pair into the plain-frame reader until the stream ends
// or a frame fails, decoding each body as a ServerMsg and as a Message on the way.
#include <cstdint>
#include <cstdlib>
#include <span>

#include <sys/socket.h>
#include <unistd.h>

#include "codec.h"
#include "frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    // The whole input is written before reading, so the socket buffer must hold it.
    int buffer = 1 << 20;
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (size > 64 * 1024) size = 64 * 1024;
    if (!protocol::write_all(ends[0], std::span<const std::uint8_t>(data, size))) std::abort();
    ::close(ends[0]);
    std::size_t consumed = 0;
    for (;;) {
        auto body = protocol::read_frame(ends[1]);
        if (!body) break;
        consumed += 4 + body->size();
        if (consumed > size || body->size() > protocol::max_frame_length) std::abort();
        (void)protocol::decode_server_msg(*body);
        (void)protocol::read_message(*body);
    }
    ::close(ends[1]);
    return 0;
}
