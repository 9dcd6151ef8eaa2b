// The phrase cutting of the "ai-voice" thread, fed chunk by chunk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/voice.h"

namespace ai::voice {
namespace {

const std::vector<std::int16_t> loud(320, 2000);
const std::vector<std::int16_t> quiet(320, 10);

VoiceChunk remote(std::uint32_t source, const std::vector<std::int16_t>& samples) {
    return VoiceChunk{remote_audio, source, samples};
}

// Feeds `count` copies of the chunk; the phrases that came out.
std::vector<VoiceChunk> feed(PhraseCutter& cutter, const VoiceChunk& chunk, int count) {
    std::vector<VoiceChunk> phrases;
    for (int i = 0; i < count; ++i) {
        if (auto phrase = cutter.add(chunk)) phrases.push_back(std::move(*phrase));
    }
    return phrases;
}

TEST(Rms, OfTheSamples) {
    EXPECT_EQ(rms({}), 0.0);
    EXPECT_EQ(rms(std::vector<std::int16_t>(320, -450)), 450.0);
    EXPECT_DOUBLE_EQ(rms(std::vector<std::int16_t>{3, 4, 0, 0}), 2.5);
    EXPECT_DOUBLE_EQ(rms(std::vector<std::int16_t>{-32768}), 32768.0);
}

TEST(PhraseCutter, LoudIsStrictlyAboveTheThreshold) {
    std::vector<std::int16_t> just_above(320, 450);
    just_above[0] = 451;  // RMS about 450.003
    ASSERT_GT(rms(just_above), loudness_threshold);
    ASSERT_LT(rms(just_above), loudness_threshold + 0.01);
    const std::vector<std::int16_t> exactly(320, 450);

    PhraseCutter cutter;
    EXPECT_FALSE(cutter.add(remote(0, exactly)));
    EXPECT_EQ(cutter.state(remote_audio, 0).loud_chunks, 0u);
    EXPECT_FALSE(cutter.add(remote(0, just_above)));
    EXPECT_EQ(cutter.state(remote_audio, 0).loud_chunks, 1u);
}

TEST(PhraseCutter, AQuietStreamKeepsOnlyTheNewestLeadIn) {
    PhraseCutter cutter;
    std::vector<std::int16_t> all;
    for (int i = 0; i < 15; ++i) {
        std::vector<std::int16_t> chunk(320);
        for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<std::int16_t>((all.size() + j) % 300);
        all.insert(all.end(), chunk.begin(), chunk.end());
        EXPECT_FALSE(cutter.add(remote(0, chunk)));
    }
    std::vector<std::int16_t> last(200, 7);  // 5000 samples in all
    all.insert(all.end(), last.begin(), last.end());
    EXPECT_FALSE(cutter.add(remote(0, last)));

    const PhraseState state = cutter.state(remote_audio, 0);
    EXPECT_EQ(state.loud_chunks, 0u);
    EXPECT_EQ(state.samples, std::vector<std::int16_t>(all.end() - 4800, all.end()));
}

TEST(PhraseCutter, APhraseEndsAfterFortyQuietChunksAndIsSentWithEnoughSpeech) {
    struct Case {
        int loud_chunks;
        bool sent;
    };
    for (const Case c : {Case{1, false}, Case{24, false}, Case{25, true}, Case{60, true}}) {
        PhraseCutter cutter;
        // A lead-in of 6400 quiet samples, of which the last 4800 stay.
        EXPECT_THAT(feed(cutter, remote(0, quiet), 20), ::testing::IsEmpty());
        EXPECT_THAT(feed(cutter, remote(0, loud), c.loud_chunks), ::testing::IsEmpty());
        EXPECT_THAT(feed(cutter, remote(0, quiet), 39), ::testing::IsEmpty()) << c.loud_chunks;
        EXPECT_EQ(cutter.state(remote_audio, 0).quiet_run, 39u);

        const auto phrases = feed(cutter, remote(0, quiet), 1);
        if (c.sent) {
            ASSERT_EQ(phrases.size(), 1u) << c.loud_chunks;
            EXPECT_EQ(phrases[0].kind, remote_audio);
            EXPECT_EQ(phrases[0].source, 0u);
            EXPECT_EQ(phrases[0].samples.size(), 4800u + 320u * static_cast<std::size_t>(c.loud_chunks + 40));
            EXPECT_EQ(phrases[0].samples[4799], quiet[0]);
            EXPECT_EQ(phrases[0].samples[4800], loud[0]);
        } else {
            EXPECT_THAT(phrases, ::testing::IsEmpty()) << c.loud_chunks;
        }
        // Either way the speaker is idle again, with no lead-in.
        const PhraseState state = cutter.state(remote_audio, 0);
        EXPECT_THAT(state.samples, ::testing::IsEmpty());
        EXPECT_EQ(state.loud_chunks, 0u);
        EXPECT_EQ(state.quiet_run, 0u);
    }
}

TEST(PhraseCutter, ALoudChunkInThePauseKeepsThePhraseOpen) {
    PhraseCutter cutter;
    feed(cutter, remote(0, loud), 30);
    feed(cutter, remote(0, quiet), 39);
    feed(cutter, remote(0, loud), 1);
    EXPECT_EQ(cutter.state(remote_audio, 0).quiet_run, 0u);
    EXPECT_THAT(feed(cutter, remote(0, quiet), 39), ::testing::IsEmpty());
    const auto phrases = feed(cutter, remote(0, quiet), 1);
    ASSERT_EQ(phrases.size(), 1u);
    EXPECT_EQ(phrases[0].samples.size(), 320u * (30 + 39 + 1 + 40));
}

TEST(PhraseCutter, SpeechWithoutPauseIsCutEveryFifteenSeconds) {
    PhraseCutter cutter;
    // 750 chunks of 320 reach 240000 exactly: that chunk is the last of its phrase.
    EXPECT_THAT(feed(cutter, remote(0, loud), 749), ::testing::IsEmpty());
    auto first = feed(cutter, remote(0, loud), 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].samples.size(), longest_phrase_samples);
    // The next loud chunk opens a new phrase without lead-in.
    EXPECT_THAT(feed(cutter, remote(0, loud), 1), ::testing::IsEmpty());
    EXPECT_EQ(cutter.state(remote_audio, 0).samples.size(), 320u);
    EXPECT_EQ(feed(cutter, remote(0, loud), 749).size(), 1u);

    // With a lead-in the limit falls inside a chunk: the phrase keeps the whole chunk.
    PhraseCutter other;
    feed(other, remote(0, std::vector<std::int16_t>(100, 0)), 1);
    const auto phrases = feed(other, remote(0, loud), 750);
    ASSERT_EQ(phrases.size(), 1u);
    EXPECT_EQ(phrases[0].samples.size(), 100u + 750u * 320u);
}

TEST(PhraseCutter, SpeakersAreCutIndependently) {
    PhraseCutter cutter;
    std::vector<VoiceChunk> phrases;
    auto take = [&](const VoiceChunk& chunk) {
        if (auto phrase = cutter.add(chunk)) phrases.push_back(std::move(*phrase));
    };
    // Source 0, source 7 and the own microphone speak at the same time; source 7 stops first.
    for (int i = 0; i < 30; ++i) {
        take(remote(0, loud));
        take(remote(7, loud));
        take(VoiceChunk{own_microphone, 0, loud});
    }
    for (int i = 0; i < 40; ++i) take(remote(7, quiet));
    for (int i = 0; i < 40; ++i) {
        take(remote(0, quiet));
        take(VoiceChunk{own_microphone, 0, quiet});
    }
    ASSERT_EQ(phrases.size(), 3u);
    EXPECT_EQ(phrases[0].source, 7u);
    EXPECT_EQ(phrases[1].source, 0u);
    EXPECT_EQ(phrases[1].kind, remote_audio);
    EXPECT_EQ(phrases[2].kind, own_microphone);
    for (const VoiceChunk& phrase : phrases) EXPECT_EQ(phrase.samples.size(), 70u * 320u);
}

}  // namespace
}  // namespace ai::voice
