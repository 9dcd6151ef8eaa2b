// Voice samples: the 20 ms IMA ADPCM chunk, sample-rate conversion, the capture and render
// conversions for the four device sample formats, the per-source playback buffers and the mixer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace audio {

// One chunk: 320 samples (20 ms) of 16 kHz mono audio, coded into 163 bytes.
inline constexpr std::uint32_t wire_rate = 16000;
inline constexpr std::size_t chunk_samples = 320;
inline constexpr std::size_t chunk_bytes = chunk_samples / 2 + 3;
// The speaker mixes in blocks of 80 samples (5 ms).
inline constexpr std::size_t mix_block = 80;
// A waiting source starts playing once it holds this many samples (70 ms).
inline constexpr std::size_t start_samples = 1120;
// A source holding more than this (300 ms) is cut back to its newest `trimmed_samples` (100 ms).
inline constexpr std::size_t max_buffered_samples = 4800;
inline constexpr std::size_t trimmed_samples = 1600;
// At most this many remote sources are kept; a new one beyond it replaces the one that was fed
// longest ago, so invented source ids can't grow memory without limit.
inline constexpr std::size_t max_sources = 16;
inline constexpr int max_step_index = 88;

// Encodes one block of n samples (n >= 1) into n / 2 + 3 bytes: the first sample as i16
// little-endian, the step index in force at the start, then one 4-bit code per later sample, two
// per byte with the earlier in the low nibble. `index` (0..88) is read and left at its final value
// for the next block. No samples give no bytes and leave `index` alone. When `predicted` is given,
// it receives the signal a decoder rebuilds from the block (the first sample, then the encoder's
// predictor after each code).
std::vector<std::uint8_t> encode_chunk(std::span<const std::int16_t> samples, std::int32_t& index,
                                       std::vector<std::int16_t>* predicted = nullptr);

// Decodes at most `max` samples of a block; data shorter than 3 bytes gives none. A header index
// above 88 is taken as 88.
std::vector<std::int16_t> decode_chunk(std::span<const std::uint8_t> data, std::size_t max);

// Linear-interpolating sample-rate converter; down-sampling by about 2 or more is smoothed first
// with a moving mean. The state carries over between calls.
struct Resampler {
    std::vector<float> pending;  // input samples not yet fully used
    double step = 1.0;           // input samples per output sample
    double pos = 0.0;            // position of the next output sample in `pending`

    Resampler() = default;
    // A step that is not a positive finite number is taken as 1.
    explicit Resampler(double step);

    // Converts `input` and appends the result to `output`.
    void process(std::span<const float> input, std::vector<float>& output);
};

// Receives every encoded microphone chunk (163 bytes, owned by the callee), on the audio layer's
// capture thread. Implementations must be safe to call from there.
using MicChunkCallback = std::function<void(std::vector<std::uint8_t> chunk)>;

struct SourceBuffer {
    std::deque<std::int16_t> samples;  // 16 kHz mono, oldest first
    bool playing = false;
    std::uint64_t last_push = 0;  // push sequence number, for replacing the stalest source
};

// The per-source playback buffers of one engine, shared with its running speaker stream.
struct PlaybackBuffers {
    std::mutex lock;
    std::map<std::uint32_t, SourceBuffer> sources;
    std::uint64_t pushes = 0;

    // Appends a source's decoded samples; creates the source when new (replacing the stalest one
    // when `max_sources` are kept); cuts a buffer above 4800 samples back to its newest 1600.
    void push(std::uint32_t source, std::span<const std::int16_t> samples);
    // Removes every source and its samples.
    void clear();
};

// Fills `out` with the mix of every playing source (each sample / 32768), limited to -1..1 after
// summing. A waiting source joins once it holds 1120 samples; one that runs dry waits again.
void mix_sources(PlaybackBuffers& playback, std::span<float> out);

// State of one microphone stream's data callback.
struct CaptureState {
    std::vector<float> mono;
    std::vector<float> resampled;
    Resampler resampler;
    std::vector<std::int16_t> chunk;
    MicChunkCallback callback;
    std::int32_t index = 0;
    std::size_t channels = 1;

    CaptureState(std::uint32_t device_rate, std::uint16_t channels, MicChunkCallback callback);
};

// The capture data callback: interleaved frames of `channels` samples in, encoded chunks out.
void on_microphone_data(CaptureState& state, std::span<const std::int16_t> buffer);
void on_microphone_data(CaptureState& state, std::span<const std::int32_t> buffer);
void on_microphone_data(CaptureState& state, std::span<const std::uint16_t> buffer);
void on_microphone_data(CaptureState& state, std::span<const float> buffer);

// State of one speaker stream's data callback.
struct OutputState {
    std::vector<float> queue;  // device-rate samples ready to be written, from `queue_front` on
    std::size_t queue_front = 0;
    std::vector<float> mix;
    std::vector<float> out;
    Resampler resampler;
    std::shared_ptr<PlaybackBuffers> playback;
    std::size_t channels = 1;

    OutputState(std::uint32_t device_rate, std::uint16_t channels, std::shared_ptr<PlaybackBuffers> playback);
};

// The render data callback: fills interleaved frames of `channels` values (a last partial frame
// too), the same value in every channel of a frame.
void on_speaker_data(OutputState& state, std::span<std::int16_t> buffer);
void on_speaker_data(OutputState& state, std::span<std::int32_t> buffer);
void on_speaker_data(OutputState& state, std::span<std::uint16_t> buffer);
void on_speaker_data(OutputState& state, std::span<float> buffer);

}  // namespace audio
