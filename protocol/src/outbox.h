// The outgoing queues of one session and the sender thread that drains them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "channel.h"
#include "message.h"

namespace protocol {

namespace detail {
struct OutboxQueues;  // both queues, their lock and the counter, shared by producers and the sender
struct OutboxShared;  // the producers' hold on the queues; its end closes them for the sender
}  // namespace detail

class WeakOutbox;

// The sending side of a session, copied freely: a priority queue that never blocks (bounded by
// max_priority_bytes), a bulk queue of at most 16 messages that a producer finding it full waits
// on until half of them are written, and the shared count of queued Video messages. When the last copy is gone the sender writes what is queued on the priority queue and
// then shuts the connection down.
class Outbox {
public:
    explicit Outbox(std::shared_ptr<detail::OutboxShared> shared) : shared_(std::move(shared)) {}

    // Puts the message on the priority queue; false when the sender thread has ended, or when
    // the queue already holds max_priority_bytes of encoded messages (the host hasn't read for a
    // long time; the sender's write time-out then ends the session): the message is dropped.
    // Never blocks.
    bool send(Message message) const;
    // Encodes the message on the caller's thread and puts it on the bulk queue; when 16 are
    // queued it first waits until the sender has taken 8 of them. False when the sender thread
    // has ended (which also wakes a waiting caller).
    bool send_bulk(Message message) const;
    // The same for a message its producer encoded itself (encode_for_sealing, or a FileChunk read
    // into its frame with file_chunk_room and file_chunk_for_sealing).
    bool send_bulk(EncodedMessage message) const;
    // Storage of a bulk frame already written, for the producer's next message (kept while bulk
    // messages wait, which spares each piece an allocation); empty when there is none.
    Bytes bulk_storage() const;
    // Number of Video messages queued and not yet written.
    std::uint64_t queued_video() const;
    // The write error that stopped the sender thread, once it stopped on one. The sender shuts the
    // connection down after it, so the receive side then sees only the end of the stream.
    std::optional<IoError> send_error() const;
    // True once the sender thread has ended: every send fails from then on (a send refused while
    // this is false was dropped at the priority queue's limit).
    bool sender_ended() const;
    // A handle that doesn't count as a copy: it doesn't keep the queues open for the sender.
    WeakOutbox weak() const;

private:
    std::shared_ptr<detail::OutboxShared> shared_;
};

// For a long-lived producer that must end with its session instead of keeping it alive.
class WeakOutbox {
public:
    WeakOutbox() = default;
    explicit WeakOutbox(std::weak_ptr<detail::OutboxShared> shared) : shared_(std::move(shared)) {}
    // A copy of the Outbox while any other copy still exists; absent once all are gone.
    std::optional<Outbox> lock() const;

private:
    std::weak_ptr<detail::OutboxShared> shared_;
};

inline constexpr std::size_t bulk_capacity = 16;
// The most encoded bytes the priority queue holds; a message that doesn't fit is dropped.
inline constexpr std::size_t max_priority_bytes = 16 * 1024 * 1024;

// The sender thread's end of both queues; dropping it closes them for every producer.
struct OutboxReceiver {
    std::shared_ptr<detail::OutboxQueues> queues;

    OutboxReceiver() = default;
    explicit OutboxReceiver(std::shared_ptr<detail::OutboxQueues> queues) : queues(std::move(queues)) {}
    OutboxReceiver(OutboxReceiver&&) noexcept = default;
    OutboxReceiver& operator=(OutboxReceiver&&) noexcept;
    OutboxReceiver(const OutboxReceiver&) = delete;
    OutboxReceiver& operator=(const OutboxReceiver&) = delete;
    ~OutboxReceiver() { close(); }
    // Closes both queues for the producers and drops what they still hold.
    void close();
};

// Both ends of a new pair of queues (no thread started).
std::pair<Outbox, OutboxReceiver> outbox_channel();

// Starts the thread "sender" with the sending half and returns the session's Outbox. A thread
// that can't be started is the panic "failed to spawn thread".
Outbox start_session_threads(ChannelHalf sender);

// The sender thread's body: writes priority messages first and bulk messages when no priority
// message waits, until a write fails or every Outbox copy is gone with the priority queue empty
// (bulk messages still queued then are dropped). Then it shuts the connection down in both
// directions and closes the queues.
void sender_thread_main(OutboxReceiver receiver, ChannelHalf half);

// Writes one queued message; on failure logs "sending stopped: {}" at DEBUG. A Video message is
// taken off `queued_video` either way. True when the sender may go on. The sender thread sends
// each message it takes through the same steps, its writes gathered in batches on a writer thread.
bool send_queued(ChannelHalf& half, std::atomic<std::uint64_t>& queued_video, Message message);

}  // namespace protocol
