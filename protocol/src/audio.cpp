/*
 * Carries sound both ways between device buffers and the 4-bit ADPCM chunks used on the wire.
 * Captured frames are averaged to mono, resampled to wire_rate, gathered into chunks of
 * chunk_samples, encoded and given to the callback. For output, samples pushed per source wait in
 * PlaybackBuffers until a speaker callback mixes them, resamples the mix to the device rate and
 * copies it to the channels. PlaybackBuffers has a lock because pushing and mixing may run on
 * different threads; the capture and output states have none, so calls on one state must not
 * overlap.
 */
#include "audio.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace audio {

namespace {

// The IMA ADPCM step sizes. Encoder and decoder walk the same table, so changing an entry breaks
// the exchange with a peer that has the old one.
constexpr std::array<std::int32_t, 89> step_table = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767,
};

// Looked up by the code's low three bits: a small difference shrinks the step by one place, a
// large one grows it by up to eight.
constexpr std::array<std::int32_t, 8> index_table = {-1, -1, -1, -1, 2, 4, 6, 8};

std::int32_t limit_sample(std::int32_t value) { return std::clamp<std::int32_t>(value, -32768, 32767); }
std::int32_t limit_index(std::int32_t value) { return std::clamp<std::int32_t>(value, 0, max_step_index); }

// One code applied to the decoder state; returns the new predictor.
std::int32_t apply_code(std::int32_t code, std::int32_t& predictor, std::int32_t& index) {
    const std::int32_t step = step_table[static_cast<std::size_t>(index)];
    // The three bits add step, step/2 and step/4; the extra step/8 puts the result in the middle
    // of the range a code covers. With step 7 and code 7 this gives 0 + 7 + 3 + 1 = 11, and bit 8
    // would subtract it.
    std::int32_t vp = step >> 3;
    if (code & 4) vp += step;
    if (code & 2) vp += step >> 1;
    if (code & 1) vp += step >> 2;
    predictor = limit_sample((code & 8) ? predictor - vp : predictor + vp);
    index = limit_index(index + index_table[static_cast<std::size_t>(code & 7)]);
    return predictor;
}

// A mono value in -1..1 (NaN counts as silence) as a 16-bit capture sample.
std::int16_t capture_sample(float x) {
    if (std::isnan(x)) return 0;
    // Scaling by 32767 keeps 1.0 within 16 bits. The cast drops the fraction, so 0.5 becomes
    // 16383.
    const float y = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(std::clamp(y, -32768.0f, 32767.0f));
}

float from_device(std::int16_t s) { return static_cast<float>(s) * (1.0f / 32768.0f); }
float from_device(std::int32_t s) { return static_cast<float>(s) * (1.0f / 2147483648.0f); }
// Unsigned samples have their silence at 32768, so that is taken off first: 0 becomes -1 and 32768
// becomes 0.
float from_device(std::uint16_t s) { return static_cast<float>(static_cast<std::int32_t>(s) - 32768) * (1.0f / 32768.0f); }
float from_device(float s) {
    // Non-numbers and infinities would spread through the smoothing and interpolation.
    if (std::isnan(s)) return 0.0f;
    if (std::isinf(s)) return s > 0 ? 1.0f : -1.0f;
    return s;
}

template <class T>
void capture(CaptureState& state, std::span<const T> buffer) {
    // The vectors in the state are cleared rather than made anew, so their memory is reused from
    // one device buffer to the next.
    state.mono.clear();
    float sum = 0.0f;
    std::size_t summed = 0;
    for (const T sample : buffer) {
        sum += from_device(sample);
        // A mono value is made only from a whole frame. Five stereo samples give two values, and
        // the fifth isn't carried into the next call.
        if (++summed == state.channels) {
            state.mono.push_back(sum / static_cast<float>(state.channels));
            sum = 0.0f;
            summed = 0;
        }
    }
    state.resampled.clear();
    state.resampler.process(state.mono, state.resampled);
    for (const float x : state.resampled) {
        // The chunk outlives the call, so it can begin in one device buffer and be completed in a
        // later one.
        state.chunk.push_back(capture_sample(x));
        if (state.chunk.size() == chunk_samples) {
            // The step index carries on from chunk to chunk, so the encoder needn't adapt again
            // from the start. It moves on even when no callback is set.
            std::vector<std::uint8_t> bytes = encode_chunk(state.chunk, state.index);
            state.chunk.clear();
            if (state.callback) state.callback(std::move(bytes));
        }
    }
}

template <class T>
T to_device(float v);

template <>
float to_device<float>(float v) {
    return v;
}
template <>
std::int16_t to_device<std::int16_t>(float v) {
    // Converting NaN to an integer is undefined and clamp lets it through, hence the check ahead
    // of it.
    if (std::isnan(v)) return 0;
    return static_cast<std::int16_t>(std::clamp(v * 32767.0f, -32768.0f, 32767.0f));
}
template <>
std::uint16_t to_device<std::uint16_t>(float v) {
    if (std::isnan(v)) return 32768;
    return static_cast<std::uint16_t>(std::clamp(v * 32767.0f + 32768.0f, 0.0f, 65535.0f));
}
template <>
std::int32_t to_device<std::int32_t>(float v) {
    if (std::isnan(v)) return 0;
    // A float can't hold 2147483647 and would round it up to 2^31, which overflows the cast; a
    // double holds it exactly.
    const double scaled = static_cast<double>(v) * 2147483647.0;
    return static_cast<std::int32_t>(std::clamp(scaled, -2147483648.0, 2147483647.0));
}

template <class T>
void render(OutputState& state, std::span<T> buffer) {
    for (std::size_t frame = 0; frame < buffer.size(); frame += state.channels) {
        // A loop, since one mixed block may yield no output when the resampling step is large. The
        // queue keeps what this buffer doesn't use for the next call.
        while (state.queue_front >= state.queue.size()) {
            state.queue.clear();
            state.queue_front = 0;
            mix_sources(*state.playback, state.mix);
            state.out.clear();
            state.resampler.process(state.mix, state.out);
            state.queue.insert(state.queue.end(), state.out.begin(), state.out.end());
        }
        const T value = to_device<T>(state.queue[state.queue_front++]);
        // Keeps the write inside the buffer when its length isn't a multiple of the channel count.
        const std::size_t end = std::min(buffer.size(), frame + state.channels);
        for (std::size_t i = frame; i < end; ++i) buffer[i] = value;
    }
}

}  // namespace

// Writes the first sample as it is (low byte first), the step index, then one 4-bit code for each
// further sample, two to a byte. Four samples therefore take 3 + 2 = 5 bytes. The caller's index
// is updated for the next chunk, and `predicted`, if given, receives the samples a decoder will
// get back.
std::vector<std::uint8_t> encode_chunk(std::span<const std::int16_t> samples, std::int32_t& index,
                                       std::vector<std::int16_t>* predicted) {
    if (samples.empty()) return {};
    index = limit_index(index);
    std::vector<std::uint8_t> out;
    out.reserve(samples.size() / 2 + 3);
    const auto first = static_cast<std::uint16_t>(samples[0]);
    out.push_back(static_cast<std::uint8_t>(first & 0xFF));
    out.push_back(static_cast<std::uint8_t>(first >> 8));
    // Stored before the loop changes it, so the decoder starts from the same step and a chunk can
    // be decoded without the ones before it.
    out.push_back(static_cast<std::uint8_t>(index & 0xFF));
    if (predicted) {
        predicted->clear();
        predicted->push_back(samples[0]);
    }

    // Follows the decoder's result, not the true sample, so that rounding errors are corrected by
    // the next code instead of adding up.
    std::int32_t predictor = samples[0];
    bool low = true;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const std::int32_t step = step_table[static_cast<std::size_t>(index)];
        const std::int32_t diff = static_cast<std::int32_t>(samples[i]) - predictor;
        // With index 8 (step 16) and a difference of 25, the step fits and leaves 9, its half fits
        // and leaves 1, and its quarter doesn't. The code is 6, the predictor rises by 2 + 16 + 8
        // = 26 and the index goes to 14.
        std::int32_t code = diff < 0 ? 8 : 0;
        std::int32_t d = diff < 0 ? -diff : diff;
        std::int32_t vp = step >> 3;
        if (d >= step) {
            code |= 4;
            d -= step;
            vp += step;
        }
        if (d >= step >> 1) {
            code |= 2;
            d -= step >> 1;
            vp += step >> 1;
        }
        if (d >= step >> 2) {
            code |= 1;
            vp += step >> 2;
        }
        // This must stay the same arithmetic as apply_code, or the two predictors drift apart.
        predictor = limit_sample((code & 8) ? predictor - vp : predictor + vp);
        index = limit_index(index + index_table[static_cast<std::size_t>(code & 7)]);
        if (predicted) predicted->push_back(static_cast<std::int16_t>(predictor));

        // The earlier sample takes the low half of the byte. After an odd number of codes the last
        // high half stays zero.
        if (low) {
            out.push_back(static_cast<std::uint8_t>(code));
        } else {
            out.back() = static_cast<std::uint8_t>(out.back() | (code << 4));
        }
        low = !low;
    }
    return out;
}

// Gives at most `max` samples, and none when the three header bytes aren't there. The length can't
// tell a padding half-byte from a code: four encoded samples come back as five unless `max` is 4.
std::vector<std::int16_t> decode_chunk(std::span<const std::uint8_t> data, std::size_t max) {
    if (data.size() < 3 || max == 0) return {};
    std::vector<std::int16_t> out;
    out.reserve(std::min(max, 1 + 2 * (data.size() - 3)));
    std::int32_t predictor = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[0] | (data[1] << 8)));
    // The byte can be as high as 255, so it is limited before it is used to look up the step
    // table.
    std::int32_t index = std::min<std::int32_t>(data[2], max_step_index);
    out.push_back(static_cast<std::int16_t>(predictor));
    for (std::size_t i = 3; i < data.size() && out.size() < max; ++i) {
        out.push_back(static_cast<std::int16_t>(apply_code(data[i] & 0x0F, predictor, index)));
        if (out.size() < max) out.push_back(static_cast<std::int16_t>(apply_code(data[i] >> 4, predictor, index)));
    }
    return out;
}

// The step is the number of input samples per output sample. Zero, negative or non-finite values,
// as a device rate of 0 would give, become 1, since the loop in process() must move forward.
Resampler::Resampler(double step_) : step(std::isfinite(step_) && step_ > 0 ? step_ : 1.0) {}

void Resampler::process(std::span<const float> input, std::vector<float>& output) {
    long width = std::lround(step);
    if (width < 1) width = 1;
    // When several input samples fall on one output sample, each is first averaged with its
    // neighbours to soften the aliasing. A step near 3 averages three samples, fewer at the two
    // ends of this input.
    if (width >= 2) {
        const std::size_t half = static_cast<std::size_t>(width / 2);
        const std::size_t n = input.size();
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t lo = i >= half ? i - half : 0;
            const std::size_t hi = std::min(n, i + half + 1);
            float sum = 0.0f;
            for (std::size_t j = lo; j < hi; ++j) sum += input[j];
            pending.push_back(sum / static_cast<float>(hi - lo));
        }
    } else {
        pending.insert(pending.end(), input.begin(), input.end());
    }
    // Interpolation reads pending[k + 1], so the last sample waits for more input. With four
    // samples, step 1.5 and pos 0, outputs come from 0 and 1.5; then pos is 3, three samples are
    // dropped and pos returns to 0.
    while (static_cast<double>(pending.size()) > pos + 1.0) {
        const auto k = static_cast<std::size_t>(std::floor(pos));
        const auto t = static_cast<float>(pos - static_cast<double>(k));
        output.push_back((1.0f - t) * pending[k] + t * pending[k + 1]);
        pos += step;
    }
    // A large step can carry pos beyond the samples at hand; the rest stays in pos and skips the
    // start of the next input.
    const std::size_t used = std::min(pending.size(), static_cast<std::size_t>(std::floor(pos)));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    pos -= static_cast<double>(used);
}

void PlaybackBuffers::push(std::uint32_t source, std::span<const std::int16_t> samples) {
    if (samples.empty()) return;
    std::lock_guard guard(lock);
    auto it = sources.find(source);
    if (it == sources.end()) {
        // Makes room by dropping the source that was pushed to longest ago, by push count rather
        // than by clock.
        if (sources.size() >= max_sources) {
            auto stalest = std::min_element(sources.begin(), sources.end(), [](const auto& a, const auto& b) {
                return a.second.last_push < b.second.last_push;
            });
            sources.erase(stalest);
        }
        it = sources.emplace(source, SourceBuffer{}).first;
    }
    SourceBuffer& buffer = it->second;
    buffer.last_push = ++pushes;
    buffer.samples.insert(buffer.samples.end(), samples.begin(), samples.end());
    // Keeps the newest trimmed_samples and drops the older ones, so a backlog can't delay the
    // sound without limit. trimmed_samples must not exceed max_buffered_samples.
    if (buffer.samples.size() > max_buffered_samples) {
        buffer.samples.erase(buffer.samples.begin(),
                             buffer.samples.end() - static_cast<std::ptrdiff_t>(trimmed_samples));
    }
}

void PlaybackBuffers::clear() {
    std::lock_guard guard(lock);
    sources.clear();
}

void mix_sources(PlaybackBuffers& playback, std::span<float> out) {
    std::fill(out.begin(), out.end(), 0.0f);
    std::lock_guard guard(playback.lock);
    for (auto& [id, source] : playback.sources) {
        // A source stays silent until start_samples are waiting, then plays until it runs dry and
        // has to fill up again. This keeps uneven arrival from chopping the sound.
        if (!source.playing && source.samples.size() < start_samples) continue;
        source.playing = true;
        for (float& value : out) {
            if (source.samples.empty()) {
                source.playing = false;
                break;
            }
            value += static_cast<float>(source.samples.front()) * (1.0f / 32768.0f);
            source.samples.pop_front();
        }
    }
    // Limited only after the last source is added, since a later one may bring the sum back: 0.75
    // + 0.5 - 0.5 stays 0.75.
    for (float& value : out) value = std::clamp(value, -1.0f, 1.0f);
}

// At least one channel is assumed, because capture() would never complete a frame with zero and
// render() would never advance.
CaptureState::CaptureState(std::uint32_t device_rate, std::uint16_t channels_, MicChunkCallback callback_)
    : resampler(static_cast<double>(device_rate) / wire_rate),
      callback(std::move(callback_)),
      channels(std::max<std::size_t>(1, channels_)) {
    chunk.reserve(chunk_samples);
}

void on_microphone_data(CaptureState& state, std::span<const std::int16_t> buffer) { capture(state, buffer); }
void on_microphone_data(CaptureState& state, std::span<const std::int32_t> buffer) { capture(state, buffer); }
void on_microphone_data(CaptureState& state, std::span<const std::uint16_t> buffer) { capture(state, buffer); }
void on_microphone_data(CaptureState& state, std::span<const float> buffer) { capture(state, buffer); }

OutputState::OutputState(std::uint32_t device_rate, std::uint16_t channels_, std::shared_ptr<PlaybackBuffers> playback_)
    : mix(mix_block, 0.0f),
      resampler(static_cast<double>(wire_rate) / device_rate),
      playback(std::move(playback_)),
      channels(std::max<std::size_t>(1, channels_)) {
    // Reads the step back from the resampler, which may have replaced an unusable ratio. The 2
    // leaves room for rounding and for a position carried over, so the audio callback seldom has
    // to allocate.
    const auto per_block = static_cast<std::size_t>(mix_block / resampler.step) + 2;
    out.reserve(per_block);
    queue.reserve(per_block);
}

void on_speaker_data(OutputState& state, std::span<std::int16_t> buffer) { render(state, buffer); }
void on_speaker_data(OutputState& state, std::span<std::int32_t> buffer) { render(state, buffer); }
void on_speaker_data(OutputState& state, std::span<std::uint16_t> buffer) { render(state, buffer); }
void on_speaker_data(OutputState& state, std::span<float> buffer) { render(state, buffer); }

}  // namespace audio
