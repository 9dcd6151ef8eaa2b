// Received voice chunks come straight from the network: decoding, queueing and mixing any bytes
// must stay within bounds.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const std::vector<std::int16_t> samples = audio::decode_chunk(bytes, audio::chunk_samples);
    if (samples.size() > audio::chunk_samples) __builtin_trap();
    audio::PlaybackBuffers playback;
    // Four pushes under one source id, taken from the first byte, so that several chunks queue up
    // for the same speaker.
    for (int i = 0; i < 4; ++i) playback.push(size > 0 ? data[0] : 0, samples);
    std::vector<float> block(audio::mix_block);
    audio::mix_sources(playback, block);
    for (const float v : block) {
        // Written as a negated range so that NaN traps as well: it fails both comparisons.
        if (!(v >= -1.0f && v <= 1.0f)) __builtin_trap();
    }
    std::int32_t index = size > 2 ? data[2] : 0;
    const std::vector<std::uint8_t> again = audio::encode_chunk(samples, index);
    // Two samples share a byte after three leading bytes: 320 samples give 163. An empty input has
    // no size to check.
    if (!samples.empty() && again.size() != samples.size() / 2 + 3) __builtin_trap();
    return 0;
}
