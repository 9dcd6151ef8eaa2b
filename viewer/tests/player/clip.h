// The recording the player's tests play: the test picture coded by the real H.264 encoder, with
// audio and chat records.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "audio.h"
#include "h264_stream.h"
#include "recording_file.h"

namespace player_clip {

inline constexpr std::uint32_t width = 128, height = 96;
inline constexpr std::uint32_t frames = 200;          // one every 100 ms: 20 s
inline constexpr std::uint32_t keyframe_every = 50;   // 5 s

// The clip shared by the tests: frame i of the test picture at i × 100 ms, keyframes every 5 s.
inline const std::vector<h264_stream::Unit>& clip() {
    static const std::vector<h264_stream::Unit> units = [] {
        std::vector<h264_stream::Unit> out;
        auto encoder = h264_stream::Encoder::create(width, height);
        EXPECT_TRUE(encoder) << encoder.error();
        if (!encoder) return out;
        for (std::uint32_t i = 0; i < frames; ++i) {
            auto unit = encoder->encode(h264_stream::test_picture(width, height, i), i % keyframe_every == 0);
            EXPECT_TRUE(unit) << unit.error();
            if (unit) out.push_back(std::move(*unit));
        }
        return out;
    }();
    return units;
}

inline protocol::Bytes chunk(std::int16_t level) {
    std::vector<std::int16_t> samples(audio::chunk_samples, level);
    std::int32_t index = 0;
    return audio::encode_chunk(samples, index);
}

// The whole clip with audio twice a second (own at x.5 s, remote source 5 at x.7 s) and chat.
inline recording_file::Builder clip_recording(bool with_chat = true) {
    recording_file::Builder file(recording_file::header("Front desk"));
    const protocol::Bytes own = chunk(1000), remote = chunk(-1000);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const std::uint32_t t = i * 100;
        file.video(t, clip()[i].keyframe, width, height, clip()[i].data);
        if (t % 1000 == 500) file.audio(t, recording::own_microphone_source, own);
        if (t % 1000 == 700) file.audio(t, 5, remote);
        if (with_chat && t == 2000) file.chat(t, {"14:07", "You", "Can you see it?", true});
        if (with_chat && t == 3000) file.raw(3, t, R"({"time":"14:08","from":"Ann","text":"no mine"})");
        if (with_chat && t == 12000) file.chat(t, {"14:08", "Ann", "Yes, thanks", false});
    }
    return file;
}

}  // namespace player_clip
