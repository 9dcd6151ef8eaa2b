/*
 * Checks how captured audio is routed to a question being recorded or to the voice thread, and how
 * the channel between them starts, ends and keeps order. A test usually gives a VoiceCapture the
 * sending end of a fresh channel, sets its flags, feeds samples through push or on_microphone, and
 * reads the receiving end. An open question takes the microphone before the channel does, even
 * while listening is on. Empty queues are checked without waiting, whereas recv serves where a
 * chunk must still arrive or where the channel must be over.
 */
#include "ai/voice.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "threads.h"

namespace {

using ai::voice::VoiceCapture;
using ai::voice::VoiceChunk;

// Stops at the first empty try_recv, so it sees only what is queued at that moment. That is
// complete here because its callers push on the same thread before they drain.
std::vector<VoiceChunk> drain(ai::voice::Receiver<VoiceChunk>& receiver) {
    std::vector<VoiceChunk> chunks;
    while (auto chunk = receiver.try_recv()) {
        chunks.push_back(std::move(*chunk));
    }
    return chunks;
}

TEST(VoiceCapture, StartsWithEveryFlagClearAndNothingRecorded) {
    VoiceCapture voice;
    EXPECT_FALSE(voice.listening);
    EXPECT_FALSE(voice.asking);
    EXPECT_FALSE(voice.customer_spoke);
    // Finishing a question that was never started is allowed and gives an empty recording.
    EXPECT_THAT(voice.finish_question(), ::testing::IsEmpty());
}

TEST(VoiceCapture, MicrophoneRouting) {
    struct Case {
        const char* what;
        bool asking;
        bool listening;
        bool kept;           // on_microphone's result
        bool into_question;  // the samples were added to the question
        bool to_voice;       // a chunk reached the voice thread
    };
    const Case cases[] = {
        {"idle", false, false, false, false, false},
        {"listening", false, true, false, false, true},
        {"asking", true, false, true, true, false},
        {"asking while listening keeps the question away from the transcript", true, true, true, true, false},
    };
    // Both ends of the 16-bit range are included, so clipping, scaling or a sign error on the way
    // would show.
    const std::vector<std::int16_t> samples = {1, -2, 300, -32768, 32767};
    for (const Case& c : cases) {
        VoiceCapture voice;
        auto [sender, receiver] = ai::voice::channel<VoiceChunk>();
        voice.set_sender(std::move(sender));
        // start_question turns asking on. Cases without it must get an empty result from
        // finish_question below, even when the samples went to the voice thread.
        if (c.asking) {
            voice.start_question();
        }
        voice.listening = c.listening;

        EXPECT_EQ(voice.on_microphone(samples), c.kept) << c.what;
        const auto chunks = drain(receiver);
        if (c.to_voice) {
            // The microphone is reported as source 0, with the samples unchanged and in one chunk.
            EXPECT_THAT(chunks, ::testing::ElementsAre(VoiceChunk{ai::voice::own_microphone, 0, samples})) << c.what;
        } else {
            EXPECT_THAT(chunks, ::testing::IsEmpty()) << c.what;
        }
        EXPECT_EQ(voice.finish_question(), c.into_question ? samples : std::vector<std::int16_t>{}) << c.what;
    }
}

TEST(VoiceCapture, PushReachesTheVoiceThreadOnlyWhileListeningWithAChannel) {
    VoiceCapture voice;
    const std::vector<std::int16_t> samples(320, 7);

    // No channel yet: nothing to send to, nothing fails.
    voice.listening = true;
    voice.push(ai::voice::remote_audio, 3, samples);

    auto [sender, receiver] = ai::voice::channel<VoiceChunk>();
    voice.set_sender(std::move(sender));
    // The flag counts at the moment of the push: this chunk is dropped, not kept until listening
    // is on again, so the last drain finds only the two later ones.
    voice.listening = false;
    voice.push(ai::voice::remote_audio, 3, samples);
    EXPECT_THAT(drain(receiver), ::testing::IsEmpty());

    voice.listening = true;
    voice.push(ai::voice::remote_audio, 3, samples);
    // A chunk without samples is passed on like any other, not filtered out.
    voice.push(ai::voice::remote_audio, 0, std::vector<std::int16_t>{});
    EXPECT_THAT(drain(receiver), ::testing::ElementsAre(VoiceChunk{ai::voice::remote_audio, 3, samples},
                                                        VoiceChunk{ai::voice::remote_audio, 0, {}}));
}

TEST(VoiceCapture, AQuestionCollectsMicrophoneChunksUntilFinished) {
    VoiceCapture voice;
    voice.start_question();
    voice.on_microphone(std::vector<std::int16_t>{1, 2});
    voice.on_microphone(std::vector<std::int16_t>{3});
    EXPECT_TRUE(voice.asking);
    EXPECT_EQ(voice.finish_question(), (std::vector<std::int16_t>{1, 2, 3}));
    EXPECT_FALSE(voice.asking);
    // After the question the microphone is no longer kept.
    EXPECT_FALSE(voice.on_microphone(std::vector<std::int16_t>{4}));
    // The first finish_question handed the samples over and emptied the recording, so a second one
    // has nothing left to return.
    EXPECT_THAT(voice.finish_question(), ::testing::IsEmpty());

    // A new question starts empty.
    voice.start_question();
    voice.on_microphone(std::vector<std::int16_t>{5});
    // Starting again without finishing throws the open recording away: the result is {6}, not {5,
    // 6}.
    voice.start_question();
    voice.on_microphone(std::vector<std::int16_t>{6});
    EXPECT_EQ(voice.finish_question(), (std::vector<std::int16_t>{6}));
}

TEST(VoiceCapture, AQuestionKeepsAtMostTenMinutesAndStillHoldsBackTheMicrophone) {
    VoiceCapture voice;
    voice.start_question();
    const std::vector<std::int16_t> chunk(320, 1000);
    // 9,600,000 / 320 gives 30,000 chunks that fill the question exactly. Three more bring 960
    // samples beyond the limit, which must be cut off. Over ten minutes the limit amounts to
    // 16,000 samples a second.
    const std::size_t chunks = ai::voice::longest_question_samples / chunk.size() + 3;
    for (std::size_t i = 0; i < chunks; ++i) {
        ASSERT_TRUE(voice.on_microphone(chunk)) << i;  // beyond the cap still neither sent nor recorded
    }
    EXPECT_EQ(voice.finish_question().size(), ai::voice::longest_question_samples);
    EXPECT_EQ(ai::voice::longest_question_samples, 9'600'000u);
}

TEST(VoiceCapture, TranscriptAndLastErrorKeepWhatWasSet) {
    VoiceCapture voice;
    EXPECT_THAT(voice.transcript(), ::testing::IsEmpty());
    EXPECT_EQ(voice.last_error(), std::nullopt);
    const ai::voice::TranscriptLine first{"09:05", "Customer", "hello", false};
    const ai::voice::TranscriptLine second{"09:06", "Supporter", "hi", true};
    voice.add_line(first);
    voice.add_line(second);
    EXPECT_THAT(voice.transcript(), ::testing::ElementsAre(first, second));
    voice.set_last_error("no service");
    EXPECT_EQ(voice.last_error(), "no service");
    // An empty value clears the error, so an old message doesn't outlast its cause.
    voice.set_last_error(std::nullopt);
    EXPECT_EQ(voice.last_error(), std::nullopt);
}

TEST(VoiceCapture, EndingClosesTheVoiceThreadsChannel) {
    VoiceCapture voice;
    auto [sender, receiver] = ai::voice::channel<VoiceChunk>();
    voice.set_sender(std::move(sender));
    voice.listening = true;
    EXPECT_FALSE(voice.ended());
    voice.end();
    EXPECT_TRUE(voice.ended());
    // listening is still on, so only the ended channel can stop this chunk. recv then has to
    // report the end at once; with a sending end still alive it would wait for ever.
    voice.push(ai::voice::remote_audio, 1, std::vector<std::int16_t>{1});
    EXPECT_FALSE(receiver.recv().has_value());
}

TEST(VoiceCapture, RemovingTheSenderEndsTheVoiceThreadsChannel) {
    VoiceCapture voice;
    auto [sender, receiver] = ai::voice::channel<VoiceChunk>();
    voice.set_sender(std::move(sender));
    voice.listening = true;
    voice.push(ai::voice::remote_audio, 1, std::vector<std::int16_t>{9});
    // Giving up the sender closes the channel but keeps what is already queued: the chunk with 9
    // is still delivered, and only then does recv report the end.
    voice.set_sender(std::nullopt);
    auto first = receiver.recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->samples, std::vector<std::int16_t>{9});
    EXPECT_FALSE(receiver.recv().has_value());
    // Pushing now goes nowhere.
    voice.push(ai::voice::remote_audio, 1, std::vector<std::int16_t>{10});
}

TEST(VoiceCapture, AVoiceThreadThatIsGoneDropsChunksSilently) {
    VoiceCapture voice;
    {
        // The receiving end dies with this block, while the sending end lives on inside voice.
        // Later pushes therefore meet a channel nobody reads.
        auto [sender, receiver] = ai::voice::channel<VoiceChunk>();
        voice.set_sender(std::move(sender));
    }
    voice.listening = true;
    voice.push(ai::voice::remote_audio, 1, std::vector<std::int16_t>{1});
    EXPECT_FALSE(voice.on_microphone(std::vector<std::int16_t>{1}));
}

TEST(VoiceCapture, ChunksFromTheReceiveAndMicrophoneThreadsAllArriveInEachThreadsOrder) {
    VoiceCapture voice;
    auto [sender, receiver] = ai::voice::channel<VoiceChunk>();
    voice.set_sender(std::move(sender));
    voice.listening = true;
    constexpr int per_thread = 2000;
    auto remote = protocol::spawn("", [&] {
        for (int i = 0; i < per_thread; ++i) {
            // The sample is the chunk's running number, which shows a lost, doubled or reordered
            // chunk. 2000 values fit in 16 bits.
            voice.push(ai::voice::remote_audio, 5, std::vector<std::int16_t>{static_cast<std::int16_t>(i)});
        }
    });
    auto microphone = protocol::spawn("", [&] {
        for (int i = 0; i < per_thread; ++i) {
            voice.on_microphone(std::vector<std::int16_t>{static_cast<std::int16_t>(i)});
        }
    });
    // The next number expected from each thread: index 0 for remote audio, index 1 for the
    // microphone. How the two streams interleave is left open; only the order within each is
    // checked.
    int next[2] = {0, 0};
    // Exactly as many receives as chunks sent, 4000 in all, so a complete run doesn't wait for a
    // chunk that isn't coming.
    for (int received = 0; received < 2 * per_thread; ++received) {
        auto chunk = receiver.recv();
        ASSERT_TRUE(chunk.has_value());
        const int stream = chunk->kind == ai::voice::own_microphone ? 1 : 0;
        EXPECT_EQ(chunk->source, stream == 1 ? 0u : 5u);
        ASSERT_EQ(chunk->samples, std::vector<std::int16_t>{static_cast<std::int16_t>(next[stream])});
        ++next[stream];
    }
    remote.join();
    microphone.join();
    EXPECT_EQ(next[0], per_thread);
    EXPECT_EQ(next[1], per_thread);
}

}  // namespace

namespace {

TEST(VoiceChannel, AReceivingEndAssignedOverGivesUpItsOldChannel) {
    auto [old_sender, receiver] = ai::voice::channel<VoiceChunk>();
    auto [new_sender, other] = ai::voice::channel<VoiceChunk>();
    ASSERT_TRUE(old_sender.send(VoiceChunk{ai::voice::remote_audio, 1, {1}}));
    // The chunk still queued on the old channel is lost with it, which is why the receive below
    // finds source 2 and not source 1.
    receiver = std::move(other);
    // Nobody receives on the old channel any more: its chunks are refused, not piled up.
    EXPECT_FALSE(old_sender.send(VoiceChunk{ai::voice::remote_audio, 1, {2}}));
    ASSERT_TRUE(new_sender.send(VoiceChunk{ai::voice::remote_audio, 2, {3}}));
    auto chunk = receiver.try_recv();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->source, 2u);
}

TEST(VoiceChannel, AMovedFromSendingEndSendsNothingAndCopiesEmpty) {
    auto [sender, receiver] = ai::voice::channel<VoiceChunk>();
    ai::voice::Sender<VoiceChunk> moved = std::move(sender);
    EXPECT_FALSE(sender.send(VoiceChunk{}));  // NOLINT(bugprone-use-after-move): what is tested
    // Copying an empty sending end gives another empty one. Neither may count as a live sender, or
    // the receive at the end would wait for ever.
    ai::voice::Sender<VoiceChunk> copy = sender;  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(copy.send(VoiceChunk{}));
    {
        // Takes over the real sending end and destroys it when the block closes.
        ai::voice::Sender<VoiceChunk> last = std::move(moved);
    }
    // The one real sending end is gone: the channel is over for the receiver.
    EXPECT_FALSE(receiver.recv().has_value());
}

}  // namespace
