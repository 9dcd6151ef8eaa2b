#include "ai/voice.h"

namespace ai::voice {

bool VoiceCapture::on_microphone(std::span<const std::int16_t> samples) {
    if (asking.load(std::memory_order_relaxed)) {
        std::lock_guard lock(question_mutex_);
        question_.insert(question_.end(), samples.begin(), samples.end());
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
}

}  // namespace ai::voice
