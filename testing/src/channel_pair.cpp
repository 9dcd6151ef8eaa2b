/*
 * Joins two channel ends over one loopback TCP pair: each direction gets its own random key, held
 * by the sender at one end and the receiver at the other.
 */
#include "channel_pair.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sodium.h>

namespace channel_pair {

namespace {

int duplicate(int socket) {
    const int fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("fcntl");
        std::abort();
    }
    return fd;
}

}  // namespace

Pair open() {
    // sodium_init must succeed before randombytes_buf is used. It returns 1 when already
    // initialised, so repeated calls pass.
    if (sodium_init() < 0) std::abort();
    Pair pair;
    pair.tcp = tcp_pair::open();
    protocol::Key to_host;
    protocol::Key to_viewer;
    randombytes_buf(to_host.data(), to_host.size());
    randombytes_buf(to_viewer.data(), to_viewer.size());
    pair.viewer.sender = protocol::ChannelHalf(duplicate(pair.tcp.client), to_host);
    pair.viewer.receiver = protocol::ChannelHalf(duplicate(pair.tcp.client), to_viewer);
    pair.host.sender = protocol::ChannelHalf(duplicate(pair.tcp.server), to_viewer);
    pair.host.receiver = protocol::ChannelHalf(duplicate(pair.tcp.server), to_host);
    return pair;
}

}  // namespace channel_pair
