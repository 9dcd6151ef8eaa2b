#include "ai/voice.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "applog.h"
#include "threads.h"

namespace ai::voice {

// ---- VoiceCapture ------------------------------------------------------------------------------

bool VoiceCapture::on_microphone(std::span<const std::int16_t> samples) {
    if (asking.load(std::memory_order_relaxed)) {
        std::lock_guard lock(question_mutex_);
        const std::size_t room = longest_question_samples - std::min(longest_question_samples, question_.size());
        const std::size_t kept = std::min(room, samples.size());
        question_.insert(question_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(kept));
        return true;
    }
    push(own_microphone, 0, samples);
    return false;
}

void VoiceCapture::push(std::uint8_t kind, std::uint32_t source, std::span<const std::int16_t> samples) {
    if (!listening.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard lock(sender_mutex_);
    if (sender_) {
        // A voice thread that has gone drops the chunk.
        (void)sender_->send(VoiceChunk{kind, source, std::vector<std::int16_t>(samples.begin(), samples.end())});
    }
}

void VoiceCapture::start_question() {
    {
        std::lock_guard lock(question_mutex_);
        question_.clear();
    }
    asking.store(true, std::memory_order_relaxed);
}

std::vector<std::int16_t> VoiceCapture::finish_question() {
    asking.store(false, std::memory_order_relaxed);
    std::lock_guard lock(question_mutex_);
    return std::exchange(question_, {});
}

void VoiceCapture::set_sender(std::optional<Sender<VoiceChunk>> sender) {
    std::optional<Sender<VoiceChunk>> previous;
    {
        std::lock_guard lock(sender_mutex_);
        previous = std::exchange(sender_, std::move(sender));
    }
    // `previous` goes here, outside the lock: releasing the last sending end wakes the receiver.
}

std::vector<TranscriptLine> VoiceCapture::transcript() const {
    std::lock_guard lock(transcript_mutex_);
    return transcript_;
}

void VoiceCapture::add_line(TranscriptLine line) {
    std::lock_guard lock(transcript_mutex_);
    transcript_.push_back(std::move(line));
}

std::optional<std::string> VoiceCapture::last_error() const {
    std::lock_guard lock(last_error_mutex_);
    return last_error_;
}

void VoiceCapture::set_last_error(std::optional<std::string> error) {
    std::lock_guard lock(last_error_mutex_);
    last_error_ = std::move(error);
}

void VoiceCapture::end() {
    ended_.store(true);
    set_sender(std::nullopt);
}

// ---- phrase cutting --------------------------------------------------------------------------

double rms(std::span<const std::int16_t> samples) {
    double sum = 0.0;
    for (const std::int16_t sample : samples) {
        const double value = sample;
        sum += value * value;
    }
    return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(samples.size(), 1)));
}

std::optional<VoiceChunk> PhraseCutter::add(const VoiceChunk& chunk) {
    PhraseState& state = states_[key(chunk.kind, chunk.source)];
    const bool loud = rms(chunk.samples) > loudness_threshold;
    state.samples.insert(state.samples.end(), chunk.samples.begin(), chunk.samples.end());

    if (!loud && state.loud_chunks == 0) {
        // Nobody speaks: keep only the newest lead-in.
        if (state.samples.size() > lead_in_samples) {
            state.samples.erase(state.samples.begin(),
                                state.samples.end() - static_cast<std::ptrdiff_t>(lead_in_samples));
        }
        return std::nullopt;
    }

    if (loud) {
        ++state.loud_chunks;
        state.quiet_run = 0;
    } else {
        ++state.quiet_run;
    }
    const bool ended = state.samples.size() >= longest_phrase_samples || state.quiet_run >= phrase_end_quiet_chunks;
    if (!ended) {
        return std::nullopt;
    }
    PhraseState finished = std::exchange(state, PhraseState{});
    if (finished.loud_chunks < shortest_phrase_loud_chunks) {
        return std::nullopt;
    }
    return VoiceChunk{chunk.kind, chunk.source, std::move(finished.samples)};
}

PhraseState PhraseCutter::state(std::uint8_t kind, std::uint32_t source) const {
    const auto found = states_.find(key(kind, source));
    return found == states_.end() ? PhraseState{} : found->second;
}

// ---- the voice threads -----------------------------------------------------------------------

namespace {

void repaint(const gui::ContextHandle& gui) {
    if (gui) gui->request_repaint();
}

}  // namespace

void start(std::shared_ptr<VoiceCapture> voice, provider::AiConfig config, gui::ContextHandle gui,
           VoiceServices services) {
    auto [sender, receiver] = channel<VoiceChunk>();
    voice->set_sender(std::move(sender));
    // The body owns the receiving end; a thread that can't start drops it with the body, which
    // leaves the sending end in `voice` sending into a channel nobody receives.
    auto chunks = std::make_shared<Receiver<VoiceChunk>>(std::move(receiver));
    (void)protocol::try_spawn_detached(
        "ai-voice", [chunks, config = std::move(config), voice, gui = std::move(gui),
                     services = std::move(services)]() mutable {
            voice_thread_main(std::move(*chunks), std::move(config), std::move(voice), std::move(gui),
                              std::move(services));
        });
}

void voice_thread_main(Receiver<VoiceChunk> chunks, provider::AiConfig config, std::shared_ptr<VoiceCapture> voice,
                       gui::ContextHandle gui, VoiceServices services) {
    std::optional<Sender<VoiceChunk>> phrases;
    {
        auto [sender, receiver] = channel<VoiceChunk>();
        auto queued = std::make_shared<Receiver<VoiceChunk>>(std::move(receiver));
        // A thread that can't start drops the receiving end: the phrases go nowhere.
        (void)protocol::try_spawn_detached("ai-transcribe", [queued, config, voice, gui, services]() mutable {
            transcribe_thread_main(std::move(*queued), std::move(config), std::move(voice), std::move(gui),
                                   std::move(services));
        });
        phrases = std::move(sender);
    }
    // The voice state is not needed here; only "ai-transcribe" writes to it.
    voice.reset();

    PhraseCutter cutter;
    while (auto chunk = chunks.recv()) {
        if (auto phrase = cutter.add(*chunk)) {
            // "ai-transcribe" that has gone drops the phrase.
            (void)phrases->send(std::move(*phrase));
        }
    }
    // The chunk channel is over: unfinished phrases go with the cutter, and "ai-transcribe" ends
    // once the phrases already queued are handled.
}

void transcribe_thread_main(Receiver<VoiceChunk> phrases, provider::AiConfig config,
                            std::shared_ptr<VoiceCapture> voice, gui::ContextHandle gui, VoiceServices services) {
    if (!services.clock_text) {
        services.clock_text = [] { return applog::local_clock_text(); };
    }
    // A request in flight when the session ends is cut short.
    services.speech.cancelled = [weak = std::weak_ptr<VoiceCapture>(voice)] {
        const auto held = weak.lock();
        return !held || held->ended();
    };
    while (auto phrase = phrases.recv()) {
        if (voice->ended()) {
            continue;  // the session is over: nobody reads what would be transcribed
        }
        auto text = speech::transcribe(config, phrase->samples, services.speech);
        if (voice->ended()) {
            continue;
        }
        if (!text) {
            applog::warn("AI voice: {}", text.error());
            voice->set_last_error(std::move(text.error()));
            repaint(gui);
            continue;
        }
        if (text->empty()) {
            continue;
        }
        const bool remote = phrase->kind == remote_audio;
        voice->add_line(make_line(phrase->kind, phrase->source, std::move(*text), services.clock_text()));
        // Set only once the line is in the transcript, so a reader that sees the flag finds it.
        if (remote) {
            voice->customer_spoke.store(true);
        }
        voice->set_last_error(std::nullopt);
        repaint(gui);
    }
}

std::string speaker_name(std::uint8_t kind, std::uint32_t source) {
    if (kind != remote_audio) return "Supporter";
    if (source != 0) return fmt::format("Viewer {}", source);
    return "Customer";
}

TranscriptLine make_line(std::uint8_t kind, std::uint32_t source, std::string text, std::string_view clock_text) {
    return TranscriptLine{std::string(clock_text.substr(0, 5)), speaker_name(kind, source), std::move(text),
                          kind != remote_audio};
}

}  // namespace ai::voice
