// The outgoing queues of one session and the sender thread that drains them.
#pragma once

#include <cstdint>
#include <memory>

#include "channel.h"
#include "message.h"

namespace protocol {

namespace detail {
struct OutboxShared;  // the producers' ends of both queues and the counter
}

// The sending side of a session, copied freely: an unbounded priority queue, a bulk queue of at
// most 16 messages, and the shared count of queued Video messages. When the last copy is gone
// the sender writes what is queued on the priority queue and then shuts the connection down.
class Outbox {
public:
    explicit Outbox(std::shared_ptr<detail::OutboxShared> shared) : shared_(std::move(shared)) {}

    // Puts the message on the priority queue; false when the sender thread has ended.
    bool send(Message message) const;
    // Puts the message on the bulk queue, waiting while 16 are queued; false when the sender
    // thread has ended (which also wakes a waiting caller).
    bool send_bulk(Message message) const;
    // Number of Video messages queued and not yet written.
    std::uint64_t queued_video() const;

private:
    std::shared_ptr<detail::OutboxShared> shared_;
};

// Starts the thread "sender" with the sending half and returns the session's Outbox.
Outbox start_session_threads(ChannelHalf sender);

}  // namespace protocol
