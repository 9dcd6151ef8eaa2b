// Cost of playing received voice: decoding chunks from four sources, queueing and mixing them,
// and (in the second case) rendering the mix at 48 kHz stereo as a speaker stream would.
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio.h"

namespace {

constexpr std::size_t source_count = 4;
constexpr std::size_t seconds = 10;
// Whole chunks only: the division drops a remainder shorter than one chunk.
constexpr std::size_t chunks_per_source = seconds * audio::wire_rate / audio::chunk_samples;

// Ten seconds of coded voice-like audio per source.
std::vector<std::vector<std::vector<std::uint8_t>>> make_sources() {
    std::vector<std::vector<std::vector<std::uint8_t>>> sources(source_count);
    for (std::size_t s = 0; s < source_count; ++s) {
        // Declared outside the chunk loop, so one variable goes through all of a source's
        // encode_chunk calls in order; the next source starts again at 0.
        std::int32_t index = 0;
        std::vector<std::int16_t> samples(audio::chunk_samples);
        for (std::size_t c = 0; c < chunks_per_source; ++c) {
            for (std::size_t i = 0; i < samples.size(); ++i) {
                // Time counts from the start of the source, not of the chunk, so the waves run on
                // across chunk borders without a jump.
                const double t = static_cast<double>(c * audio::chunk_samples + i) / audio::wire_rate;
                // The sources get base tones of 200, 290, 380 and 470 Hz under a shared 1700 Hz
                // one. The sum peaks at 6000 + 2000 = 8000 at most, well inside 16 bits.
                samples[i] = static_cast<std::int16_t>(6000 * std::sin(2 * std::numbers::pi * (200 + 90 * s) * t) +
                                                       2000 * std::sin(2 * std::numbers::pi * 1700 * t));
            }
            sources[s].push_back(audio::encode_chunk(samples, index));
        }
    }
    return sources;
}

void DecodeAndMix(benchmark::State& state) {
    const auto sources = make_sources();
    std::vector<float> block(audio::mix_block);
    for (auto _ : state) {
        // New buffers each iteration, so none starts with audio queued by the one before.
        audio::PlaybackBuffers playback;
        for (std::size_t c = 0; c < chunks_per_source; ++c) {
            for (std::size_t s = 0; s < source_count; ++s) {
                playback.push(static_cast<std::uint32_t>(s), audio::decode_chunk(sources[s][c], audio::chunk_samples));
            }
            // Every source has its chunk queued before mixing starts; then as many whole blocks
            // are mixed as fit in one chunk.
            for (std::size_t b = 0; b < audio::chunk_samples / audio::mix_block; ++b) {
                audio::mix_sources(playback, block);
                benchmark::DoNotOptimize(block.data());
            }
        }
    }
    // This counter is multiplied by the iterations and divided by the time, giving seconds of
    // audio handled per second: 10 s done in 5 ms would show as 2000.
    state.counters["audio_s"] = benchmark::Counter(static_cast<double>(seconds), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(DecodeAndMix)->Unit(benchmark::kMillisecond);

void DecodeMixAndRender48kStereo(benchmark::State& state) {
    const auto sources = make_sources();
    // 20 ms of 48 kHz stereo per received chunk.
    std::vector<float> device(2 * 960);
    for (auto _ : state) {
        // Shared because the output state is given the same buffers this loop pushes into: chunks
        // enter here and leave through on_speaker_data.
        auto playback = std::make_shared<audio::PlaybackBuffers>();
        audio::OutputState output(48000, 2, playback);
        for (std::size_t c = 0; c < chunks_per_source; ++c) {
            for (std::size_t s = 0; s < source_count; ++s) {
                playback->push(static_cast<std::uint32_t>(s), audio::decode_chunk(sources[s][c], audio::chunk_samples));
            }
            // Called directly on this thread, once per round of chunks, in place of a device's
            // callback. The span holds 960 frames of 2 channels, and 960 / 48000 is 20 ms.
            audio::on_speaker_data(output, std::span<float>(device));
            benchmark::DoNotOptimize(device.data());
        }
    }
    state.counters["audio_s"] = benchmark::Counter(static_cast<double>(seconds), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(DecodeMixAndRender48kStereo)->Unit(benchmark::kMillisecond);

}  // namespace
