// Real speech through the whole chain of a session: phrases spoken by espeak-ng come in as the
// supporter's microphone (through the audio engine) and as the remote audio of sources 0 and 3
// (from the fake host), are cut at their pauses, reach the fake AI service as WAV files and come
// back as transcript lines; when the session goes, its voice threads go with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/speech.h"
#include "ai/voice.h"
#include "audio.h"
#include "fake_ai.h"
#include "fake_host.h"
#include "session/support.h"
#include "speech.h"

namespace {

using namespace std::chrono_literals;
using ai::voice::TranscriptLine;
using protocol::Message;
using session_support::eventually;
using testing_support::answer;
using testing_support::FakeAiService;

std::vector<std::int16_t> joined(std::initializer_list<std::vector<std::int16_t>> parts) {
    std::vector<std::int16_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The number of samples in the WAV file of an upload (its data length field / 2).
std::size_t wav_samples(const testing_support::AiRequest& request) {
    for (const auto& field : request.form) {
        if (field.name != "file" || field.data.size() < ai::speech::wav_header_size) continue;
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(field.data[40 + i])) << (8 * i);
        EXPECT_EQ(field.data.size(), ai::speech::wav_header_size + length);
        return length / 2;
    }
    ADD_FAILURE() << "no WAV file in the upload";
    return 0;
}

TEST(VoiceChain, RealSpeechOfThreeSpeakersBecomesTheTranscript) {
    testing_support::TempFolder speech_folder;
    const auto supporter = testing_support::spoken("Please open the control panel", speech_folder.path());
    const auto customer_first = testing_support::spoken("My printer does not print anything", speech_folder.path());
    const auto customer_second = testing_support::spoken("It shows an error message", speech_folder.path());
    const auto viewer = testing_support::spoken("I can see the screen as well", speech_folder.path());
    for (const auto* phrase : {&supporter, &customer_first, &customer_second, &viewer}) {
        ASSERT_GT(phrase->size(), 16'000u) << "espeak-ng and sox make the test's speech";
    }

    session_support::Environment environment;
    environment.audio->set_devices({fake_audio::microphone("Mic")});
    FakeAiService ai_service;
    for (const char* text : {"Open the control panel.", "My printer doesn't print.", "It shows an error.",
                             "I see the screen too."}) {
        ai_service.push(answer(200, FakeAiService::reply_body(testing_support::AiRoute::Transcriptions, text)));
    }
    const session_support::ResourceCount before;
    {
        fake_host::Options options;
        options.lifetime = 120s;
        fake_host::Host host(options);
        auto gui = std::make_shared<gui::CountingContext>();
        auto outcome = session::connect(session_support::config_for(host), "123456789", "123456", false, gui,
                                        environment.options());
        ASSERT_TRUE(outcome) << outcome.error();
        std::unique_ptr<session::Session> session = std::move(*outcome);
        ASSERT_TRUE(host.wait_until([](const fake_host::Record& r) { return r.session_started; }));

        ai::provider::AiConfig config;
        config.enabled = true;
        config.provider = ai::provider::Provider::Compatible;
        config.endpoint = ai_service.url("/v1");
        ai::voice::start(session->voice, config, gui);
        session->voice->listening = true;

        // The supporter speaks into the microphone.
        session->audio->with([](audio::AudioEngine& engine) {
            engine.apply_settings(audio::AudioSettings{std::string("Mic"), std::nullopt, true, false});
        });
        ASSERT_TRUE(environment.audio->wait_for_event("play input 'Mic'"));
        const auto mic = joined({testing_support::silence(0.5), supporter, testing_support::silence(1.2)});
        for (std::size_t at = 0; at < mic.size(); at += 160) {
            const std::size_t n = std::min<std::size_t>(160, mic.size() - at);
            ASSERT_TRUE(environment.audio->feed_input(std::span<const std::int16_t>(mic.data() + at, n)));
        }
        ASSERT_TRUE(ai_service.wait_for_requests(1, 20s));

        // The customer says two sentences with a pause between them; then another viewer speaks.
        auto send_remote = [&](std::uint32_t source, const std::vector<std::int16_t>& samples) {
            std::int32_t index = 0;
            for (std::size_t at = 0; at + audio::chunk_samples <= samples.size(); at += audio::chunk_samples) {
                const std::span<const std::int16_t> chunk(samples.data() + at, audio::chunk_samples);
                ASSERT_TRUE(host.send(Message::Audio{source, audio::encode_chunk(chunk, index)}));
            }
        };
        send_remote(0, joined({testing_support::silence(0.5), customer_first, testing_support::silence(1.5),
                               customer_second, testing_support::silence(1.2)}));
        ASSERT_TRUE(ai_service.wait_for_requests(3, 20s));
        send_remote(3, joined({testing_support::silence(0.5), viewer, testing_support::silence(1.2)}));

        ASSERT_TRUE(eventually([&] { return session->voice->transcript().size() == 4; }, 20s))
            << session->voice->transcript().size();
        const auto lines = session->voice->transcript();
        std::vector<std::pair<std::string, std::string>> said;
        for (const TranscriptLine& line : lines) said.emplace_back(line.speaker, line.text);
        EXPECT_THAT(said, ::testing::ElementsAre(std::pair<std::string, std::string>{"Supporter", "Open the control panel."},
                                                 std::pair<std::string, std::string>{"Customer", "My printer doesn't print."},
                                                 std::pair<std::string, std::string>{"Customer", "It shows an error."},
                                                 std::pair<std::string, std::string>{"Viewer 3", "I see the screen too."}));
        EXPECT_TRUE(lines[0].mine);
        EXPECT_FALSE(lines[1].mine);
        EXPECT_TRUE(session->voice->customer_spoke);

        // One WAV file per phrase: the phrase with at most the lead-in before it and the closing
        // pause after it, never two phrases in one.
        const auto requests = ai_service.requests();
        ASSERT_EQ(requests.size(), 4u);
        const std::vector<const std::vector<std::int16_t>*> phrases = {&supporter, &customer_first, &customer_second,
                                                                       &viewer};
        for (std::size_t i = 0; i < phrases.size(); ++i) {
            const std::size_t samples = wav_samples(requests[i]);
            EXPECT_GE(samples, phrases[i]->size() + 8'000) << i;   // its speech and most of the pauses
            EXPECT_LE(samples, phrases[i]->size() + 18'400) << i;  // 0.3 s lead-in, 0.8 s pause, one chunk
        }
    }
    // The session is gone, and with it the "ai-voice" and "ai-transcribe" threads.
    EXPECT_TRUE(before.settled()) << before.report();
}

}  // namespace
