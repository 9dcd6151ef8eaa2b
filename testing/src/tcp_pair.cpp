/*
 * Makes loopback TCP connections for tests. open() builds both ends on the calling thread and
 * hands them over in a Pair, which closes them when it goes. dial() makes only the connecting end,
 * and its caller must close the descriptor. A failure aborts in open() but is returned as -1 by
 * dial().
 */
#include "tcp_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tcp_pair {

namespace {

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::abort();
}

}  // namespace

// The source is left with -1 in both fields, so each descriptor is closed by one owner only.
Pair::Pair(Pair&& other) noexcept
    : client(std::exchange(other.client, -1)), server(std::exchange(other.server, -1)) {}

Pair& Pair::operator=(Pair&& other) noexcept {
    if (this != &other) {
        this->~Pair();
        client = std::exchange(other.client, -1);
        server = std::exchange(other.server, -1);
    }
    return *this;
}

Pair::~Pair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
    client = server = -1;
}

Pair open() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) die("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads it back into `address`
    // for connect.
    address.sin_port = 0;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
    if (::listen(listener, 1) != 0) die("listen");
    socklen_t length = sizeof address;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) die("getsockname");

    // From here the sockets belong to `pair`; only the listener needs closing by hand.
    Pair pair;
    pair.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (pair.client < 0) die("socket");
    // This returns before accept4 is called, because the kernel finishes the handshake and queues
    // the connection in the listener's backlog. That is why one thread is enough.
    if (::connect(pair.client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
    pair.server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (pair.server < 0) die("accept");
    ::close(listener);
    return pair;
}

int dial(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // close may change errno, and the caller is to see the error of connect.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    // The limit holds for each receive call, not for the connection as a whole: a blocked one
    // fails with EAGAIN after 20 s.
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

}  // namespace tcp_pair
