// A live encrypted connection for tests: a loopback TCP pair whose viewer end holds a
// SecureChannel and whose host end holds the matching halves (the same two keys, counters at 0),
// so a test reads with recv_message_encrypted exactly what the viewer's side sent.
#pragma once

#include "channel.h"
#include "tcp_pair.h"

namespace channel_pair {

struct Pair {
    tcp_pair::Pair tcp;              // tcp.client is the viewer's socket, tcp.server the host's
    protocol::SecureChannel viewer;  // halves on duplicates of tcp.client
    protocol::SecureChannel host;    // halves on duplicates of tcp.server

    int viewer_socket() const { return tcp.client; }
    int host_socket() const { return tcp.server; }
};

// Fresh random keys for both directions; aborts the test program when the pair can't be made.
Pair open();

}  // namespace channel_pair
