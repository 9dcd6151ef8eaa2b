/*
 * Checks the building blocks of a speech-to-text request one by one, then whole calls of
 * transcribe() against a local fake service. The same samples and the same fixed time go into both
 * halves, so the body compared with the golden file on its own is also the one expected in the
 * upload. In the second half a test makes a config, queues a reply if it needs one, calls run()
 * and then reads what the fake recorded. Some of these tests count requests, so nothing else may
 * call the fake meanwhile.
 */
#include "ai/speech.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_ai.h"
#include "http_server.h"
#include "secret.h"
#include "temp_folder.h"

namespace ai::speech {
namespace {

using provider::AiConfig;
using provider::Provider;
using testing_support::AiAnswer;
using testing_support::answer;
using testing_support::AiRoute;
using testing_support::FakeAiService;
using namespace std::chrono_literals;

// The path starts from the source folder, so the working directory doesn't matter. A read that
// gives nothing makes value() throw, which fails the test instead of comparing with empty text.
std::string golden(const char* name) {
    return testing_support::read_bytes(std::filesystem::path(VARNHOLT_SOURCE_DIR) / "viewer/tests/ai/golden" / name)
        .value();
}

// Both signs and both ends of the 16-bit range, to catch a wrong cast. Four samples are 8 bytes,
// which with the 44-byte header makes a file of 52.
const std::vector<std::int16_t> golden_samples = {1, -2, 32767, -32768};
// All nine decimal places are in use, so a boundary cut to microseconds wouldn't match. This
// compiles only where the system clock counts in nanoseconds or finer.
const std::chrono::system_clock::time_point golden_time{std::chrono::nanoseconds(1'700'000'000'123'456'789)};

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    // The byte goes through uint8_t first because char may be signed, and 0xa4 would then fill the
    // upper bits with ones. Bytes a4 02 00 00 give 164 + 2 × 256 = 676. The length isn't checked,
    // so the caller must know that four bytes are there.
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + i])) << (8 * i);
    return value;
}

TEST(Wav, HeaderAndSamplesLittleEndian) {
    // The two bytes of 0x0102 differ, so a swapped order shows. 320 samples of 2 bytes and the
    // 44-byte header make 684.
    const std::string file = wav_file(std::vector<std::int16_t>(320, 0x0102));
    ASSERT_EQ(file.size(), 684u);
    EXPECT_EQ(u32_at(file, 4), 676u);   // RIFF length: data + 36
    EXPECT_EQ(u32_at(file, 40), 640u);  // data length
    EXPECT_EQ(file.substr(44, 2), std::string("\x02\x01", 2));
    // No samples: the bare header.
    EXPECT_EQ(wav_file({}).size(), wav_header_size);
}

TEST(Multipart, BodyMatchesTheGoldenFileByteForByte) {
    const std::string body = multipart_body(boundary(golden_time), "whisper-1", "en", wav_file(golden_samples));
    EXPECT_EQ(body, golden("speech_multipart.bin"));
}

TEST(Multipart, NoLanguageHintLeavesOutTheLanguagePart) {
    const std::string body = multipart_body("B", "m", std::nullopt, "W");
    // Without a hint the language part is missing altogether, not sent empty.
    EXPECT_EQ(body,
              "--B\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\n"
              "Content-Type: audio/wav\r\n\r\nW\r\n--B--\r\n");
}

TEST(Multipart, BoundaryIsNanosecondsSince1970AndZeroBefore) {
    EXPECT_EQ(boundary(golden_time), "----Varnholt1700000000123456789");
    // One second before 1970 is a negative count; it becomes 0, so no minus sign gets into the
    // boundary.
    EXPECT_EQ(boundary(std::chrono::system_clock::time_point{} - 1s), "----Varnholt0");
}

TEST(Gemini, BodyHoldsTheInstructionAndTheFileInline) {
    // The comparison is on text, so the order of keys counts too: they are sorted by name, data
    // before mime_type and parts before role. The 52 bytes of the file become 72 characters of
    // base64, the last two of them padding.
    const std::string body = gemini_body(wav_file(golden_samples));
    EXPECT_EQ(body,
              R"({"contents":[{"parts":[{"text":"Transcribe this audio exactly, in its original language. )"
              R"(Reply with only the transcript, or with nothing if no one speaks."},)"
              R"({"inline_data":{"data":"UklGRiwAAABXQVZFZm10IBAAAAABAAEAgD4AAAB9AAACABAAZGF0YQgAAAABAP7//38AgA==",)"
              R"("mime_type":"audio/wav"}}],"role":"user"}]})");
}

TEST(LanguageHint, FromTheSetting) {
    // Blanks around the setting and letter case don't matter, and Hebrew and Arabic are also known
    // by their names in their own script. The code pt gives itself as the hint although the name
    // Portuguese gives none; three letters such as eng don't pass as a code.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"English ", "en"},
        {"EN", "en"},
        {" russian", "ru"},
        {"Spanish", "es"},
        {"HEBREW", "he"},
        {"arabic", "ar"},
        {"French", "fr"},
        {"german", "de"},
        {"\xd7\xa2\xd7\x91\xd7\xa8\xd7\x99\xd7\xaa", "he"},
        {"\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a", "ar"},
        {"\xd8\xa7\xd9\x84\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a\xd8\xa9", "ar"},
        {"pt", "pt"},
        {"Portuguese", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"eng", std::nullopt},
    };
    for (const auto& [setting, hint] : cases) EXPECT_EQ(language_hint(setting), hint) << setting;
}

TEST(NonSpeechFilter, InventedTextsBecomeEmpty) {
    // A phrase is dropped only when it is the whole text: you goes, you know it stays. Two closing
    // marks don't save it, but a third does. Text that is kept also loses its outer quotes and
    // blanks, as the printer case shows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"you", ""},
        {"YOU", ""},
        {"You.", ""},
        {"you know it", "you know it"},
        {"\"Thank you for watching!\"", ""},
        {"Thanks for watching!!", ""},
        {"Thanks for watching!!!", "Thanks for watching!!!"},
        {"[Music]", ""},
        {"[music] playing", "[music] playing"},
        {"subtitles by", ""},
        {"subtitles by Al", "subtitles by Al"},
        {"  (silence)  ", ""},
        {"[SILENCE]", ""},
        {"", ""},
        {"  \"\"  ", ""},
        {" \" The printer is offline \" ", "The printer is offline"},
        {"Restart the router", "Restart the router"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(filter_non_speech(text), expected) << text;
}

// A user key of the test's own, so that keys are protected and opened as the program does it.
class TranscribeTest : public ::testing::Test {
protected:
    // The value of data_home is made from home, so home must be declared before it: members are
    // built in the order of their declaration. Keys are protected later, in config(), when the
    // variable is already set.
    TranscribeTest() : data_home("XDG_DATA_HOME", (home / "data").string()) {}

    AiConfig config(Provider provider, std::string endpoint = "") {
        AiConfig c;
        c.enabled = true;
        c.provider = provider;
        // Only the Gemini request names this model. The other requests take stt_model or a
        // default, so this name in one of their forms would show a mix-up.
        c.model = "gemini-2.0-flash";
        c.endpoint = std::move(endpoint);
        c.api_key = secret::protect("sk-test").value();
        return c;
    }

    Services services() const {
        Services s;
        // Both addresses lead to the fake, so a config without an endpoint reaches no public
        // service. The fixed clock below makes the multipart boundary predictable.
        s.openai = fake.url();
        s.gemini = fake.url();
        s.timeout = 20s;
        s.clock = [] { return golden_time; };
        return s;
    }

    std::expected<std::string, std::string> run(const AiConfig& c) { return transcribe(c, golden_samples, services()); }

    testing_support::TempFolder home;
    testing_support::ScopedEnv data_home;
    FakeAiService fake;
};

TEST_F(TranscribeTest, OpenAiRequestIsTheGoldenUpload) {
    AiConfig c = config(Provider::OpenAi);
    c.language = "English ";
    fake.set_reply("Hello there");
    EXPECT_EQ(run(c), "Hello there");
    const auto request = fake.last_request().value();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/audio/transcriptions");
    EXPECT_EQ(request.header("authorization"), "Bearer sk-test");
    EXPECT_EQ(request.header("content-type"), "multipart/form-data; boundary=----Varnholt1700000000123456789");
    // The server reads the parts out of the body; what it got is the golden body's, at its length.
    const std::string body = golden("speech_multipart.bin");
    // The raw body isn't compared here: the parts are checked one by one, and the length shows any
    // byte added or lost around them.
    EXPECT_EQ(request.header("content-length"), std::to_string(body.size()));
    ASSERT_EQ(request.form.size(), 3u);
    for (const auto& field : request.form) {
        if (field.name == "file") {
            EXPECT_EQ(field.file_name, "speech.wav");
            EXPECT_EQ(field.content_type, "audio/wav");
            EXPECT_EQ(field.data, wav_file(golden_samples));
            EXPECT_NE(body.find(field.data), std::string::npos);
        } else {
            EXPECT_EQ(field.data, field.name == "model" ? "whisper-1" : "en") << field.name;
        }
    }
}

TEST_F(TranscribeTest, EachProvidersRequest) {
    struct Case {
        const char* name;
        Provider provider;
        std::string endpoint;  // appended to the fake's address
        std::string stt_model;
        std::string language;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;  // expected (absent: "")
        std::vector<std::pair<std::string, std::string>> fields;   // the form's plain fields
    };
    // The rows differ in where the address, key and model go. Azure has the deployment both in the
    // path and in the form, and its key in api-key instead of a bearer header. Slashes at the end
    // of an endpoint are cut, so /compat/v1// gives /compat/v1/audio/transcriptions. Klingon
    // yields no hint, so that form holds the model alone.
    const std::vector<Case> cases = {
        {"OpenAI with its default model", Provider::OpenAi, "", "", "EN", "/v1/audio/transcriptions",
         {{"authorization", "Bearer sk-test"}, {"api-key", ""}}, {{"model", "whisper-1"}, {"language", "en"}}},
        {"OpenAI with a model of its own, trimmed", Provider::OpenAi, "", "  gpt-4o-transcribe \t", "Klingon",
         "/v1/audio/transcriptions", {{"authorization", "Bearer sk-test"}}, {{"model", "gpt-4o-transcribe"}}},
        {"Azure", Provider::Azure, "/", " whisper-dep ", "hebrew",
         "/openai/deployments/whisper-dep/audio/transcriptions?api-version=2024-06-01",
         {{"api-key", "sk-test"}, {"authorization", ""}}, {{"model", "whisper-dep"}, {"language", "he"}}},
        {"compatible: slashes cut", Provider::Compatible, "/compat/v1//", "", "", "/compat/v1/audio/transcriptions",
         {{"authorization", "Bearer sk-test"}, {"api-key", ""}}, {{"model", "whisper-1"}}},
    };
    for (const Case& item : cases) {
        AiConfig c = config(item.provider, item.endpoint.empty() ? "" : fake.url() + item.endpoint);
        c.stt_model = item.stt_model;
        c.language = item.language;
        // The fake still holds the requests of earlier rows, so the count is taken before and
        // after; exactly one more means no retry.
        const std::size_t before = fake.requests().size();
        ASSERT_EQ(run(c), "OK") << item.name;
        ASSERT_EQ(fake.requests().size(), before + 1) << item.name;
        const auto request = fake.last_request().value();
        EXPECT_EQ(request.route, AiRoute::Transcriptions) << item.name;
        EXPECT_EQ(request.target, item.target) << item.name;
        for (const auto& [name, value] : item.headers) EXPECT_EQ(request.header(name).value_or(""), value) << item.name;
        std::vector<std::pair<std::string, std::string>> fields;
        const testing_support::AiFormField* file = nullptr;
        for (const auto& field : request.form) {
            if (field.name == "file") {
                file = &field;
            } else {
                fields.emplace_back(field.name, field.data);
            }
        }
        // Order is free, but an extra field fails, which is what shows that no language part goes
        // out without a hint.
        EXPECT_THAT(fields, ::testing::UnorderedElementsAreArray(item.fields)) << item.name;
        ASSERT_NE(file, nullptr) << item.name;
        EXPECT_EQ(file->file_name, "speech.wav");
        EXPECT_EQ(file->content_type, "audio/wav");
        EXPECT_EQ(file->data, wav_file(golden_samples)) << item.name;
    }
}

TEST_F(TranscribeTest, AnEmptyOrUnopenableKeyIsSentEmpty) {
    // The request goes out all the same (the service then refuses it). The test server drops a
    // header with an empty value while reading it; that the client sends it at all is the HTTP
    // client's own test.
    for (const Provider provider : {Provider::Azure, Provider::Gemini, Provider::Compatible}) {
        for (const std::string stored : {"", "dpapi:00ff"}) {
            AiConfig conf = config(provider, fake.url());
            conf.api_key = stored;
            // Azure refuses a config without a deployment name before it sends anything, so one is
            // set to let the key come into play.
            conf.stt_model = "whisper";
            ASSERT_EQ(run(conf), "OK") << stored;
            if (provider == Provider::Compatible) {
                // httplib drops the blank after "Bearer".
                EXPECT_EQ(fake.last_request().value().header("authorization"), "Bearer") << stored;
            }
        }
    }
}

TEST_F(TranscribeTest, GeminiRequestAndAnswers) {
    // Names under .invalid never resolve, so an OK shows that the call went to the address in
    // Services and not to this endpoint.
    AiConfig c = config(Provider::Gemini, "http://ignored.invalid");
    c.model = " gemini-2.0-flash ";
    c.language = "German";  // not sent to Gemini
    EXPECT_EQ(run(c), "OK");
    const auto request = fake.last_request().value();
    EXPECT_EQ(request.target, "/v1beta/models/gemini-2.0-flash:generateContent");
    EXPECT_EQ(request.header("x-goog-api-key"), "sk-test");
    EXPECT_EQ(request.header("authorization"), std::nullopt);
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.body, gemini_body(wav_file(golden_samples)));

    // Text parts of the first candidate are joined as they come, a part without text is skipped
    // and the second candidate is ignored. The result goes through the non-speech filter, so you
    // with its blanks and full stop becomes empty. Valid JSON of the wrong shape counts as no
    // speech, not as an error.
    const std::vector<std::pair<std::string, std::string>> answers = {
        {R"({"candidates":[{"content":{"parts":[{"text":"Reset "},{"x":1},{"text":"the router"}]}},)"
         R"({"content":{"parts":[{"text":"second candidate"}]}}]})",
         "Reset the router"},
        {R"({"candidates":[{"content":{"parts":[{"text":" you. "}]}}]})", ""},
        {R"({})", ""},
        {R"({"candidates":[]})", ""},
        {R"({"candidates":{}})", ""},
        {R"({"candidates":[{"finishReason":"STOP"}]})", ""},
        {R"({"candidates":[{"content":{"parts":"text"}}]})", ""},
        {R"({"candidates":[{"content":{}}]})", ""},
        {R"([1,2])", ""},
    };
    for (const auto& [body, expected] : answers) {
        fake.push(answer(200, body));
        EXPECT_EQ(run(c), expected) << body;
    }
}

TEST_F(TranscribeTest, TextOfOpenAiStyleAnswers) {
    // A text that is missing or not a string gives an empty result; an answer that isn't JSON at
    // all is an error, as Failures shows.
    const std::vector<std::pair<std::string, std::string>> answers = {
        {R"({"text":"  Hello  "})", "Hello"},
        {R"({"text":5})", ""},
        {R"({"other":"x"})", ""},
        {R"("text")", ""},
        {R"({"text":"Thanks for watching."})", ""},
    };
    const AiConfig c = config(Provider::Compatible, fake.url());
    for (const auto& [body, expected] : answers) {
        fake.push(answer(200, body));
        EXPECT_EQ(run(c), expected) << body;
    }
}

TEST_F(TranscribeTest, Failures) {
    testing_support::ClosedPort closed;
    // 300 characters of two bytes each: the message keeps 200 characters, not bytes.
    std::string long_body;
    for (int i = 0; i < 300; ++i) long_body += "\xc3\xa9";
    // 200 characters of two bytes are 400 bytes; a cut at 200 bytes would keep only 100
    // characters.
    const std::string first_200 = long_body.substr(0, 400);

    struct Case {
        const char* name;
        AiConfig config;
        std::optional<AiAnswer> reply;
        std::string error;       // the whole text, or its start when `prefix`
        bool prefix = false;
        // Whether the fake should see a request. It is false for the closed port too, where the
        // call is tried but goes elsewhere.
        bool sends = true;
    };
    AiConfig azure_without_model = config(Provider::Azure, fake.url());
    azure_without_model.stt_model = " ";
    AiConfig no_key = config(Provider::OpenAi);
    no_key.api_key.clear();
    // Claude, Ollama and the blank deployment name are refused before anything is sent. The
    // redirect points back at the fake, so following it would show as a second request. A body
    // that isn't valid UTF-8 is left out, and the message ends after the colon.
    const std::vector<Case> cases = {
        {"Claude", config(Provider::Claude, fake.url()), std::nullopt, "Anthropic Claude can't transcribe speech.", false, false},
        {"Ollama", config(Provider::Ollama, fake.url()), std::nullopt, "Local (Ollama) can't transcribe speech.", false, false},
        {"Azure without a deployment", azure_without_model, std::nullopt,
         "Set the speech-to-text deployment name (Settings \xe2\x80\xba AI Assistant).", false, false},
        {"nobody listens", config(Provider::Compatible, closed.url()), std::nullopt,
         "Couldn't reach the speech-to-text service: ", true, false},
        {"an error status with a long body", config(Provider::OpenAi), answer(500, long_body, "text/plain"),
         "Speech to text failed (500): " + first_200},
        {"an empty key is sent and refused", no_key, answer(401, "bad key", "text/plain"), "Speech to text failed (401): bad key"},
        {"a redirect is not followed", config(Provider::OpenAi),
         answer(302, "", "text/plain", {{"Location", fake.url("/elsewhere")}}), "Speech to text failed (302): "},
        {"a body that isn't text", config(Provider::OpenAi), answer(400, std::string("\xff\xfe", 2), "text/plain"),
         "Speech to text failed (400): "},
        {"an answer that isn't JSON", config(Provider::OpenAi), answer(200, "Hello", "text/plain"),
         "Unexpected answer from speech to text: ", true},
    };
    for (const Case& item : cases) {
        // A row that sends nothing to the fake also queues nothing, or its reply would be left
        // over for the next row.
        if (item.reply) fake.push(*item.reply);
        const std::size_t before = fake.requests().size();
        const auto result = run(item.config);
        ASSERT_FALSE(result.has_value()) << item.name;
        // The detail after such a start isn't pinned down; the size check only demands that there
        // is some.
        if (item.prefix) {
            EXPECT_THAT(result.error(), ::testing::StartsWith(item.error)) << item.name;
            EXPECT_GT(result.error().size(), item.error.size()) << item.name;
        } else {
            EXPECT_EQ(result.error(), item.error) << item.name;
        }
        EXPECT_EQ(fake.requests().size(), before + (item.sends ? 1 : 0)) << item.name;
    }
}

}  // namespace
}  // namespace ai::speech
