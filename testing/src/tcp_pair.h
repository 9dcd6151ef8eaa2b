// Two connected TCP sockets over 127.0.0.1 on an ephemeral port, for tests that need a real
// connection without the encrypted channel on top.
#pragma once

#include <cstdint>

namespace tcp_pair {

struct Pair {
    int client = -1;  // the side that connected
    int server = -1;  // the accepted side

    Pair() = default;
    Pair(Pair&& other) noexcept;
    Pair& operator=(Pair&& other) noexcept;
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    ~Pair();
};

// A connected pair; aborts the test program when the loopback connection can't be made.
Pair open();

// A TCP connection to 127.0.0.1:port with a 20 s receive limit, so that a peer that misbehaves
// can't leave a test blocked for long; -1 with errno set when it is refused.
int dial(std::uint16_t port);

}  // namespace tcp_pair
