// The call transcript: the "ai-transcribe" thread against the fake AI service, and the two voice
// threads started for a session and ended with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/speech.h"
#include "ai/voice.h"
#include "fake_ai.h"
#include "log_capture.h"
#include "session/support.h"

namespace ai::voice {
namespace {

using provider::AiConfig;
using provider::Provider;
using session_support::eventually;
using session_support::thread_count;
using testing_support::AiAnswer;
using testing_support::answer;
using testing_support::FakeAiService;
using namespace std::chrono_literals;

// Wraps the recognised text in the body shape of the transcription route with status 200, so a
// test names only the words the service "heard".
AiAnswer text_answer(std::string_view text) {
    return answer(200, FakeAiService::reply_body(testing_support::AiRoute::Transcriptions, text));
}

// A compatible service at the fake's address (no key: the fake doesn't check one), the clock at
// 09:05:59.
struct Listening {
    FakeAiService fake;
    std::shared_ptr<VoiceCapture> voice = std::make_shared<VoiceCapture>();
    std::shared_ptr<gui::CountingContext> gui = std::make_shared<gui::CountingContext>();

    // Built anew on each call from the fake's current address, so the threads under test and the
    // fake always agree on where uploads go.
    AiConfig config() const {
        AiConfig c;
        c.enabled = true;
        c.provider = Provider::Compatible;
        c.endpoint = fake.url("/v1");
        return c;
    }
    VoiceServices services() const {
        VoiceServices s;
        s.speech.timeout = 20s;
        // A fixed clock makes the time of each line predictable: "09:05:59" ends up as "09:05" in
        // the transcript, cut to the minute and not rounded up.
        s.clock_text = [] { return std::string("09:05:59"); };
        return s;
    }
    // Runs the transcription thread's body here over the phrases, until they are all handled.
    void transcribe(std::vector<VoiceChunk> phrases) {
        // The thread body runs on the calling thread, so everything is queued first and the sender
        // is destroyed before the call. The closed channel is what ends the receive loop once the
        // queue is empty; with a live sender the call would wait forever.
        auto [sender, receiver] = channel<VoiceChunk>();
        for (auto& phrase : phrases) sender.send(std::move(phrase));
        { auto gone = std::move(sender); }
        transcribe_thread_main(std::move(receiver), config(), voice, gui, services());
    }
};

// One second of sound at 16 kHz: 16,000 samples at a constant level. It goes straight to the
// transcription step, so it needs no closing pause.
VoiceChunk phrase(std::uint8_t kind, std::uint32_t source) {
    return VoiceChunk{kind, source, std::vector<std::int16_t>(16'000, 1000)};
}

TEST(TranscriptLine, SpeakerMineAndTime) {
    struct Case {
        std::uint8_t kind;
        std::uint32_t source;
        const char* speaker;
        bool mine;
    };
    // Source 0 of the remote audio is the customer, and a higher source number becomes part of the
    // name, as in 12 giving "Viewer 12". Only the microphone's line counts as the supporter's own.
    for (const Case c : {Case{own_microphone, 0, "Supporter", true}, Case{remote_audio, 0, "Customer", false},
                         Case{remote_audio, 12, "Viewer 12", false}, Case{remote_audio, 3, "Viewer 3", false}}) {
        EXPECT_EQ(make_line(c.kind, c.source, "hi", "09:05:59"), (TranscriptLine{"09:05", c.speaker, "hi", c.mine}));
    }
}

TEST(TranscribeThread, EachPhraseBecomesALineAndRemoteSpeechIsMarked) {
    Listening l;
    l.fake.push(text_answer("I am the supporter"));
    l.transcribe({phrase(own_microphone, 0)});
    EXPECT_THAT(l.voice->transcript(),
                ::testing::ElementsAre(TranscriptLine{"09:05", "Supporter", "I am the supporter", true}));
    // The supporter's own words must not set this flag; only the remote phrases further down do.
    EXPECT_FALSE(l.voice->customer_spoke);
    EXPECT_EQ(l.gui->repaints, 1);

    l.fake.push(text_answer("My printer is broken"));
    // The blanks and quotation marks around the answer are stripped before it becomes a line.
    l.fake.push(text_answer("  \"I see it too\" "));
    l.transcribe({phrase(remote_audio, 0), phrase(remote_audio, 12)});
    EXPECT_THAT(l.voice->transcript(),
                ::testing::ElementsAre(TranscriptLine{"09:05", "Supporter", "I am the supporter", true},
                                       TranscriptLine{"09:05", "Customer", "My printer is broken", false},
                                       TranscriptLine{"09:05", "Viewer 12", "I see it too", false}));
    EXPECT_TRUE(l.voice->customer_spoke);
    // The counter runs on from the first call: one repaint there and two here, one per new line.
    EXPECT_EQ(l.gui->repaints, 3);
    // One upload per phrase, each the phrase's WAV file.
    const auto requests = l.fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        ASSERT_EQ(request.form.size(), 2u);  // the model and the file
        for (const auto& field : request.form) {
            if (field.name == "file") {
                // Each sample takes two bytes, so 16,000 samples give 32,000 bytes after the
                // header.
                EXPECT_EQ(field.data.size(), speech::wav_header_size + 32'000u);
            }
        }
    }
}

TEST(TranscribeThread, FailuresAreLoggedAndKeptUntilTheNextLine) {
    Listening l;
    testing_support::LogCapture log;
    l.fake.push(answer(500, "first", "text/plain"));
    l.fake.push(answer(503, "second", "text/plain"));
    l.fake.push(text_answer("you"));  // filtered: no line, the error stays
    l.transcribe({phrase(remote_audio, 0), phrase(remote_audio, 0), phrase(remote_audio, 0)});
    // Only the latest failure is kept here, so the 503 has replaced the 500, while the log holds
    // both.
    EXPECT_EQ(l.voice->last_error(), "Speech to text failed (503): second");
    EXPECT_THAT(l.voice->transcript(), ::testing::IsEmpty());
    EXPECT_FALSE(l.voice->customer_spoke);
    EXPECT_EQ(log.count("WARN ", "AI voice: Speech to text failed (500): first"), 1);
    EXPECT_EQ(log.count("WARN ", "AI voice: Speech to text failed (503): second"), 1);
    EXPECT_EQ(l.gui->repaints, 2);  // the empty answer asks for none

    l.fake.push(text_answer("Now it works"));
    l.transcribe({phrase(remote_audio, 0)});
    // A phrase that yields a line clears the error; the filtered answer before it did not.
    EXPECT_EQ(l.voice->last_error(), std::nullopt);
    EXPECT_EQ(l.voice->transcript().size(), 1u);
}

// Loud speech of one speaker, then the pause that ends it.
void speak(VoiceCapture& voice, std::uint8_t kind, std::uint32_t source) {
    // 320 samples are 20 ms at 16 kHz, so the loops below give 0.6 s of speech and then 0.8 s of
    // silence. Without the silence the phrase would stay open and nothing would be uploaded.
    const std::vector<std::int16_t> loud(320, 3000);
    const std::vector<std::int16_t> quiet(320, 0);
    for (int i = 0; i < 30; ++i) {
        if (kind == own_microphone) {
            voice.on_microphone(loud);
        } else {
            voice.push(kind, source, loud);
        }
    }
    for (int i = 0; i < 40; ++i) {
        if (kind == own_microphone) {
            voice.on_microphone(quiet);
        } else {
            voice.push(kind, source, quiet);
        }
    }
}

TEST(VoiceThreads, ListenUntilTheSessionEndsAndLeaveNoThreadBehind) {
    Listening l;
    // Taken after the fake is set up and before start(), so the difference counts just the voice
    // threads.
    const int before = thread_count();
    start(l.voice, l.config(), l.gui, l.services());
    ASSERT_TRUE(eventually([&] { return thread_count() == before + 2; })) << thread_count() << " " << before;

    // Nothing reaches the threads while the call isn't transcribed.
    speak(*l.voice, remote_audio, 0);
    // Speech from before this point is discarded, not held back: the single answer goes to the
    // second phrase, and the request count below stays at 1.
    l.voice->listening = true;
    l.fake.push(text_answer("Hello from the customer"));
    speak(*l.voice, remote_audio, 0);
    ASSERT_TRUE(eventually([&] { return l.voice->transcript().size() == 1; }));
    EXPECT_EQ(l.voice->transcript()[0].speaker, "Customer");
    EXPECT_TRUE(l.voice->customer_spoke);
    EXPECT_EQ(l.fake.requests().size(), 1u);

    // The test still holds the voice object here, so the threads must stop because of end() and
    // not because the last reference went away.
    l.voice->end();
    EXPECT_TRUE(eventually([&] { return thread_count() == before; })) << thread_count() << " " << before;
}

TEST(VoiceThreads, ATranscriptionInFlightWhenTheSessionEndsIsGivenUp) {
    Listening l;
    const int before = thread_count();
    start(l.voice, l.config(), l.gui, l.services());
    l.voice->listening = true;
    AiAnswer hanging = text_answer("never used");
    hanging.delay = 120s;  // far beyond the test's bounds; the fake's stop cuts it short
    l.fake.push(hanging);
    speak(*l.voice, remote_audio, 0);
    // Ending the session before the upload has arrived would test an idle thread instead of one
    // waiting for its answer.
    ASSERT_TRUE(l.fake.wait_for_requests(1, 10s));
    l.voice->end();
    EXPECT_TRUE(eventually([&] { return thread_count() == before; })) << thread_count() << " " << before;
    EXPECT_THAT(l.voice->transcript(), ::testing::IsEmpty());
    // Giving up because the session ended is not reported as a failed transcription.
    EXPECT_EQ(l.voice->last_error(), std::nullopt);
}

TEST(VoiceThreads, PhrasesStillQueuedWhenTheSessionEndsAreDropped) {
    Listening l;
    const int before = thread_count();
    start(l.voice, l.config(), l.gui, l.services());
    l.voice->listening = true;
    AiAnswer slow = text_answer("first");
    // Long enough for end() to come while the first phrase is still waiting for its answer, with
    // the other two behind it in the queue.
    slow.delay = 500ms;
    l.fake.push(slow);
    speak(*l.voice, remote_audio, 0);
    speak(*l.voice, own_microphone, 0);
    speak(*l.voice, remote_audio, 4);
    ASSERT_TRUE(l.fake.wait_for_requests(1, 10s));
    l.voice->end();
    // The two phrases queued behind the one in hand are never sent, and nothing more is written.
    EXPECT_TRUE(eventually([&] { return thread_count() == before; })) << thread_count() << " " << before;
    // Checked once the threads are gone, so no late upload can follow. Even the phrase in hand
    // leaves no line, although its answer was on the way.
    EXPECT_EQ(l.fake.requests().size(), 1u);
    EXPECT_THAT(l.voice->transcript(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace ai::voice
