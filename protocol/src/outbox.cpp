#include "outbox.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "applog.h"
#include "codec.h"
#include "frame.h"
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
    bool write_failed = false;          // a write failed: the sender stops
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

// How long the sender keeps the spare storage of written bulk frames once it has nothing to send:
// past that, the upload is over and the storage is freed.
constexpr auto spare_keep_time = std::chrono::seconds(1);

// Keeps the storage of the bulk frames written since the last turn for the producers' next frames
// (at most a full queue's worth), which spares both threads an allocation and a release per piece,
// and a producer the zero filling of new storage. The bulk queue running empty now and then
// doesn't end an upload (a producer that just woke hasn't refilled it yet, or is slower than the
// connection): the spares are kept until the sender has been idle for spare_keep_time. The rest
// goes to `released`, to be freed outside the lock.
void hand_back(detail::OutboxQueues& q, std::vector<Bytes> frames, std::vector<Bytes>& released) {
    for (Bytes& frame : frames) {
        if (q.spare_frames.size() < bulk_capacity) {
            q.spare_frames.push_back(std::move(frame));
        } else {
            released.push_back(std::move(frame));
        }
    }
}

// What the sender took off the queues: a priority message, or a bulk message encoded by its
// producer.
using Taken = std::variant<Message, EncodedMessage>;

// A frame sealed and waiting for the socket.
struct Sealed {
    Bytes frame;
    bool video = false;  // taken off queued_video once written (or dropped)
    bool bulk = false;   // its storage goes back to the producers once written
};

// Seals what was taken into the frame that goes to the socket.
Result<Sealed> seal_taken(ChannelHalf& half, Taken& taken) {
    if (auto* message = std::get_if<Message>(&taken)) {
        auto frame = seal_message(half, *message);
        if (!frame) return std::unexpected(std::move(frame.error()));
        return Sealed{std::move(*frame), message->is<Message::Video>(), false};
    }
    auto& encoded = std::get<EncodedMessage>(taken);
    if (auto sealed = seal_encoded(half, encoded); !sealed) return std::unexpected(std::move(sealed.error()));
    return Sealed{std::move(encoded.frame), false, true};
}

// Takes a frame that will not be written off `queued_video` when it is a Video message.
void drop(std::atomic<std::uint64_t>& queued_video, const Sealed& sealed) {
    if (sealed.video) queued_video.fetch_sub(1);
}

void drop_all(std::atomic<std::uint64_t>& queued_video, std::vector<Sealed>& frames) {
    for (const Sealed& sealed : frames) drop(queued_video, sealed);
    frames.clear();
}

// The socket's end of the sender: a thread of its own writes the sealed frames in their order,
// so that sealing the next frames and the socket taking the ones before them (their copy, and on a
// local connection much of the receiver's work) don't add up on one thread. Frames come in
// batches and the writer takes all that wait at once, writing them with one gathered send: a
// file's pieces then cost one hand-over, one wake-up and one send per batch instead of per piece,
// and on a virtual machine each wake-up is an interrupt sent between processors. A batch is
// handed over once it fits beside the frames that wait, at most `frames_ahead`, so the sender
// still meets the socket's pace. A failed write is reported at once through `failed` (on the
// writer's thread), and nothing more is written. Without a thread of its own (or when none can be
// started), frames are written as they are handed over.
class SocketWriter {
public:
    enum class Writing { OnItsThread, AtOnce };

    // The most frames the sender seals before it hands them over (fewer when no more wait to be
    // sealed, or after a priority message), and the most frames that wait for the writer: a
    // priority message sealed while the socket is full has at most 2 * frames_ahead frames (the
    // ones being written and the ones waiting) before it, 512 KiB of file pieces.
    static constexpr std::size_t batch_frames = 4;
    static constexpr std::size_t frames_ahead = batch_frames;

    SocketWriter(int socket, std::atomic<std::uint64_t>& queued_video, std::function<void(IoError)> failed,
                 Writing writing = Writing::OnItsThread)
        : socket_(socket), queued_video_(queued_video), failed_(std::move(failed)) {
        if (writing == Writing::OnItsThread) thread_ = try_spawn("writer", [this] { run(); });
    }
    ~SocketWriter() { finish(); }
    SocketWriter(const SocketWriter&) = delete;
    SocketWriter& operator=(const SocketWriter&) = delete;

    // Hands the batch (of at most batch_frames) over, left empty, waiting until no more than
    // `frames_ahead` frames wait with it; false once a write has failed (the batch is dropped).
    bool write(std::vector<Sealed>& batch) {
        if (!thread_) {
            if (error_) {
                drop_all(queued_video_, batch);
                return false;
            }
            std::optional<IoError> failed = write_now(batch);
            batch.clear();
            if (failed) fail(std::move(*failed));
            return !error_;
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
            return error_ || waiting_.empty() || waiting_.size() + batch.size() <= frames_ahead;
        });
        if (error_) {
            lock.unlock();
            drop_all(queued_video_, batch);
            return false;
        }
        for (Sealed& sealed : batch) waiting_.push_back(std::move(sealed));
        batch.clear();
        lock.unlock();
        changed_.notify_all();
        return true;
    }
    // Stops the writing for a failure before the socket (a frame that couldn't be sealed), as a
    // failed write does: nothing more is written.
    void fail(IoError error) {
        {
            std::lock_guard lock(mutex_);
            if (!error_) error_ = error;
        }
        changed_.notify_all();
        if (failed_) failed_(std::move(error));
    }
    // The first failure, once writing has stopped.
    std::optional<IoError> error() {
        std::lock_guard lock(mutex_);
        return error_;
    }
    // Storage of the bulk frames written since the last call.
    std::vector<Bytes> take_written() {
        std::lock_guard lock(mutex_);
        return std::exchange(written_, {});
    }
    // Writes what was handed over (nothing more after a failed write) and ends the thread.
    void finish() {
        if (!thread_ || !thread_->joinable()) return;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
        thread_->join();
    }

private:
    // Writes the frames with one gathered send; each Video message is taken off queued_video
    // either way.
    std::optional<IoError> write_now(std::vector<Sealed>& frames) {
        parts_.clear();
        for (const Sealed& sealed : frames) parts_.emplace_back(sealed.frame);
        auto written = write_gathered(socket_, parts_);
        for (const Sealed& sealed : frames) drop(queued_video_, sealed);
        if (!written) return std::move(written.error());
        return std::nullopt;
    }

    void run() {
        std::unique_lock lock(mutex_);
        std::vector<Sealed> writing;
        for (;;) {
            changed_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
            if (waiting_.empty()) return;
            std::move(waiting_.begin(), waiting_.end(), std::back_inserter(writing));
            waiting_.clear();
            lock.unlock();
            changed_.notify_all();  // a sender waiting for room (no call when none waits)
            std::optional<IoError> failed = write_now(writing);
            lock.lock();
            if (failed) {
                if (!error_) error_ = failed;
                drop_all(queued_video_, waiting_);
                lock.unlock();
                changed_.notify_all();
                if (failed_) failed_(std::move(*failed));
                return;
            }
            for (Sealed& sealed : writing) {
                if (sealed.bulk) written_.push_back(std::move(sealed.frame));
            }
            writing.clear();
        }
    }

    int socket_;
    std::atomic<std::uint64_t>& queued_video_;
    std::function<void(IoError)> failed_;
    std::mutex mutex_;
    std::condition_variable changed_;  // frames came or went, the sender is done, or a write failed
    std::vector<Sealed> waiting_;
    std::vector<Bytes> written_;
    std::vector<ByteView> parts_;  // of the frames being written, kept for the next write
    bool closed_ = false;
    std::optional<IoError> error_;
    std::optional<std::thread> thread_;
};

// The sender's side of the socket: the half that seals, the writer, and the frames sealed and not
// yet handed to it.
struct Sending {
    ChannelHalf& half;
    std::atomic<std::uint64_t>& queued_video;
    SocketWriter& writer;
    std::vector<Sealed> batch;
    bool stopped = false;  // the failure that stopped the sending is logged

    // Logs the writer's failure, the first time: the one line "sending stopped: {}". False.
    bool stop() {
        if (!std::exchange(stopped, true)) {
            if (const std::optional<IoError> error = writer.error()) applog::debug("sending stopped: {}", error->text);
        }
        return false;
    }
    // Hands the sealed frames to the writer; false once writing has failed.
    bool hand_over() { return batch.empty() || writer.write(batch) || stop(); }
};

// Sends what was taken off a queue: seals it, and hands it to the writer, a priority message at
// once (after the bulk frames sealed before it, which go first) and bulk frames once a batch is
// full; send_queued's steps for the sender, whose writes are gathered in batches.
bool send_queued(Sending& sending, Taken& taken) {
    auto sealed = seal_taken(sending.half, taken);
    if (!sealed) {
        if (const auto* message = std::get_if<Message>(&taken); message && message->is<Message::Video>()) {
            sending.queued_video.fetch_sub(1);
        }
        sending.writer.fail(std::move(sealed.error()));
        return sending.stop();
    }
    const bool priority = !sealed->bulk;
    sending.batch.push_back(std::move(*sealed));
    return (!priority && sending.batch.size() < SocketWriter::batch_frames) || sending.hand_over();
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
    // Encoded here, outside the lock, so that the sender only seals and writes it; the message's
    // own storage is released here too.
    return send_bulk(encode_for_sealing(message, bulk_storage()));
}

Bytes Outbox::bulk_storage() const {
    return take_spare_frame(*shared_->queues);
}

bool Outbox::send_bulk(EncodedMessage encoded) const {
    detail::OutboxQueues& q = *shared_->queues;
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

bool Outbox::sender_ended() const {
    std::lock_guard lock(shared_->queues->mutex);
    return shared_->queues->sender_gone;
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
    // A failed write stops the sender and shuts the connection down at once, the error recorded
    // first, so that whoever sees the connection end next finds it.
    const int socket = half.socket;
    auto stop = [&q, socket](IoError error) {
        {
            std::lock_guard lock(q.mutex);
            if (!q.send_error) q.send_error = std::move(error);
            q.write_failed = true;
        }
        ::shutdown(socket, SHUT_RDWR);
        q.for_sender.notify_all();
    };
    SocketWriter writer(socket, q.queued_video, stop);
    Sending sending{half, q.queued_video, writer, {}};
    for (;;) {
        std::optional<Taken> taken;
        bool wake_producers = false;
        bool flush = false;
        std::vector<Bytes> released;  // freed at the end of the turn, outside the lock
        std::vector<Bytes> written = writer.take_written();  // storage of written bulk frames
        {
            std::unique_lock lock(q.mutex);
            hand_back(q, std::move(written), released);
            // The priority queue is always served first; a bulk piece goes only while no priority
            // message waits; and the sender stops once the producers are gone and the priority
            // queue is empty. Frames sealed in a batch go to the writer before the sender sleeps.
            const auto ready = [&] {
                return !q.priority.empty() || !q.bulk.empty() || q.producers_gone || q.write_failed;
            };
            if (!sending.batch.empty() && !ready()) {
                flush = true;
            } else {
                if (!q.spare_frames.empty() && !q.for_sender.wait_for(lock, spare_keep_time, ready)) {
                    released.swap(q.spare_frames);  // idle: the upload is over
                    continue;
                }
                q.for_sender.wait(lock, ready);
                if (q.write_failed) {
                    break;
                } else if (!q.priority.empty()) {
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
        }
        // Bulk frames sealed in a batch go once nothing more waits to be sealed.
        if (flush) {
            if (!sending.hand_over()) break;
            continue;
        }
        // Woken outside the lock, so that a producer doesn't wake only to wait for it.
        if (wake_producers) q.for_producers.notify_all();
        if (!send_queued(sending, *taken)) break;
    }
    // Frames sealed before the producers left are written; after a failure they are dropped.
    if (!writer.error()) sending.hand_over();
    drop_all(q.queued_video, sending.batch);
    // What was handed over is written before the connection is shut down.
    writer.finish();
    if (writer.error()) sending.stop();
    ::shutdown(half.socket, SHUT_RDWR);
    receiver.close();
}

bool send_queued(ChannelHalf& half, std::atomic<std::uint64_t>& queued_video, Message message) {
    SocketWriter writer(half.socket, queued_video, {}, SocketWriter::Writing::AtOnce);
    Sending sending{half, queued_video, writer, {}};
    Taken taken(std::move(message));
    return send_queued(sending, taken);
}

}  // namespace protocol
