#include "outbox.h"

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "applog.h"
#include "codec.h"
#include "threads.h"

namespace protocol {

namespace detail {

// A priority message and its encoded size, which counts against max_priority_bytes until written.
struct Queued {
    Message message;
    std::size_t bytes = 0;
};

struct OutboxQueues {
    std::mutex mutex;
    std::condition_variable for_sender;     // a message arrived, or the producers are gone
    std::condition_variable for_producers;  // the bulk queue came down to bulk_resume_level, or the sender is gone
    std::deque<Queued> priority;
    std::deque<EncodedMessage> bulk;  // encoded by their producers
    std::vector<Bytes> spare_frames;  // storage of written bulk frames, for the producers' next ones
    std::size_t priority_bytes = 0;  // sum of the queued priority messages' sizes
    bool overflowing = false;        // a message was dropped since the queue last had room
    bool producers_gone = false;     // every Outbox copy released
    bool sender_gone = false;
    std::optional<IoError> send_error;  // the write error that stopped the sender
    std::atomic<std::uint64_t> queued_video{0};
};

struct OutboxShared {
    std::shared_ptr<OutboxQueues> queues;

    explicit OutboxShared(std::shared_ptr<OutboxQueues> queues) : queues(std::move(queues)) {}
    OutboxShared(const OutboxShared&) = delete;
    OutboxShared& operator=(const OutboxShared&) = delete;
    ~OutboxShared() {
        {
            std::lock_guard lock(queues->mutex);
            queues->producers_gone = true;
        }
        queues->for_sender.notify_all();
    }
};

}  // namespace detail

namespace {

// Once the bulk queue is full, its producers sleep until the sender has taken it down to this
// many messages: a producer that outpaces the connection is woken once per half queue instead of
// once per message, and the wake-ups cost the sender's time.
constexpr std::size_t bulk_resume_level = bulk_capacity / 2;

std::uint64_t count_video(const std::deque<detail::Queued>& messages) {
    std::uint64_t count = 0;
    for (const detail::Queued& queued : messages) count += queued.message.is<Message::Video>() ? 1 : 0;
    return count;
}

// Storage of a bulk frame already written, or none.
Bytes take_spare_frame(detail::OutboxQueues& q) {
    std::lock_guard lock(q.mutex);
    if (q.spare_frames.empty()) return {};
    Bytes frame = std::move(q.spare_frames.back());
    q.spare_frames.pop_back();
    return frame;
}

// Keeps the storage of the bulk frame written last for a producer's next frame while bulk messages
// wait (at most a full queue's worth), which spares both threads an allocation and a release per
// piece. Once none waits, the upload is over or slower than the connection: the spares go to
// `released`, to be freed outside the lock.
void hand_back(detail::OutboxQueues& q, Bytes frame, std::vector<Bytes>& released) {
    if (q.bulk.empty()) released.swap(q.spare_frames);
    if (frame.capacity() == 0) return;
    if (!q.bulk.empty() && q.spare_frames.size() < bulk_capacity) {
        q.spare_frames.push_back(std::move(frame));
    } else {
        released.push_back(std::move(frame));
    }
}

Result<void> log_stop(Result<void> written) {
    if (!written) applog::debug("sending stopped: {}", written.error().text);
    return written;
}

// Writes one message; a Video message is taken off `queued_video` either way.
Result<void> write_queued(ChannelHalf& half, std::atomic<std::uint64_t>& queued_video, const Message& message) {
    const bool video = message.is<Message::Video>();
    auto written = log_stop(send_message(half, message));
    if (video) queued_video.fetch_sub(1);
    return written;
}

// What the sender took off the queues: a priority message, or a bulk message encoded by its
// producer.
using Taken = std::variant<Message, EncodedMessage>;

Result<void> write_taken(ChannelHalf& half, std::atomic<std::uint64_t>& queued_video, Taken& taken) {
    if (auto* message = std::get_if<Message>(&taken)) return write_queued(half, queued_video, *message);
    return log_stop(send_encoded(half, std::get<EncodedMessage>(taken)));
}

}  // namespace

bool Outbox::send(Message message) const {
    detail::OutboxQueues& q = *shared_->queues;
    const std::size_t bytes = encoded_size(message);
    bool queued = false;
    bool first_dropped = false;
    {
        std::lock_guard lock(q.mutex);
        if (q.sender_gone) return false;
        if (!q.priority.empty() && q.priority_bytes + bytes > max_priority_bytes) {
            first_dropped = !std::exchange(q.overflowing, true);
        } else {
            if (message.is<Message::Video>()) q.queued_video.fetch_add(1);
            q.priority_bytes += bytes;
            q.priority.push_back(detail::Queued{std::move(message), bytes});
            queued = true;
        }
    }
    if (first_dropped) {
        applog::debug("sending: {} bytes wait unwritten; new messages are dropped until the connection takes them",
                      max_priority_bytes);
    }
    if (queued) q.for_sender.notify_one();
    return queued;
}

bool Outbox::send_bulk(Message message) const {
    detail::OutboxQueues& q = *shared_->queues;
    // Encoded here, outside the lock, so that the sender only seals and writes it; the message's
    // own storage is released here too.
    EncodedMessage encoded = encode_for_sealing(message, take_spare_frame(q));
    {
        std::unique_lock lock(q.mutex);
        // Woken by the sender at bulk_resume_level (or when it ends), not at every free place.
        q.for_producers.wait(lock, [&] { return q.sender_gone || q.bulk.size() < bulk_capacity; });
        if (q.sender_gone) return false;
        q.bulk.push_back(std::move(encoded));
    }
    q.for_sender.notify_one();
    return true;
}

std::uint64_t Outbox::queued_video() const {
    return shared_->queues->queued_video.load();
}

std::optional<IoError> Outbox::send_error() const {
    std::lock_guard lock(shared_->queues->mutex);
    return shared_->queues->send_error;
}

WeakOutbox Outbox::weak() const {
    return WeakOutbox(shared_);
}

std::optional<Outbox> WeakOutbox::lock() const {
    if (auto shared = shared_.lock()) return Outbox(std::move(shared));
    return std::nullopt;
}

OutboxReceiver& OutboxReceiver::operator=(OutboxReceiver&& other) noexcept {
    if (this != &other) {
        close();
        queues = std::move(other.queues);
    }
    return *this;
}

void OutboxReceiver::close() {
    if (!queues) return;
    std::deque<detail::Queued> dropped_priority;
    std::deque<EncodedMessage> dropped_bulk;
    std::vector<Bytes> dropped_spares;
    {
        std::lock_guard lock(queues->mutex);
        queues->sender_gone = true;
        dropped_priority.swap(queues->priority);
        dropped_bulk.swap(queues->bulk);
        dropped_spares.swap(queues->spare_frames);
        queues->priority_bytes = 0;
        // Messages that will never be written are no longer queued.
        queues->queued_video.fetch_sub(count_video(dropped_priority));
    }
    queues->for_producers.notify_all();
    queues.reset();
    // The dropped messages are released here, outside the lock.
}

std::pair<Outbox, OutboxReceiver> outbox_channel() {
    auto queues = std::make_shared<detail::OutboxQueues>();
    return {Outbox(std::make_shared<detail::OutboxShared>(queues)), OutboxReceiver(queues)};
}

Outbox start_session_threads(ChannelHalf sender) {
    auto [outbox, receiver] = outbox_channel();
    // std::function needs a copyable body: the move-only ends travel in a shared cell.
    struct Ends {
        OutboxReceiver receiver;
        ChannelHalf half;
    };
    auto ends = std::make_shared<Ends>(Ends{std::move(receiver), std::move(sender)});
    spawn_detached("sender", [ends] { sender_thread_main(std::move(ends->receiver), std::move(ends->half)); });
    return outbox;
}

void sender_thread_main(OutboxReceiver receiver, ChannelHalf half) {
    detail::OutboxQueues& q = *receiver.queues;
    Bytes written_frame;  // the storage of the bulk frame written last, handed back at the next lock
    for (;;) {
        std::optional<Taken> taken;
        bool wake_producers = false;
        std::vector<Bytes> released;  // freed at the end of the turn, outside the lock
        {
            std::unique_lock lock(q.mutex);
            hand_back(q, std::move(written_frame), released);
            // The priority queue is always served first; a bulk piece goes only while no priority
            // message waits; and the sender stops once the producers are gone and the priority
            // queue is empty.
            q.for_sender.wait(lock, [&] { return !q.priority.empty() || !q.bulk.empty() || q.producers_gone; });
            if (!q.priority.empty()) {
                taken.emplace(std::move(q.priority.front().message));
                q.priority_bytes -= q.priority.front().bytes;
                q.priority.pop_front();
                if (q.priority_bytes < max_priority_bytes / 2) q.overflowing = false;
            } else if (q.producers_gone) {
                break;
            } else {
                taken.emplace(std::move(q.bulk.front()));
                q.bulk.pop_front();
                // Producers wait only on a full queue, so every one waiting is woken when the
                // queue comes down to the level (a queue only shrinks one message at a time).
                wake_producers = q.bulk.size() == bulk_resume_level;
            }
        }
        // Woken outside the lock, so that a producer doesn't wake only to wait for it.
        if (wake_producers) q.for_producers.notify_all();
        if (auto written = write_taken(half, q.queued_video, *taken); !written) {
            // Recorded before the shutdown, so that whoever sees the connection end next finds it.
            std::lock_guard lock(q.mutex);
            q.send_error = std::move(written.error());
            break;
        }
        if (auto* encoded = std::get_if<EncodedMessage>(&*taken)) written_frame = std::move(encoded->frame);
    }
    ::shutdown(half.socket, SHUT_RDWR);
    receiver.close();
}

bool send_queued(ChannelHalf& half, std::atomic<std::uint64_t>& queued_video, Message message) {
    return write_queued(half, queued_video, message).has_value();
}

}  // namespace protocol
