// The ask row's spoken question, drawn by the headless harness on a live session with the fake
// host and the fake AI service: the voice button's states, real speech recorded while neither the
// host nor the recording gets any of it, what becomes of a recording (too short, not allowed,
// not understood, too long), and an answer that outlives its window.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/speech.h"
#include "audio.h"
#include "fake_ai.h"
#include "recording/reader.h"
#include "secret.h"
#include "session_ui/ask_box.h"
#include "session_ui/ai_support.h"
#include "speech.h"
#include "temp_folder.h"

namespace session_ui {
// Items in failure messages: the title and where the answer stands.
inline void PrintTo(const AiItem& item, std::ostream* os) {
    *os << '"' << item.title << "\" ";
    if (item.pending()) *os << "pending";
    if (const auto* failed = std::get_if<AiFailed>(&item.result)) *os << "failed: " << failed->text;
    if (const auto* answer = std::get_if<ai::assistant::AssistantAnswer>(&item.result)) *os << "answer: " << answer->answer;
}
}  // namespace session_ui

namespace {

using namespace std::chrono_literals;
using ai::assistant::AssistantAnswer;
using ai::provider::Provider;
using protocol::Message;
using session_ui::AiFailed;
using session_ui::AiItem;
using session_ui::AiPending;
using testing_support::AiAnswer;
using testing_support::AiRoute;
using testing_support::FakeAiService;
using namespace session_ui_support;

constexpr std::string_view recording_label = "Recording… (the customer can't hear you)";

// A service that transcribes: an OpenAI-style one at the fake service, with a key that opens
// (under the user key of the caller's WithService).
ai::provider::AiConfig speech_service(const FakeAiService& fake, Provider provider = Provider::Compatible) {
    ai::provider::AiConfig config;
    config.enabled = true;
    config.provider = provider;
    config.api_key = secret::protect("sk-test").value();
    config.model = "a-model";
    config.endpoint = fake.url("/v1");
    config.auto_suggest = false;
    config.use_screen = false;
    config.use_voice = false;
    return config;
}

AiAnswer answer(AiRoute route, std::string text) {
    return AiAnswer{200, FakeAiService::reply_body(route, text), "application/json", {}, 0ms};
}

// The microphone "Mic", off in the toolbar.
session_ui::OpenArgs with_microphone(ai::provider::AiConfig config) {
    session_ui::OpenArgs args = assistant_args(std::move(config), 0, {"Mic"});
    args.audio = audio::AudioSettings{std::string("Mic"), std::nullopt, false, false};
    return args;
}

// The fake service, and a user key of the test's own for the service's key.
struct WithService {
    testing_support::TempFolder home;
    testing_support::ScopedEnv data_home{"XDG_DATA_HOME", (home.path() / "data").string()};
    FakeAiService fake;
};
struct VoiceWindow : WithService, AiWindow {
    explicit VoiceWindow(std::optional<bool> allowed = true) : AiWindow(with_microphone(speech_service(fake)), allowed) {}
    ai::voice::VoiceCapture& voice() { return *open.session().voice; }
    // Clicks "🎤 Ask by voice" and draws the frame that shows the recording.
    bool start() {
        if (!open.click("🎤 Ask by voice")) return false;
        open.frame();
        return voice().asking.load();
    }
    // Microphone audio as the session's microphone callback hands it over, in 20 ms chunks.
    void record(std::size_t samples) {
        const std::vector<std::int16_t> chunk(audio::chunk_samples, 1000);
        for (std::size_t at = 0; at < samples; at += chunk.size()) {
            voice().on_microphone(std::span(chunk).first(std::min(chunk.size(), samples - at)));
        }
    }
    std::optional<std::string> toast() {
        return open.session().state->with([](const session::SessionState& s) {
            return s.toast ? std::optional<std::string>(s.toast->text) : std::nullopt;
        });
    }
};

// The number of samples in the WAV file of a transcription request (its data length field / 2).
std::size_t wav_samples(const testing_support::AiRequest& request) {
    for (const auto& field : request.form) {
        if (field.name != "file" || field.data.size() < ai::speech::wav_header_size) continue;
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(field.data[40 + i])) << (8 * i);
        EXPECT_EQ(field.data.size(), ai::speech::wav_header_size + length);
        return length / 2;
    }
    ADD_FAILURE() << "no WAV file in the request";
    return 0;
}

// The question the assistant's request carried (the last user message of the chat request).
std::string asked_text(const testing_support::AiRequest& request) {
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages")) return "";
    std::string text;
    for (const auto& message : body["messages"]) {
        if (message.value("role", "") == "user" && message["content"].is_string()) text = message["content"];
    }
    return text;
}

TEST(SpokenQuestion, TheVoiceButtonWhereTheServiceTranscribesAndAMicrophoneExists) {
    struct Case {
        Provider provider;
        std::vector<std::string> microphones;
        bool shown;
    };
    const Case cases[] = {
        {Provider::OpenAi, {"Built-in microphone"}, true},  {Provider::Gemini, {"Built-in microphone"}, true},
        {Provider::Azure, {"Built-in microphone"}, true},   {Provider::Compatible, {"Built-in microphone"}, true},
        {Provider::Claude, {"Built-in microphone"}, false}, {Provider::Ollama, {"Built-in microphone"}, false},
        {Provider::OpenAi, {}, false},
    };
    WithService service;
    for (const Case& c : cases) {
        AiWindow w(assistant_args(speech_service(service.fake, c.provider), 0, c.microphones));
        const gui::WidgetRecord* voice = w.widget("🎤 Ask by voice");
        EXPECT_EQ(voice != nullptr, c.shown) << static_cast<int>(c.provider);
        if (voice) {
            EXPECT_TRUE(voice->enabled);
            EXPECT_FALSE(voice->selected);
        }
    }
}

TEST(SpokenQuestion, RecordingStateAndAPendingAnswer) {
    VoiceWindow w;
    ASSERT_TRUE(w.start());
    const gui::WidgetRecord* send = w.widget("⏹ Send question");
    ASSERT_NE(send, nullptr);
    EXPECT_TRUE(send->selected);
    EXPECT_EQ(w.widget("🎤 Ask by voice"), nullptr);
    const gui::WidgetRecord* label = w.open.ui.widgets().find_text(recording_label);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->colour, gui::to_u32(gui::Rgb{153, 27, 27}));

    // With an answer pending nothing else can be asked, but the recording can still be stopped.
    w.add(AiItem{"Earlier question", AiPending{}});
    EXPECT_FALSE(w.widget("Ask")->enabled);
    EXPECT_FALSE(w.widget("What should I do next?")->enabled);
    ASSERT_TRUE(w.widget("⏹ Send question")->enabled);
    ASSERT_TRUE(w.open.click("⏹ Send question"));
    // The label is drawn in the frame of the stopping click too, and not after it.
    EXPECT_NE(w.open.ui.widgets().find_text(recording_label), nullptr);
    EXPECT_FALSE(w.voice().asking);
    w.open.frame();
    EXPECT_EQ(w.open.ui.widgets().find_text(recording_label), nullptr);
    ASSERT_NE(w.widget("🎤 Ask by voice"), nullptr);
    EXPECT_FALSE(w.widget("🎤 Ask by voice")->enabled);
    // Nothing was recorded: too short, and nothing was asked.
    EXPECT_EQ(w.toast(), "The question was too short.");
    EXPECT_EQ(items_of(w.open).size(), 1u);
    EXPECT_TRUE(w.fake.requests().empty());
}

TEST(SpokenQuestion, RealSpeechReachesOnlyTheAssistant) {
    testing_support::TempFolder speech_folder;
    const auto question = testing_support::spoken("How do I reset the router", speech_folder.path());
    ASSERT_GT(question.size(), 16'000u) << "espeak-ng and sox make the test's speech";

    VoiceWindow w;
    w.open.environment.audio->set_devices({fake_audio::microphone("Mic")});
    w.fake.push(answer(AiRoute::Transcriptions, "How do I reset the router?"));
    w.fake.push(answer(AiRoute::ChatCompletions, "Hold the reset button for ten seconds."));
    w.open.window->start_recording();

    // The toolbar's microphone is off; a spoken question opens it anyway.
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(w.open.environment.audio->wait_for_event("play input 'Mic'"));
    for (std::size_t at = 0; at < question.size(); at += 160) {
        const std::size_t n = std::min<std::size_t>(160, question.size() - at);
        ASSERT_TRUE(w.open.environment.audio->feed_input(std::span(question).subspan(at, n)));
    }
    ASSERT_TRUE(w.open.click("⏹ Send question"));
    ASSERT_TRUE(all_answered(w.open));

    const std::vector<AiItem> items = items_of(w.open);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "🎤 How do I reset the router?");
    ASSERT_TRUE(std::holds_alternative<AssistantAnswer>(items[0].result));
    EXPECT_EQ(std::get<AssistantAnswer>(items[0].result).answer, "Hold the reset button for ten seconds.");
    // One transcription of the whole recording (in whole chunks, less the microphone's resampling
    // delay), then one request with its text.
    const auto requests = w.fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].route, AiRoute::Transcriptions);
    EXPECT_LE(wav_samples(requests[0]), question.size());
    EXPECT_GE(wav_samples(requests[0]) + 2 * audio::chunk_samples, question.size());
    EXPECT_EQ(requests[1].route, AiRoute::ChatCompletions);
    EXPECT_NE(asked_text(requests[1]).find("How do I reset the router?"), std::string::npos) << requests[1].body;

    // With the toolbar's microphone on, the same audio goes to the host and into the recording.
    EXPECT_TRUE(w.open.received([](const Message& m) { return m.is<Message::Audio>(); }).empty());
    w.open.window->mic_on = true;
    w.open.frame();
    ASSERT_TRUE(w.open.environment.audio->wait_for_event("play input 'Mic'", 2));
    ASSERT_TRUE(w.open.environment.audio->feed_input(std::span(question).first(5 * audio::chunk_samples)));
    const std::size_t sent = w.open.received([](const Message& m) { return m.is<Message::Audio>(); }).size();
    EXPECT_GE(sent, 1u);
    w.open.window->stop_recording();
    std::size_t recorded_audio = 0;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(w.open.environment.recordings())) {
        auto recording = recording::Recording::open(entry.path());
        ASSERT_TRUE(recording) << recording.error();
        ++files;
        for (const recording::RecordEntry& record : recording->index) {
            recorded_audio += record.kind == static_cast<std::uint8_t>(recording::RecordKind::Audio) ? 1 : 0;
        }
    }
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(recorded_audio, sent);
}

TEST(SpokenQuestion, WhatBecomesOfARecording) {
    struct Case {
        const char* what;
        std::size_t samples;
        std::optional<bool> allowed;  // the customer's answer when the recording stops
        std::optional<AiAnswer> transcription;
        std::optional<AiItem> item;  // the item it ends as
        std::optional<std::string> toast;
        std::size_t requests;
    };
    const AssistantAnswer ok{"OK", "", {}, {}};
    const Case cases[] = {
        {"7999 samples are too short", 7'999, true, std::nullopt, std::nullopt, "The question was too short.", 0},
        {"8000 samples are asked", 8'000, true, answer(AiRoute::Transcriptions, "Reset it?"), AiItem{"🎤 Reset it?", ok},
         std::nullopt, 2},
        {"not answered yet", 8'000, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},
        {"refused while recording", 8'000, false, std::nullopt, std::nullopt, std::nullopt, 0},
        {"transcription fails", 8'000, true, AiAnswer{500, "busy", "text/plain", {}, 0ms},
         AiItem{"🎤 (voice question)", AiFailed{"Speech to text failed (500): busy"}}, std::nullopt, 1},
        {"nothing but noise", 8'000, true, answer(AiRoute::Transcriptions, "You."),
         AiItem{"🎤 (voice question)", AiFailed{"No speech was recognized in the question."}}, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VoiceWindow w(c.allowed.has_value() ? std::optional<bool>(true) : std::nullopt);
        if (c.transcription) w.fake.push(*c.transcription);
        ASSERT_TRUE(w.start());
        w.record(c.samples);
        if (c.allowed == false) {
            give_permission(w.open, false);
            // The panel no longer offers the button; the recording ends, its audio dropped.
            EXPECT_FALSE(w.voice().asking);
            EXPECT_EQ(w.widget("⏹ Send question"), nullptr);
        } else {
            ASSERT_TRUE(w.open.click("⏹ Send question"));
        }
        ASSERT_TRUE(all_answered(w.open));
        const std::vector<AiItem> items = items_of(w.open);
        ASSERT_EQ(items.size(), c.item ? 1u : 0u);
        if (c.item) {
            EXPECT_EQ(items[0], *c.item);
        }
        EXPECT_EQ(w.toast(), c.toast);
        ASSERT_TRUE(w.fake.wait_for_requests(c.requests, 1s));
        const auto requests = w.fake.requests();
        EXPECT_EQ(requests.size(), c.requests);
        if (!requests.empty()) {
            EXPECT_EQ(wav_samples(requests[0]), c.samples);
        }
        EXPECT_TRUE(w.voice().finish_question().empty());
    }
}

TEST(SpokenQuestion, ALongRecordingKeepsOnlyTheLongestQuestion) {
    VoiceWindow w;
    ASSERT_TRUE(w.start());
    w.record(ai::voice::longest_question_samples + 50 * audio::chunk_samples);
    ASSERT_TRUE(w.open.click("⏹ Send question"));
    ASSERT_TRUE(all_answered(w.open));
    ASSERT_TRUE(w.fake.wait_for_requests(1, 1s));
    EXPECT_EQ(wav_samples(w.fake.requests()[0]), ai::voice::longest_question_samples);
}

TEST(SpokenQuestion, AnAnswerAfterTheWindowClosedGoesIntoItsOwnList) {
    session_ui::AiItems kept;
    WithService service;
    FakeAiService& fake = service.fake;
    fake.push(answer(AiRoute::Transcriptions, "Still there?"));
    fake.push({200, FakeAiService::reply_body(AiRoute::ChatCompletions, "too late"), "application/json", {}, 500ms});
    {
        AiWindow w(with_microphone(speech_service(fake)));
        ASSERT_TRUE(w.open.click("🎤 Ask by voice"));
        w.open.frame();
        const std::vector<std::int16_t> samples(8'000, 1000);
        w.open.session().voice->on_microphone(samples);
        ASSERT_TRUE(w.open.click("⏹ Send question"));
        kept = w.open.window->ai_items;
        ASSERT_TRUE(fake.wait_for_requests(2, 10s));
        w.open.window.reset();
    }
    ASSERT_TRUE(session_support::eventually([&] { return !session_ui::any_pending(kept); }));
    const std::vector<AiItem> items = kept->with([](const std::vector<AiItem>& list) { return list; });
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "🎤 Still there?");
    EXPECT_EQ(std::get<AssistantAnswer>(items[0].result).answer, "too late");
}

}  // namespace
