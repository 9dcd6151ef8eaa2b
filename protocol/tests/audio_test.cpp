/*
 * Pins down how microphone samples become compressed chunks and how queued samples become speaker
 * frames. Capture cases feed device buffers to on_microphone_data, which mixes the channels to
 * mono, resamples to 16 kHz and hands finished chunks to a callback. Playback cases push samples
 * per source into PlaybackBuffers; mix_sources sums them and on_speaker_data converts the result
 * to the device's rate and format. The codec, resampler and mixer are also tested alone, and the
 * capture cases lean on one codec result: a steady signal decodes exactly. The step index, the
 * resampler position and the playback queues carry over between calls, so the order of calls
 * inside a test matters, while each test builds its own objects.
 */
#include "audio.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace audio {
namespace {

// 16000 is the codec's own rate (step 1), 48000 and 96000 are whole multiples of it, and 22050 and
// 44100 give fractional steps, so the resampler must track a position between samples.
constexpr std::uint32_t test_rates[] = {16000, 22050, 44100, 48000, 96000};

// A voice-like test signal: two tones and a little deterministic noise.
std::vector<std::int16_t> voice_like(std::size_t n, std::size_t offset = 0) {
    std::vector<std::int16_t> out(n);
    // The tones depend on i + offset and so continue across consecutive offsets, but the noise is
    // seeded afresh from the offset. Two adjoining pieces are therefore not identical to one long
    // call.
    std::uint32_t noise = 12345 + static_cast<std::uint32_t>(offset);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i + offset) / 16000.0;
        noise = noise * 1103515245u + 12345u;
        const double value = 9000.0 * std::sin(2 * std::numbers::pi * 310 * t) +
                             4000.0 * std::sin(2 * std::numbers::pi * 1270 * t) +
                             static_cast<double>(static_cast<std::int32_t>(noise >> 16) % 600);
        // The sum stays between -13000 and 9000 + 4000 + 599 = 13599, so the cast to 16 bits
        // cannot overflow.
        out[i] = static_cast<std::int16_t>(value);
    }
    return out;
}

// The round brackets matter: braces would build a two-element list of n and value instead of n
// copies.
std::vector<std::int16_t> constant(std::size_t n, std::int16_t value) { return std::vector<std::int16_t>(n, value); }

// ---- the chunk codec ----

TEST(AudioChunk, LayoutOfAFullChunk) {
    std::vector<std::int16_t> samples = voice_like(chunk_samples);
    // A known negative first sample shows the byte order of the header: -12345 is 0xCFC7, so 0xC7
    // comes first and 0xCF second.
    samples[0] = -12345;
    std::int32_t index = 37;
    const std::vector<std::uint8_t> bytes = encode_chunk(samples, index);
    // Three header bytes (first sample, step index) plus 319 four-bit codes packed two to a byte,
    // rounded up to 160.
    ASSERT_EQ(bytes.size(), 163u);
    EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(static_cast<std::uint16_t>(-12345) & 0xFF));
    EXPECT_EQ(bytes[1], static_cast<std::uint8_t>(static_cast<std::uint16_t>(-12345) >> 8));
    EXPECT_EQ(bytes[2], 37);
    // 319 codes: the last byte holds sample 319 alone in its low nibble.
    EXPECT_EQ(bytes.back() & 0xF0, 0);
    const std::vector<std::int16_t> decoded = decode_chunk(bytes, 320);
    ASSERT_EQ(decoded.size(), 320u);
    // The first sample travels uncompressed in the header, so it comes back exactly whatever the
    // step index is.
    EXPECT_EQ(decoded[0], -12345);
}

TEST(AudioChunk, EarlierSampleInTheLowNibble) {
    // From index 0 (step 7): +1000 gives code 7, the predictor goes to 11 and the index to 8;
    // then -1000 gives code 15.
    const std::vector<std::int16_t> samples = {0, 1000, -1000};
    std::int32_t index = 0;
    const std::vector<std::uint8_t> bytes = encode_chunk(samples, index);
    ASSERT_EQ(bytes.size(), 4u);
    // Code 7 sits in the low nibble and the later code 15 in the high one; swapped packing would
    // give 0x7F.
    EXPECT_EQ(bytes[3], 0xF7);
}

TEST(AudioChunk, WorkedExample) {
    // 110 from 100 at step 7 is code 6 (predictor 110, index 6, step 13); 90 from 110 is code 14
    // (predictor 90, index 12).
    const std::vector<std::int16_t> samples = {100, 110, 90};
    std::int32_t index = 0;
    const std::vector<std::uint8_t> bytes = encode_chunk(samples, index);
    // The difference 10 is 7 + 3 at step 7, and 20 is 13 + 6 + 1 at step 13, where the 1 is the
    // step divided by 8. Both differences are met without error, which is why the round trip below
    // returns the samples unchanged.
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x64, 0x00, 0x00, 0xE6}));
    EXPECT_EQ(index, 12);
    EXPECT_EQ(decode_chunk(bytes, 320), samples);
}

// The first sample needs no code, so n samples take 3 + ceil((n - 1) / 2) bytes. 320 and 321
// samples both take 163, hence the byte count alone cannot tell the decoder the true length.
TEST(AudioChunk, BlockSizes) {
    struct Case {
        std::size_t samples;
        std::size_t bytes;
    };
    const Case cases[] = {{1, 3}, {2, 4}, {3, 4}, {4, 5}, {319, 162}, {320, 163}, {321, 163}};
    for (const Case& c : cases) {
        std::int32_t index = 0;
        const std::vector<std::uint8_t> bytes = encode_chunk(voice_like(c.samples), index);
        EXPECT_EQ(bytes.size(), c.bytes) << c.samples;
        // An even sample count leaves one code alone in the last byte's low nibble.
        if (c.samples % 2 == 0) {
            EXPECT_EQ(bytes.back() & 0xF0, 0) << c.samples;
        }
        // Every nibble decodes, the unused last one too: 1 + 2 * (bytes - 3) samples.
        const std::vector<std::int16_t> decoded = decode_chunk(bytes, 1000);
        EXPECT_EQ(decoded.size(), 1 + 2 * (c.bytes - 3)) << c.samples;
        EXPECT_GE(decoded.size(), c.samples);
    }
}

TEST(AudioChunk, NoSamplesGiveNoBytesAndKeepTheIndex) {
    std::int32_t index = 40;
    // Without a first sample there is nothing to put in a header, so the result is empty rather
    // than three bytes, and the carried index must stay as it was.
    EXPECT_TRUE(encode_chunk({}, index).empty());
    EXPECT_EQ(index, 40);
}

TEST(AudioChunk, OneSampleIsItsHeaderOnly) {
    std::int32_t index = 5;
    const std::vector<std::int16_t> one = {-7};
    const std::vector<std::uint8_t> bytes = encode_chunk(one, index);
    // -7 is 0xFFF9, low byte first. With no codes following, the index is written to the header
    // and returned unchanged.
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xF9, 0xFF, 5}));
    EXPECT_EQ(index, 5);
    EXPECT_EQ(decode_chunk(bytes, 320), one);
}

TEST(AudioChunk, DecodedOutputIsTheEncodersPredictorSequence) {
    std::int32_t index = 0;
    for (std::size_t chunk = 0; chunk < 20; ++chunk) {
        const std::vector<std::int16_t> samples = voice_like(chunk_samples, chunk * chunk_samples);
        std::vector<std::int16_t> predicted;
        // The optional third argument receives the encoder's own reconstruction, with the header
        // sample first. It must equal the decoder's output, because each code is relative to the
        // previous reconstructed value; if the two sides differed, the error would grow through
        // the chunk.
        const std::vector<std::uint8_t> bytes = encode_chunk(samples, index, &predicted);
        ASSERT_EQ(predicted.size(), chunk_samples);
        EXPECT_EQ(decode_chunk(bytes, 320), predicted) << "chunk " << chunk;
    }
}

TEST(AudioChunk, RoundTripFollowsTheSignal) {
    std::int32_t index = 0;
    double signal = 0;
    double error = 0;
    for (std::size_t chunk = 0; chunk < 50; ++chunk) {
        const std::vector<std::int16_t> samples = voice_like(chunk_samples, chunk * chunk_samples);
        // The index is passed on from chunk to chunk, so only the first chunk has to adapt from
        // the smallest step.
        const std::vector<std::int16_t> decoded = decode_chunk(encode_chunk(samples, index), 320);
        ASSERT_EQ(decoded.size(), samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            signal += static_cast<double>(samples[i]) * samples[i];
            error += (static_cast<double>(samples[i]) - decoded[i]) * (static_cast<double>(samples[i]) - decoded[i]);
        }
    }
    // 20 dB means the summed squared signal is more than 100 times the summed squared error.
    EXPECT_GT(10 * std::log10(signal / error), 20.0);
}

TEST(AudioChunk, StepIndexCarriesAcrossChunks) {
    std::int32_t index = 0;
    std::vector<std::int32_t> finals;
    std::vector<std::uint8_t> headers;
    for (std::size_t chunk = 0; chunk < 6; ++chunk) {
        // The offset jumps by 7777, so the chunks do not adjoin. The index carries over all the
        // same, while the predictor restarts from each chunk's own first sample.
        const std::vector<std::uint8_t> bytes = encode_chunk(voice_like(chunk_samples, chunk * 7777), index);
        // Byte 2 holds the index from before the chunk was coded, whereas the variable now holds
        // the one from after it. That is why header k is compared with the final index of chunk k
        // - 1.
        headers.push_back(bytes[2]);
        finals.push_back(index);
    }
    EXPECT_EQ(headers[0], 0);
    for (std::size_t chunk = 1; chunk < headers.size(); ++chunk) {
        EXPECT_EQ(headers[chunk], finals[chunk - 1]) << chunk;
    }
    // A loud signal moves the index well away from its start.
    EXPECT_GT(finals.back(), 20);
}

// At index 0 the step is 7. The header gives the value itself, the difference is 0, code 0 adds 7
// / 8 = 0, and the index cannot fall below 0. At a larger step code 0 would already move the
// predictor, so the capture tests that rely on exact values need a fresh index.
TEST(AudioChunk, ConstantSignalIsCodedExactly) {
    // From index 0 a steady value codes as 0 again and again, with no error.
    for (const std::int16_t value : {std::int16_t{0}, std::int16_t{-32768}, std::int16_t{32767}, std::int16_t{1234}}) {
        std::int32_t index = 0;
        EXPECT_EQ(decode_chunk(encode_chunk(constant(chunk_samples, value), index), 320), constant(chunk_samples, value));
        EXPECT_EQ(index, 0);
    }
}

TEST(AudioChunk, ShortAndCutChunks) {
    std::int32_t index = 0;
    const std::vector<std::uint8_t> full = encode_chunk(voice_like(chunk_samples), index);
    std::vector<std::uint8_t> longer = full;
    // The padding bytes hold valid codes, so the 200-byte case stays at 320 samples only because
    // of the limit.
    longer.resize(200, 0x77);
    struct Case {
        std::size_t length;
        std::size_t max;
        std::size_t samples;
    };
    // Fewer than 3 bytes hold no whole header and give nothing. Otherwise the count is min(max, 1
    // + 2 * (length - 3)): 10 bytes give 15, while 163 bytes would give 321 and are cut to 320.
    const Case cases[] = {
        {0, 320, 0},   {1, 320, 0},   {2, 320, 0},     {3, 320, 1},   {4, 320, 3},   {10, 320, 15},
        {162, 320, 319}, {163, 320, 320}, {163, 0, 0},  {163, 5, 5},   {163, 1, 1},   {200, 320, 320},
    };
    for (const Case& c : cases) {
        const std::span<const std::uint8_t> data(longer.data(), c.length);
        const std::vector<std::int16_t> decoded = decode_chunk(data, c.max);
        EXPECT_EQ(decoded.size(), c.samples) << c.length << " bytes, max " << c.max;
        // A cut chunk decodes as the start of the whole one.
        const std::vector<std::int16_t> whole = decode_chunk(full, 320);
        for (std::size_t i = 0; i < decoded.size() && i < whole.size(); ++i) ASSERT_EQ(decoded[i], whole[i]);
    }
}

TEST(AudioChunk, DamagedHeaderIndexIsLimited) {
    std::int32_t index = 0;
    std::vector<std::uint8_t> bytes = encode_chunk(voice_like(chunk_samples), index);
    // 88 is the last valid step index and serves as the baseline. Larger header values must decode
    // exactly like it, since they would otherwise index past the end of the step table.
    bytes[2] = 88;
    const std::vector<std::int16_t> at_88 = decode_chunk(bytes, 320);
    for (const std::uint8_t damaged : {89, 120, 255}) {
        bytes[2] = damaged;
        EXPECT_EQ(decode_chunk(bytes, 320), at_88) << int(damaged);
    }
}

TEST(AudioChunk, DamagedCodesSaturateInsteadOfWrapping) {
    struct Case {
        std::int16_t first;
        std::uint8_t code_byte;
        std::int16_t limit;
    };
    // Both bytes repeat the largest code, 7 upwards and 15 downwards. At index 88 such a code
    // moves the predictor by more than 60000, so the first one already passes the 16-bit limit and
    // the value must then stay there.
    const Case cases[] = {{32000, 0x77, 32767}, {-32000, 0xFF, -32768}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes(163, c.code_byte);
        bytes[0] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(c.first) & 0xFF);
        bytes[1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(c.first) >> 8);
        bytes[2] = 88;
        const std::vector<std::int16_t> decoded = decode_chunk(bytes, 320);
        ASSERT_EQ(decoded.size(), 320u);
        for (std::size_t i = 1; i < decoded.size(); ++i) ASSERT_EQ(decoded[i], c.limit) << i;
    }
}

TEST(AudioChunk, ArbitraryBytesDecodeWithinTheLimit) {
    // A fixed seed keeps the byte sequence the same on each run, so a failing length can be
    // reproduced.
    std::uint32_t state = 99;
    for (std::size_t length = 0; length < 400; length += 7) {
        std::vector<std::uint8_t> bytes(length);
        for (auto& b : bytes) {
            state = state * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(state >> 24);
        }
        // The test for fewer than 3 bytes has to come first, because length - 3 is unsigned and
        // would wrap to a huge number.
        const std::size_t expected = length < 3 ? 0 : std::min<std::size_t>(320, 1 + 2 * (length - 3));
        EXPECT_EQ(decode_chunk(bytes, 320).size(), expected) << length;
    }
}

// ---- the resampler ----

TEST(AudioResampler, SameRatePassesThroughOneSampleLate) {
    // The step is the number of input samples per output sample. An output is interpolated between
    // two neighbours, so the newest input is held until the next call brings its right neighbour.
    Resampler resampler(1.0);
    std::vector<float> out;
    resampler.process(std::vector<float>{1, 2, 3}, out);
    EXPECT_EQ(out, (std::vector<float>{1, 2}));
    // Output is appended to the vector, not replaced. The 3 comes from the previous call, and 5 is
    // now the sample held back.
    resampler.process(std::vector<float>{4, 5}, out);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
    resampler.process(std::vector<float>{}, out);
    EXPECT_EQ(out.size(), 4u);
}

TEST(AudioResampler, BadStepIsTakenAsOne) {
    // A step of zero or below would never advance through the input, and infinity or NaN would
    // ruin the position. All four behave like step 1, with the same one-sample delay.
    for (const double step : {0.0, -2.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        Resampler resampler(step);
        std::vector<float> out;
        resampler.process(std::vector<float>{1, 2, 3}, out);
        EXPECT_EQ(out, (std::vector<float>{1, 2})) << step;
    }
}

TEST(AudioResampler, SmoothingWindowPerRate) {
    // Down-sampling by about 2 or more averages 2 * (round(step) / 2) + 1 neighbours first.
    struct Case {
        std::uint32_t device_rate;
        std::size_t window;
    };
    // 24000 Hz gives step 1.5, rounded to 2, so one neighbour on each side and a window of 3.
    // 96000 Hz gives step 6, so three on each side and a window of 7. 22050 Hz rounds to 1 and is
    // not smoothed.
    const Case cases[] = {{16000, 1}, {22050, 1}, {24000, 3}, {32000, 3}, {44100, 3}, {48000, 3}, {96000, 7}};
    for (const Case& c : cases) {
        Resampler resampler(static_cast<double>(c.device_rate) / 16000.0);
        // An impulse at the start of a call: the first output is the mean of the window,
        // which is cut to its right half (h + 1 values).
        std::vector<float> impulse_at_start(41, 0.0f);
        impulse_at_start[0] = 1.0f;
        std::vector<float> out;
        resampler.process(impulse_at_start, out);
        ASSERT_FALSE(out.empty());
        const std::size_t half = c.window / 2;
        // At 96000 Hz half is 3, so the impulse is averaged over four values and gives 0.25.
        // Dividing by the full window of 7 would darken the start of each call.
        EXPECT_FLOAT_EQ(out[0], 1.0f / static_cast<float>(half + 1)) << c.device_rate;
    }
}

// Feeds a tone at the device rate in callbacks of `block` frames and checks the 16 kHz result
// against the same tone sampled at 16 kHz.
TEST(AudioResampler, CaptureDirectionFollowsATone) {
    for (const std::uint32_t rate : test_rates) {
        Resampler resampler(static_cast<double>(rate) / 16000.0);
        const std::size_t total = rate;  // one second
        // Integer division gives 220 frames at 22050 Hz, so a shorter last callback of 50 frames
        // remains; the min in the inner loop keeps it within the second.
        const std::size_t block = rate / 100;
        std::vector<float> out;
        for (std::size_t start = 0; start < total; start += block) {
            std::vector<float> input;
            for (std::size_t i = start; i < std::min(total, start + block); ++i) {
                input.push_back(0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / rate)));
            }
            resampler.process(input, out);
        }
        EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 2.0) << rate;
        double worst = 0;
        for (std::size_t j = 0; j < out.size(); ++j) {
            // Output j is compared with the tone at time j / 16000 with no shift: holding a sample
            // back delays delivery but does not move the signal in time.
            const double want = 0.5 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(j) / 16000.0);
            worst = std::max(worst, std::abs(out[j] - want));
        }
        // The smoothing window is cut at the edges of each call, so samples there deviate a little.
        EXPECT_LT(worst, 0.03) << rate;
    }
}

TEST(AudioResampler, RenderDirectionFollowsATone) {
    for (const std::uint32_t rate : test_rates) {
        // The step is at most 1 here, so no smoothing applies and the bound on the error can be
        // tighter than for capture.
        Resampler resampler(16000.0 / static_cast<double>(rate));
        std::vector<float> out;
        for (std::size_t start = 0; start < 16000; start += mix_block) {
            std::vector<float> input;
            for (std::size_t i = start; i < start + mix_block; ++i) {
                input.push_back(0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 16000.0)));
            }
            resampler.process(input, out);
        }
        // The one input sample held back is worth rate / 16000 outputs, for instance 6 at 96000
        // Hz, so the tolerance grows with the rate.
        EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(rate), static_cast<double>(rate) / 16000.0 + 1) << rate;
        double worst = 0;
        for (std::size_t j = 0; j < out.size(); ++j) {
            const double want = 0.5 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(j) / rate);
            worst = std::max(worst, std::abs(out[j] - want));
        }
        // Straight-line interpolation of this tone between 16 kHz samples errs by about 0.0019 at
        // most, which leaves room for rounding.
        EXPECT_LT(worst, 0.005) << rate;
    }
}

TEST(AudioResampler, StateCarriesOverBetweenCalls) {
    // Without smoothing, cutting the input into calls of any size changes nothing.
    for (const std::uint32_t rate : test_rates) {
        std::vector<float> input(3000);
        // Neighbouring values jump widely, so a sample lost, repeated or misplaced at a call
        // boundary shows up at once.
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>((i * 37) % 101) / 101.0f;
        Resampler whole(16000.0 / rate);
        std::vector<float> expected;
        whole.process(input, expected);
        Resampler pieces(16000.0 / rate);
        std::vector<float> got;
        std::size_t at = 0;
        // The sizes run 1, 14, 27, 40 and so on, wrapping after 105 to 21, so boundaries fall at
        // many different fractional positions. The first call has a single sample, which has no
        // right neighbour yet.
        for (std::size_t size = 1; at < input.size(); size = size % 97 + 13) {
            const std::size_t n = std::min(size, input.size() - at);
            pieces.process(std::span<const float>(input.data() + at, n), got);
            at += n;
        }
        // The fractional position is kept relative to each call's start, so rounding may leave
        // one output more or less at the very end.
        ASSERT_NEAR(static_cast<double>(got.size()), static_cast<double>(expected.size()), 1.0) << rate;
        for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) ASSERT_NEAR(got[i], expected[i], 1e-6) << rate << " at " << i;
    }
}

// ---- capture ----

struct Chunks {
    // Collects finished chunks in the order they are delivered. The callback keeps a pointer to
    // this object, so it must stay in place and outlive the CaptureState; the tests ensure this by
    // declaring it first.
    std::vector<std::vector<std::uint8_t>> list;
    MicChunkCallback callback() {
        return [this](std::vector<std::uint8_t> chunk) { list.push_back(std::move(chunk)); };
    }
};

TEST(AudioCapture, ConversionOfEachFormat) {
    // At 16 kHz mono a steady value passes through and codes exactly, so every decoded sample
    // shows the conversion of the device sample.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct FloatCase {
        float sample;
        std::int16_t expected;
    };
    // Values are limited to -1..1 and then scaled by 32767 with truncation towards zero: 0.5 gives
    // 16383.5 and so 16383. The lowest result is -32767, never -32768, and NaN becomes silence.
    const FloatCase floats[] = {{1.0f, 32767}, {-1.0f, -32767}, {0.5f, 16383}, {-0.5f, -16383}, {2.5f, 32767},
                                {-7.0f, -32767}, {0.0f, 0},     {nan, 0},       {inf, 32767},   {-inf, -32767}};
    for (const FloatCase& c : floats) {
        Chunks chunks;
        CaptureState state(16000, 1, chunks.callback());
        // The extra sample pays for the one the resampler holds back: 321 inputs give 320 outputs,
        // exactly one chunk.
        const std::vector<float> buffer(chunk_samples + 1, c.sample);
        on_microphone_data(state, std::span<const float>(buffer));
        ASSERT_EQ(chunks.list.size(), 1u) << c.sample;
        EXPECT_EQ(decode_chunk(chunks.list[0], 320), constant(chunk_samples, c.expected)) << c.sample;
    }

    struct IntCase {
        const char* what;
        // Each device format has its own buffer type, so the call is wrapped in a function to let
        // one table cover them all.
        std::function<void(CaptureState&)> feed;
        std::int16_t expected;
    };
    auto i16 = [](std::int16_t v) {
        return [v](CaptureState& s) {
            const std::vector<std::int16_t> b(chunk_samples + 1, v);
            on_microphone_data(s, std::span<const std::int16_t>(b));
        };
    };
    auto i32 = [](std::int32_t v) {
        return [v](CaptureState& s) {
            const std::vector<std::int32_t> b(chunk_samples + 1, v);
            on_microphone_data(s, std::span<const std::int32_t>(b));
        };
    };
    auto u16 = [](std::uint16_t v) {
        return [v](CaptureState& s) {
            const std::vector<std::uint16_t> b(chunk_samples + 1, v);
            on_microphone_data(s, std::span<const std::uint16_t>(b));
        };
    };
    // Integers are scaled to -1..1 before the common conversion. i16 max is 32767 / 32768, which
    // times 32767 truncates to 32766, while i32 max is so close to 1 that it reaches 32767.
    // Unsigned samples are first centred on 32768.
    const IntCase ints[] = {
        {"i16 min", i16(-32768), -32767},
        {"i16 max", i16(32767), 32766},
        {"i16 zero", i16(0), 0},
        {"i16 half", i16(16384), 16383},
        {"i32 min", i32(std::numeric_limits<std::int32_t>::min()), -32767},
        {"i32 max", i32(std::numeric_limits<std::int32_t>::max()), 32767},
        {"i32 zero", i32(0), 0},
        {"u16 zero", u16(0), -32767},
        {"u16 middle", u16(32768), 0},
        {"u16 max", u16(65535), 32766},
    };
    for (const IntCase& c : ints) {
        Chunks chunks;
        CaptureState state(16000, 1, chunks.callback());
        c.feed(state);
        ASSERT_EQ(chunks.list.size(), 1u) << c.what;
        EXPECT_EQ(decode_chunk(chunks.list[0], 320), constant(chunk_samples, c.expected)) << c.what;
    }
}

TEST(AudioCapture, FramesAreMixedDownAndPartialFramesDropped) {
    Chunks chunks;
    CaptureState state(16000, 2, chunks.callback());
    std::vector<std::int16_t> frames;
    // The loop runs to chunk_samples inclusive, giving 321 stereo frames and so one full chunk
    // after the held-back sample.
    for (std::size_t i = 0; i <= chunk_samples; ++i) {
        frames.push_back(1000);
        frames.push_back(3000);
    }
    frames.push_back(-30000);  // a lone left sample: dropped
    on_microphone_data(state, std::span<const std::int16_t>(frames));
    ASSERT_EQ(chunks.list.size(), 1u);
    // (1000 + 3000) / 2 / 32768 * 32767, truncated.
    EXPECT_EQ(decode_chunk(chunks.list[0], 320), constant(chunk_samples, 1999));
}

TEST(AudioCapture, StereoAt48kHz) {
    // 960 device frames make one chunk: each frame the mean of its channels, smoothed over three
    // samples, every third kept.
    Chunks chunks;
    CaptureState state(48000, 2, chunks.callback());
    const std::size_t frames = 9600;
    std::vector<float> left(frames);
    for (std::size_t i = 0; i < frames; ++i) left[i] = static_cast<float>(i % 1000) / 2000.0f;
    // With step 3 the outputs of a callback lie at its frames 0, 3, up to 957, and the neighbour
    // 958 is also present. Each callback therefore completes exactly 320 samples, and chunk
    // boundaries coincide with callback boundaries.
    for (std::size_t start = 0; start < frames; start += 960) {
        std::vector<float> buffer;
        for (std::size_t i = start; i < start + 960; ++i) {
            buffer.push_back(left[i]);
            buffer.push_back(0.0f);
        }
        on_microphone_data(state, std::span<const float>(buffer));
    }
    ASSERT_EQ(chunks.list.size(), 10u);
    for (std::size_t k = 0; k < chunks.list.size(); ++k) {
        ASSERT_EQ(chunks.list[k].size(), chunk_bytes);
        // Chunk k starts at device frame 960 k, the first frame of a callback, whose window is
        // cut to the frame and its right neighbour.
        const std::size_t at = 960 * k;
        const float mean = (left[at] / 2 + left[at + 1] / 2) / 2;
        // Only the first sample of a chunk is stored uncompressed, so it shows the mixing and
        // smoothing without any coding error.
        const std::int16_t first = decode_chunk(chunks.list[k], 320)[0];
        EXPECT_NEAR(first, mean * 32767, 1.0) << k;
    }
    // A new CaptureState begins coding at step index 0.
    EXPECT_EQ(chunks.list[0][2], 0);
}

TEST(AudioCapture, ChunksLeaveAtThePaceOfTheDevice) {
    for (const std::uint32_t rate : test_rates) {
        Chunks chunks;
        CaptureState state(rate, 1, chunks.callback());
        const std::size_t per_callback = rate / 100;  // 10 ms
        std::vector<std::int16_t> buffer(per_callback, 100);
        std::vector<std::size_t> after;
        for (int call = 0; call < 100; ++call) {
            on_microphone_data(state, std::span<const std::int16_t>(buffer));
            after.push_back(chunks.list.size());
        }
        // One second of audio: 50 chunks, give or take the sample still waiting.
        EXPECT_GE(chunks.list.size(), 49u) << rate;
        EXPECT_LE(chunks.list.size(), 50u) << rate;
        // Never more than one chunk per 10 ms callback.
        for (std::size_t i = 1; i < after.size(); ++i) EXPECT_LE(after[i] - after[i - 1], 1u) << rate;
        for (const auto& chunk : chunks.list) EXPECT_EQ(chunk.size(), chunk_bytes);
    }
}

// ---- playback buffers and the mixer ----

std::size_t buffered(PlaybackBuffers& playback, std::uint32_t source) {
    // The helper takes the lock itself, so tests call it before taking their own guard.
    std::lock_guard guard(playback.lock);
    auto it = playback.sources.find(source);
    return it == playback.sources.end() ? 0 : it->second.samples.size();
}

std::vector<float> mix(PlaybackBuffers& playback, std::size_t n = mix_block) {
    // The block starts at 99 so that a sample the mixer adds to, or leaves untouched, instead of
    // overwriting cannot pass as silence.
    std::vector<float> out(n, 99.0f);
    mix_sources(playback, out);
    return out;
}

bool silent(const std::vector<float>& block) {
    return std::all_of(block.begin(), block.end(), [](float v) { return v == 0.0f; });
}

TEST(AudioPlayback, SourceStartsAt1120Samples) {
    PlaybackBuffers playback;
    for (int chunk = 0; chunk < 3; ++chunk) {
        playback.push(7, constant(chunk_samples, 16384));
        EXPECT_TRUE(silent(mix(playback))) << chunk;
        // A source still waiting to start is not consumed: the mix is silent and its queue keeps
        // growing by whole chunks, to 960 after the third, still below the threshold.
        EXPECT_EQ(buffered(playback, 7), chunk_samples * (chunk + 1));
    }
    playback.push(7, constant(chunk_samples, 16384));  // 1280: the fourth chunk makes it play
    const std::vector<float> block = mix(playback);
    for (const float v : block) EXPECT_FLOAT_EQ(v, 0.5f);
    EXPECT_EQ(buffered(playback, 7), 1280 - mix_block);
}

TEST(AudioPlayback, ExactlyTheThreshold) {
    PlaybackBuffers playback;
    // The threshold is inclusive: 1119 samples stay silent and the 1120th starts playback.
    playback.push(1, constant(start_samples - 1, 1000));
    EXPECT_TRUE(silent(mix(playback)));
    playback.push(1, constant(1, 1000));
    EXPECT_FALSE(silent(mix(playback)));
}

TEST(AudioPlayback, OverfullBufferKeepsTheNewest1600) {
    PlaybackBuffers playback;
    std::vector<std::int16_t> ramp(max_buffered_samples);
    // Each sample holds its own position, so the values left in the queue tell which part was
    // dropped.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i);
    playback.push(3, ramp);
    // Exactly 4800 samples are still allowed. One more triggers the cut, which goes down to 1600
    // and not just back to the limit, so the values 3201 to 4800 remain.
    EXPECT_EQ(buffered(playback, 3), 4800u);
    const std::vector<std::int16_t> one = {4800};
    playback.push(3, one);
    std::lock_guard guard(playback.lock);
    const auto& samples = playback.sources.at(3).samples;
    ASSERT_EQ(samples.size(), 1600u);
    EXPECT_EQ(samples.front(), 3201);
    EXPECT_EQ(samples.back(), 4800);
}

TEST(AudioPlayback, DrySourceWaitsForAFreshStart) {
    PlaybackBuffers playback;
    // 1150 samples make 14 full blocks of 80 and leave 30 for the fifteenth.
    playback.push(1, constant(start_samples + 30, 8192));
    for (int block = 0; block < 14; ++block) EXPECT_FLOAT_EQ(mix(playback)[0], 0.25f) << block;
    // Block 15 has 30 samples left, then silence; the source then waits again.
    const std::vector<float> last = mix(playback);
    EXPECT_FLOAT_EQ(last[29], 0.25f);
    EXPECT_FLOAT_EQ(last[30], 0.0f);
    EXPECT_FLOAT_EQ(last[79], 0.0f);
    playback.push(1, constant(chunk_samples, 8192));
    EXPECT_TRUE(silent(mix(playback)));
    // The 320 samples already queued plus these 800 reach 1120 again. A source that has run dry
    // must refill to the full threshold, or it would stutter on each late chunk.
    playback.push(1, constant(start_samples - chunk_samples, 8192));
    EXPECT_FLOAT_EQ(mix(playback)[0], 0.25f);
}

TEST(AudioPlayback, MixClampsAfterSumming) {
    struct Case {
        std::vector<std::int16_t> sources;  // one steady value per source id 1, 2, 3...
        float expected;
    };
    // In the first case a clamp after the second addition would turn 1.25 into 1.0 and end at 0.5
    // instead of 0.75, so the sum must be limited only once, at the end.
    const std::vector<Case> cases = {
        {{24576, 16384, -16384}, 0.75f},  // 0.75 + 0.5 - 0.5: no clamp between additions
        {{-24576, -16384, 16384}, -0.75f},
        {{24576, 24576}, 1.0f},
        {{-32768, -32768, -32768}, -1.0f},
        {{8192, 4096}, 0.375f},
        {{}, 0.0f},
    };
    for (const Case& c : cases) {
        PlaybackBuffers playback;
        for (std::size_t i = 0; i < c.sources.size(); ++i) {
            playback.push(static_cast<std::uint32_t>(i + 1), constant(start_samples, c.sources[i]));
        }
        for (const float v : mix(playback)) ASSERT_FLOAT_EQ(v, c.expected);
    }
}

TEST(AudioPlayback, SourceCountIsBounded) {
    PlaybackBuffers playback;
    // Fills every place in order of id, which makes 100 the source fed longest ago until it is fed
    // again. The new id 5000 then pushes out 101: what counts is the last push, not the order of
    // arrival.
    for (std::uint32_t id = 100; id < 100 + max_sources; ++id) playback.push(id, constant(10, 1));
    playback.push(100, constant(10, 1));  // 100 is fed again: 101 is now the stalest
    playback.push(5000, constant(10, 1));
    std::lock_guard guard(playback.lock);
    EXPECT_EQ(playback.sources.size(), max_sources);
    EXPECT_TRUE(playback.sources.contains(100));
    EXPECT_FALSE(playback.sources.contains(101));
    EXPECT_TRUE(playback.sources.contains(5000));
}

TEST(AudioPlayback, InventedSourceIdsKeepMemoryBounded) {
    PlaybackBuffers playback;
    // Each id is new and pushes out an older one once the table is full. Together with the limit
    // on samples per source this bounds the total held, however many ids arrive.
    for (std::uint32_t id = 0; id < 10000; ++id) playback.push(id, constant(chunk_samples, 5));
    std::lock_guard guard(playback.lock);
    EXPECT_EQ(playback.sources.size(), max_sources);
}

TEST(AudioPlayback, EmptyPushAddsNothing) {
    PlaybackBuffers playback;
    // An empty push must not create an entry, since even an empty entry would occupy one of the
    // max_sources places.
    playback.push(9, {});
    std::lock_guard guard(playback.lock);
    EXPECT_TRUE(playback.sources.empty());
}

TEST(AudioPlayback, ClearDropsEverySource) {
    PlaybackBuffers playback;
    playback.push(1, constant(2000, 100));
    playback.push(2, constant(2000, 100));
    // Mixing first puts both sources into the playing state, so the silence after clear shows that
    // sources already playing stop too.
    EXPECT_FALSE(silent(mix(playback)));
    playback.clear();
    EXPECT_TRUE(silent(mix(playback)));
    std::lock_guard guard(playback.lock);
    EXPECT_TRUE(playback.sources.empty());
}

// ---- render ----

template <class T>
std::vector<T> render_frames(OutputState& state, std::size_t frames) {
    // The buffer is interleaved, one value per channel in each frame. T cannot be deduced from the
    // arguments and has to be named by the caller.
    std::vector<T> buffer(frames * state.channels, T{});
    on_speaker_data(state, std::span<T>(buffer));
    return buffer;
}

TEST(AudioRender, SilenceWithoutAudio) {
    auto playback = std::make_shared<PlaybackBuffers>();
    OutputState state(48000, 2, playback);
    for (const auto v : render_frames<std::int16_t>(state, 500)) ASSERT_EQ(v, 0);
    for (const auto v : render_frames<std::int32_t>(state, 500)) ASSERT_EQ(v, 0);
    // Unsigned samples have their silence at the midpoint 32768, not at 0.
    for (const auto v : render_frames<std::uint16_t>(state, 500)) ASSERT_EQ(v, 32768);
    for (const auto v : render_frames<float>(state, 500)) ASSERT_EQ(v, 0.0f);
}

TEST(AudioRender, ConversionOfEachFormat) {
    struct Case {
        std::int16_t source;  // steady value of one source
        std::int16_t i16;
        std::uint16_t u16;
        std::int32_t i32;
        float f32;
    };
    // The unsigned value is shifted before truncation: -0.5 gives 32768 - 16383.5 = 16384.5 and so
    // 16384, not 16385. The 32-bit result 2147418111 has more digits than a float can hold, so the
    // scaling needs a wider type.
    const Case cases[] = {
        {-32768, -32767, 1, -2147483647, -1.0f},
        {0, 0, 32768, 0, 0.0f},
        {16384, 16383, 49151, 1073741823, 0.5f},
        {-16384, -16383, 16384, -1073741823, -0.5f},
        {32767, 32766, 65534, 2147418111, 32767.0f / 32768.0f},
    };
    for (const Case& c : cases) {
        auto playback = std::make_shared<PlaybackBuffers>();
        // 4000 samples lie above the start threshold and below the 4800 limit, and they outlast
        // the four renders of 100 frames, which share one state and continue from one another.
        playback->push(1, constant(4000, c.source));
        OutputState state(16000, 1, playback);
        for (const auto v : render_frames<std::int16_t>(state, 100)) ASSERT_EQ(v, c.i16) << c.source;
        for (const auto v : render_frames<std::uint16_t>(state, 100)) ASSERT_EQ(v, c.u16) << c.source;
        for (const auto v : render_frames<std::int32_t>(state, 100)) ASSERT_EQ(v, c.i32) << c.source;
        for (const auto v : render_frames<float>(state, 100)) ASSERT_EQ(v, c.f32) << c.source;
    }
}

TEST(AudioRender, ToneAtEachDeviceRate) {
    for (const std::uint32_t rate : test_rates) {
        auto playback = std::make_shared<PlaybackBuffers>();
        std::vector<std::int16_t> tone(4000);
        for (std::size_t i = 0; i < tone.size(); ++i) {
            tone[i] = static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * 400 * static_cast<double>(i) / 16000.0));
        }
        playback->push(1, tone);
        OutputState state(rate, 2, playback);
        std::vector<float> left;
        const std::size_t frames = static_cast<std::size_t>(4000.0 * rate / 16000.0);
        for (std::size_t done = 0; done < frames;) {
            // Blocks of 441 frames do not line up with the mixer's blocks of 80 samples, so
            // OutputState has to keep unused output from one callback to the next.
            const std::size_t n = std::min<std::size_t>(441, frames - done);
            const std::vector<float> buffer = render_frames<float>(state, n);
            for (std::size_t f = 0; f < n; ++f) {
                ASSERT_EQ(buffer[2 * f], buffer[2 * f + 1]);
                left.push_back(buffer[2 * f]);
            }
            done += n;
        }
        // Up to the last few 16 kHz samples (the resampler holds one back) the output follows the
        // tone at the device rate.
        const std::size_t checked = frames - 3 * rate / 16000 - 3;
        double worst = 0;
        for (std::size_t j = 0; j < checked; ++j) {
            const double want = 16000.0 / 32768.0 * std::sin(2 * std::numbers::pi * 400 * static_cast<double>(j) / rate);
            worst = std::max(worst, std::abs(left[j] - want));
        }
        EXPECT_LT(worst, 0.005) << rate;
        // Once the source ran dry and the last interpolated values are out, silence.
        render_frames<float>(state, rate / 100);
        // The 10 ms rendered just before takes up what was still in flight, so from here on each
        // sample must be exactly zero.
        for (const float v : render_frames<float>(state, rate / 100)) ASSERT_EQ(v, 0.0f) << rate;
    }
}

TEST(AudioRender, PartialLastFrameIsFilled) {
    auto playback = std::make_shared<PlaybackBuffers>();
    playback->push(1, constant(2000, 16384));
    OutputState state(16000, 2, playback);
    std::vector<std::int16_t> buffer(5, 7);
    on_speaker_data(state, std::span<std::int16_t>(buffer));
    // Five values on two channels are two whole frames and one left-over value, which is also
    // written with audio; no 7 from the initial fill may remain.
    EXPECT_EQ(buffer, (std::vector<std::int16_t>{16383, 16383, 16383, 16383, 16383}));
}

TEST(AudioRender, ZeroRateOrChannelsDoNotHang) {
    auto playback = std::make_shared<PlaybackBuffers>();
    // A rate of 0 makes the step infinite, and 0 channels would leave no frame size to divide by,
    // yet the call must return and fill the whole buffer.
    OutputState state(0, 0, playback);
    std::vector<float> buffer(100, 1.0f);
    on_speaker_data(state, std::span<float>(buffer));
    for (const float v : buffer) EXPECT_EQ(v, 0.0f);
    Chunks chunks;
    CaptureState capture(0, 0, chunks.callback());
    const std::vector<std::int16_t> samples(1000, 5);
    on_microphone_data(capture, std::span<const std::int16_t>(samples));
    // The count matches one channel at step 1: 1000 samples give 999 outputs, which is three
    // chunks of 320 with 39 samples waiting.
    EXPECT_EQ(chunks.list.size(), 3u);
}

}  // namespace
}  // namespace audio
