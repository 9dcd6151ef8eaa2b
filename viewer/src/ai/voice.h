// The assistant's voice state of one session: whether the call is being transcribed, the spoken
// question being recorded, and the channel that carries audio to the voice thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ai::voice {

// Who a chunk of audio came from.
inline constexpr std::uint8_t remote_audio = 0;  // audio received from the remote side
inline constexpr std::uint8_t own_microphone = 1;

// One line of the call transcript.
struct TranscriptLine {
    std::string time;     // local "HH:MM" when the line was added
    std::string speaker;  // "Supporter", "Customer" or "Viewer {source}"
    std::string text;
    bool mine = false;    // from the supporter's own microphone
    bool operator==(const TranscriptLine&) const = default;
};

// 16 kHz mono audio of one speaker: one chunk as it arrived, or one whole phrase.
struct VoiceChunk {
    std::uint8_t kind = remote_audio;
    std::uint32_t source = 0;  // the received audio's source id; 0 for the own microphone
    std::vector<std::int16_t> samples;
    bool operator==(const VoiceChunk&) const = default;
};

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
};
}  // namespace detail

// The sending end of an unbounded channel; copies share the channel. The channel closes for the
// receiver when the last sending end is gone.
template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { add(); }
    Sender(const Sender& other) : state_(other.state_) { add(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues the item; false (the item dropped) when the receiving end is gone (or this end was
    // moved from).
    bool send(T item) const {
        if (!state_) {
            return false;
        }
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) {
                return false;
            }
            state_->items.push_back(std::move(item));
        }
        state_->ready.notify_one();
        return true;
    }

private:
    void add() {
        if (!state_) {
            return;  // a copy of a moved-from end is empty too
        }
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void release() {
        if (!state_) {
            return;
        }
        {
            std::lock_guard lock(state_->mutex);
            --state_->senders;
        }
        state_->ready.notify_all();
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end: one owner.
template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    // The channel this end held is given up first, so its senders learn that nobody receives.
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next item in sending order; waits while the channel is empty and a sending end
    // remains; absent once it is empty and every sending end is gone.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        if (state_->items.empty()) {
            return std::nullopt;
        }
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }

    // The next item if one is queued, without waiting.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) {
            return std::nullopt;
        }
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }

private:
    void release() {
        if (!state_) {
            return;
        }
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            state_->items.clear();
        }
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

// The voice state of one session, shared by the session, the receive thread, the microphone
// callback, the session window and the voice threads. It starts empty, with every flag false and
// no channel to a voice thread.
class VoiceCapture {
public:
    // The call is being transcribed (set each frame by the session window).
    std::atomic<bool> listening{false};
    // A spoken question is being recorded.
    std::atomic<bool> asking{false};
    // The transcription added a line from remote audio since the window last looked.
    std::atomic<bool> customer_spoke{false};

    // Microphone samples: while a question is being recorded they are kept for it and the result
    // is true (the caller then neither records nor sends the chunk); otherwise they go on as own
    // microphone audio and the result is false.
    bool on_microphone(std::span<const std::int16_t> samples);

    // Sends one chunk to the voice thread, only while listening and a channel is installed.
    void push(std::uint8_t kind, std::uint32_t source, std::span<const std::int16_t> samples);

    // Begins a spoken question: the buffer emptied (its storage kept), then `asking` set.
    void start_question();
    // Ends it: `asking` cleared first, then the recorded samples taken out.
    std::vector<std::int16_t> finish_question();

    // Installs the sending end of the voice thread's channel (dropping an earlier one), or with
    // nothing removes it, which lets the voice thread end.
    void set_sender(std::optional<Sender<VoiceChunk>> sender);

private:
    std::mutex question_mutex_;
    std::vector<std::int16_t> question_;
    std::mutex sender_mutex_;
    std::optional<Sender<VoiceChunk>> sender_;
};

}  // namespace ai::voice
