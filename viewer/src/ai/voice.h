// The assistant's ears in one session: the voice state (whether the call is being transcribed, the
// spoken question being recorded, the call transcript), the channel that carries audio to the
// "ai-voice" thread, the phrase cutting that thread runs, and the "ai-transcribe" thread that turns
// each phrase into a transcript line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ai/provider_settings.h"
#include "ai/speech.h"
#include "gui/context.h"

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

// A spoken question keeps at most ten minutes of audio (19.2 MB as a WAV file, within what the
// speech services take); the microphone audio beyond it is dropped, so a recording left running
// can't grow without end.
inline constexpr std::size_t longest_question_samples = 16'000 * 600;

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

    // Microphone samples: while a question is being recorded they are kept for it (up to
    // longest_question_samples, the rest dropped) and the result is true (the caller then
    // neither records nor sends the chunk); otherwise they go on as own microphone audio and the
    // result is false.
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

    // The call transcript, oldest first (a copy taken under its lock).
    std::vector<TranscriptLine> transcript() const;
    void add_line(TranscriptLine line);
    // The last speech-to-text failure of the call transcript, if any.
    std::optional<std::string> last_error() const;
    void set_last_error(std::optional<std::string> error);

    // The session is over: the voice thread's channel is removed, so "ai-voice" ends, and the
    // phrases still queued for "ai-transcribe" are dropped unheard, so it ends after the one in
    // hand. Nobody reads the transcript of a session that has ended.
    void end();
    bool ended() const { return ended_.load(); }

private:
    mutable std::mutex question_mutex_;
    std::vector<std::int16_t> question_;
    mutable std::mutex transcript_mutex_;
    std::vector<TranscriptLine> transcript_;
    mutable std::mutex last_error_mutex_;
    std::optional<std::string> last_error_;
    std::mutex sender_mutex_;
    std::optional<Sender<VoiceChunk>> sender_;
    std::atomic<bool> ended_{false};
};

// ---- phrase cutting --------------------------------------------------------------------------

// A chunk is loud when its RMS is strictly above this.
inline constexpr double loudness_threshold = 450.0;
// Kept before the first loud chunk of a phrase (0.3 s).
inline constexpr std::size_t lead_in_samples = 4'800;
// Quiet chunks in a row that end a phrase (0.8 s of 20 ms chunks).
inline constexpr std::uint64_t phrase_end_quiet_chunks = 40;
// A phrase ends once it holds this many samples (15 s).
inline constexpr std::size_t longest_phrase_samples = 240'000;
// A phrase with fewer loud chunks (0.5 s) is dropped.
inline constexpr std::uint64_t shortest_phrase_loud_chunks = 25;

// The root mean square of the samples in double precision; 0 for no samples.
double rms(std::span<const std::int16_t> samples);

// Where one speaker's phrase stands.
struct PhraseState {
    std::vector<std::int16_t> samples;  // the lead-in while nobody speaks, else the phrase so far
    std::uint64_t loud_chunks = 0;      // 0: no phrase is open
    std::uint64_t quiet_run = 0;        // quiet chunks since the last loud one
};

// Cuts each speaker's audio (kind and source) into phrases at the pauses, independently of the
// other speakers. It has no timer: a phrase is closed only by later chunks of its speaker.
class PhraseCutter {
public:
    // Adds one chunk as it arrived; the phrase it ends, when that phrase held enough speech
    // (lead-in included, with the chunk's kind and source).
    std::optional<VoiceChunk> add(const VoiceChunk& chunk);
    // The state of a speaker (empty when none of its chunks came yet).
    PhraseState state(std::uint8_t kind, std::uint32_t source) const;

private:
    static std::uint64_t key(std::uint8_t kind, std::uint32_t source) {
        return (static_cast<std::uint64_t>(kind) << 32) | source;
    }
    std::unordered_map<std::uint64_t, PhraseState> states_;
};

// ---- the voice threads -----------------------------------------------------------------------

// A "HH:MM:SS" clock text.
using ClockText = std::function<std::string()>;

// What the voice threads use of the outside world; the defaults are the real ones.
struct VoiceServices {
    speech::Services speech;  // where and how phrases are transcribed
    ClockText clock_text;     // absent: the local clock
};

// Starts listening to the call of a session: a new channel whose sending end goes into `voice`
// (replacing an earlier one) and the thread "ai-voice", which starts "ai-transcribe". A thread
// that can't be started is given up without a message.
void start(std::shared_ptr<VoiceCapture> voice, provider::AiConfig config, gui::ContextHandle gui,
           VoiceServices services = {});

// The body of "ai-voice": cuts the chunks into phrases and hands the phrases to "ai-transcribe",
// until every sending end of the chunk channel is gone.
void voice_thread_main(Receiver<VoiceChunk> chunks, provider::AiConfig config, std::shared_ptr<VoiceCapture> voice,
                       gui::ContextHandle gui, VoiceServices services = {});

// The body of "ai-transcribe": each phrase in turn becomes a transcript line (or a failure kept
// in `last_error`), until the phrase channel is closed and empty.
void transcribe_thread_main(Receiver<VoiceChunk> phrases, provider::AiConfig config,
                            std::shared_ptr<VoiceCapture> voice, gui::ContextHandle gui, VoiceServices services = {});

// The speaker of a phrase: "Supporter" for the own microphone, "Customer" for the remote
// computer (source 0), "Viewer {source}" for another viewer.
std::string speaker_name(std::uint8_t kind, std::uint32_t source);

// The transcript line of a transcribed phrase, stamped with the first five characters of the
// clock text.
TranscriptLine make_line(std::uint8_t kind, std::uint32_t source, std::string text, std::string_view clock_text);

}  // namespace ai::voice
