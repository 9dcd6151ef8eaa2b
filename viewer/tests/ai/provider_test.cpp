#include "ai/provider.h"

#include <gtest/gtest.h>

#include "fake_ai.h"
#include "secret.h"
#include "temp_folder.h"

namespace ai::provider {
namespace {

using testing_support::AiAnswer;
using testing_support::AiRoute;
using testing_support::FakeAiService;
using namespace std::chrono_literals;

const std::vector<std::uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xe0};  // "/9j/4A==" in Base64

// A user key of the test's own, so that keys are protected and opened as the program does it.
class ProviderTest : public ::testing::Test {
protected:
    ProviderTest() : data_home("XDG_DATA_HOME", (home / "data").string()) {}

    AiConfig config(Provider provider, std::string model, std::string endpoint = "") {
        AiConfig c;
        c.enabled = true;
        c.provider = provider;
        c.model = std::move(model);
        c.endpoint = std::move(endpoint);
        c.api_key = secret::protect("sk-test").value();
        return c;
    }

    Endpoints endpoints() const {
        Endpoints e;
        e.openai = fake.url();
        e.anthropic = fake.url();
        e.gemini = fake.url();
        e.timeout = 20s;
        return e;
    }

    testing_support::TempFolder home;
    testing_support::ScopedEnv data_home;
    FakeAiService fake;
};

TEST_F(ProviderTest, EachProvidersRequestAndAnswer) {
    struct Case {
        const char* name;
        Provider provider;
        std::string model;
        std::string endpoint;  // appended to the fake's address
        AiRoute route;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;  // expected (absent: "")
        std::string body;
    };
    const std::string openai_body =
        R"({"messages":[{"content":"sys","role":"system"},{"content":"first","role":"assistant"},)"
        R"({"content":[{"text":"second","type":"text"},{"image_url":{"url":"data:image/jpeg;base64,/9j/4A=="},"type":"image_url"}],"role":"user"}],)"
        R"("model":"MODEL","temperature":0.3})";
    auto openai = [&](std::string model) {
        std::string body = openai_body;
        return body.replace(body.find("MODEL"), 5, model);
    };
    const std::vector<Case> cases = {
        {"OpenAI", Provider::OpenAi, "  gpt-4o \t", "", AiRoute::ChatCompletions, "/v1/chat/completions",
         {{"authorization", "Bearer sk-test"}, {"api-key", ""}}, openai("gpt-4o")},
        {"Azure", Provider::Azure, "my-deploy", "/", AiRoute::ChatCompletions,
         "/openai/deployments/my-deploy/chat/completions?api-version=2024-06-01",
         {{"api-key", "sk-test"}, {"authorization", ""}}, openai("my-deploy")},
        {"Ollama: no key is sent, /v1 is added", Provider::Ollama, "llama3.1", "/", AiRoute::ChatCompletions,
         "/v1/chat/completions", {{"authorization", ""}, {"api-key", ""}, {"x-api-key", ""}}, openai("llama3.1")},
        {"Ollama ending in /v1 gets no second one", Provider::Ollama, "llama3.1", "/v1", AiRoute::ChatCompletions,
         "/v1/chat/completions", {{"authorization", ""}}, openai("llama3.1")},
        {"compatible: slashes cut, no /v1 added", Provider::Compatible, "m", "/compat/v1//", AiRoute::ChatCompletions,
         "/compat/v1/chat/completions", {{"authorization", "Bearer sk-test"}}, openai("m")},
        {"Claude", Provider::Claude, "claude-sonnet-4-5", "/ignored", AiRoute::Messages, "/v1/messages",
         {{"x-api-key", "sk-test"}, {"anthropic-version", "2023-06-01"}, {"authorization", ""}},
         R"({"max_tokens":1500,"messages":[{"content":"first","role":"assistant"},)"
         R"({"content":[{"source":{"data":"/9j/4A==","media_type":"image/jpeg","type":"base64"},"type":"image"},{"text":"second","type":"text"}],"role":"user"}],)"
         R"("model":"claude-sonnet-4-5","system":"sys"})"},
        {"Gemini", Provider::Gemini, "gemini-2.0-flash", "", AiRoute::GenerateContent,
         "/v1beta/models/gemini-2.0-flash:generateContent", {{"x-goog-api-key", "sk-test"}, {"authorization", ""}},
         R"({"contents":[{"parts":[{"text":"first"}],"role":"model"},)"
         R"({"parts":[{"text":"second"},{"inline_data":{"data":"/9j/4A==","mime_type":"image/jpeg"}}],"role":"user"}],)"
         R"("generationConfig":{"temperature":0.3},"systemInstruction":{"parts":[{"text":"sys"}]}})"},
    };
    fake.set_reply(" the answer \n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AiConfig settings = config(c.provider, c.model, c.endpoint.empty() ? "" : fake.url(c.endpoint));
        if (c.provider == Provider::Azure) settings.endpoint = " " + fake.url("/") + " ";
        const auto answer = chat(settings, "sys", {{"first", "assistant"}, {"second", "user"}}, jpeg, endpoints());
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, " the answer \n");  // as the service wrote it
        const auto seen = fake.last_request();
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->method, "POST");
        EXPECT_EQ(seen->route, c.route);
        EXPECT_EQ(seen->target, c.target);
        EXPECT_EQ(seen->header("content-type"), "application/json");
        for (const auto& [name, value] : c.headers) EXPECT_EQ(seen->header(name).value_or(""), value) << name;
        EXPECT_EQ(seen->body, c.body);
    }
}

TEST_F(ProviderTest, WithoutASnapshotEveryMessageIsPlainText) {
    struct Case {
        Provider provider;
        std::string body;
    };
    const std::vector<Case> cases = {
        {Provider::OpenAi,
         R"({"messages":[{"content":"sys","role":"system"},{"content":"a","role":"user"},{"content":"b","role":"user"}],"model":"m","temperature":0.3})"},
        {Provider::Claude,
         R"({"max_tokens":1500,"messages":[{"content":"a","role":"user"},{"content":"b","role":"user"}],"model":"m","system":"sys"})"},
        {Provider::Gemini,
         R"({"contents":[{"parts":[{"text":"a"}],"role":"user"},{"parts":[{"text":"b"}],"role":"user"}],"generationConfig":{"temperature":0.3},"systemInstruction":{"parts":[{"text":"sys"}]}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(variant_name(c.provider));
        ASSERT_TRUE(chat(config(c.provider, "m"), "sys", {{"a", "user"}, {"b", "user"}}, std::nullopt, endpoints()));
        EXPECT_EQ(fake.last_request()->body, c.body);
    }
}

TEST_F(ProviderTest, AnswerExtraction) {
    struct Case {
        const char* name;
        Provider provider;
        std::string reply;
        std::expected<std::string, std::string> answer;
    };
    const std::string empty(empty_answer_text);
    const std::vector<Case> cases = {
        {"OpenAI style", Provider::OpenAi, R"({"choices":[{"message":{"content":"hi"}},{"message":{"content":"no"}}]})", "hi"},
        {"no choices", Provider::OpenAi, R"({"choices":[]})", std::unexpected(empty)},
        {"blank content", Provider::OpenAi, R"({"choices":[{"message":{"content":" \n\t"}}]})", std::unexpected(empty)},
        {"content not a string", Provider::OpenAi, R"({"choices":[{"message":{"content":5}}]})", std::unexpected(empty)},
        {"no message", Provider::OpenAi, R"({"choices":[{}]})", std::unexpected(empty)},
        {"not an object", Provider::OpenAi, R"([1,2])", std::unexpected(empty)},
        {"Claude: parts without text skipped", Provider::Claude,
         R"({"content":[{"type":"tool_use","id":"x"},{"type":"text","text":"only"},{"text":7}]})", "only"},
        {"Claude: no content", Provider::Claude, R"({"id":"m"})", std::unexpected(empty)},
        {"Gemini: parts joined", Provider::Gemini,
         R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"},{"text":"c"}]}},{"content":{"parts":[{"text":"z"}]}}]})",
         "abc"},
        {"Gemini: no candidates", Provider::Gemini, R"({"candidates":[]})", std::unexpected(empty)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.push({200, c.reply, "application/json", {}, 0ms});
        EXPECT_EQ(chat(config(c.provider, "m"), "s", {{"q", "user"}}, std::nullopt, endpoints()), c.answer);
    }
}

TEST_F(ProviderTest, FailureTexts) {
    const std::string long_body(1000, 'e');
    std::string wide_body;
    for (int i = 0; i < 400; ++i) wide_body += "\xc3\xa9";  // é: 300 characters are 600 bytes
    struct Case {
        const char* name;
        std::optional<AiAnswer> answer;  // what the fake says; absent: the request must not be sent
        std::string text;                // the whole error text, or its beginning when `prefix`
        bool prefix = false;
    };
    const std::vector<Case> cases = {
        {"401 with a long body", AiAnswer{401, long_body, "text/plain", {}, 0ms},
         "The AI service refused the API key (401). Check the key in Settings."},
        {"403", AiAnswer{403, "no", "text/plain", {}, 0ms},
         "The AI service refused the API key (403). Check the key in Settings."},
        {"404", AiAnswer{404, "", "text/plain", {}, 0ms},
         "Model or address not found (404). Check the model name and address."},
        {"429", AiAnswer{429, "slow down", "text/plain", {}, 0ms},
         "The AI service says: too many requests or no credit left (429)."},
        {"500: the body's first 300 characters", AiAnswer{500, long_body, "text/plain", {}, 0ms},
         "The AI service returned an error (500): " + long_body.substr(0, 300)},
        {"500: characters, not bytes", AiAnswer{500, wide_body, "text/plain", {}, 0ms},
         "The AI service returned an error (500): " + wide_body.substr(0, 600)},
        {"500: a body too large to read counts as empty",
         AiAnswer{500, std::string(10 * 1024 * 1024 + 1, 'x'), "text/plain", {}, 0ms},
         "The AI service returned an error (500): "},
        {"502: a body that isn't text counts as empty", AiAnswer{502, "\xff\xfe", "text/plain", {}, 0ms},
         "The AI service returned an error (502): "},
        {"a redirect is not followed", AiAnswer{302, "moved", "text/plain", {{"Location", "/v1/chat/completions"}}, 0ms},
         "The AI service returned an error (302): moved"},
        {"success, not JSON", AiAnswer{200, "<html>", "text/html", {}, 0ms}, "Unexpected answer from the AI service: ",
         true},
        {"success, cut-off JSON", AiAnswer{200, R"({"choices":[)", "application/json", {}, 0ms},
         "Unexpected answer from the AI service: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = fake.requests().size();
        fake.push(*c.answer);
        const auto answer = chat(config(Provider::OpenAi, "m"), "s", {{"q", "user"}}, std::nullopt, endpoints());
        ASSERT_FALSE(answer.has_value());
        if (c.prefix) {
            EXPECT_TRUE(answer.error().starts_with(c.text)) << answer.error();
            EXPECT_GT(answer.error().size(), c.text.size());
        } else {
            EXPECT_EQ(answer.error(), c.text);
        }
        EXPECT_EQ(fake.requests().size(), before + 1);  // one request, nothing retried or followed
    }
}

TEST_F(ProviderTest, MissingKeySendsNothing) {
    AiConfig none = config(Provider::OpenAi, "m");
    none.api_key.clear();
    AiConfig other_user = config(Provider::Claude, "m");
    other_user.api_key = secret::protect("sk-test", home / "other" / "user.key").value();
    AiConfig plain = config(Provider::Claude, "m");
    plain.api_key = "sk-plain";
    AiConfig azure = config(Provider::Azure, "m", fake.url());
    azure.api_key = "dpapi:zz";
    for (const AiConfig& c : {none, other_user, plain, azure}) {
        SCOPED_TRACE(variant_name(c.provider));
        EXPECT_EQ(chat(c, "s", {{"q", "user"}}, std::nullopt, endpoints()), std::unexpected(std::string(no_key_text)));
    }
    // Ollama needs none, and a stored one isn't sent.
    AiConfig ollama = config(Provider::Ollama, "m", fake.url());
    ollama.api_key.clear();
    EXPECT_TRUE(chat(ollama, "s", {{"q", "user"}}, std::nullopt, endpoints()).has_value());
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_FALSE(fake.last_request()->header("authorization").has_value());
}

TEST_F(ProviderTest, NoAnswerAtAll) {
    testing_support::ClosedPort closed;
    struct Case {
        const char* name;
        std::string endpoint;
        bool never_answers = false;
    };
    const std::vector<Case> cases = {
        {"connection refused", closed.url("/v1")},
        {"empty address", "   "},
        {"not an address", "http://[::1"},
        {"a service that never answers", fake.url("/v1"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.never_answers) fake.push({200, "{}", "application/json", {}, 10min});
        Endpoints short_wait = endpoints();
        short_wait.timeout = 300ms;
        const auto answer = chat(config(Provider::Compatible, "m", c.endpoint), "s", {{"q", "user"}}, std::nullopt, short_wait);
        ASSERT_FALSE(answer.has_value());
        EXPECT_TRUE(answer.error().starts_with("Couldn't reach the AI service: ")) << answer.error();
        EXPECT_GT(answer.error().size(), std::string_view("Couldn't reach the AI service: ").size());
    }
}

TEST_F(ProviderTest, ConnectionTest) {
    struct Case {
        std::string reply;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"  OK \n", "OK"},
        {std::string(100, 'k'), std::string(40, 'k')},
        {"  " + std::string(30, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
         std::string(30, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
    };
    for (const Case& c : cases) {
        fake.set_reply(c.reply);
        EXPECT_EQ(test_connection(config(Provider::OpenAi, "m"), endpoints()), c.result);
    }
    EXPECT_EQ(fake.last_request()->body,
              R"({"messages":[{"content":"Reply with the single word: OK","role":"system"},)"
              R"({"content":"Connection test","role":"user"}],"model":"m","temperature":0.3})");
    fake.push({401, "", "text/plain", {}, 0ms});
    EXPECT_EQ(test_connection(config(Provider::OpenAi, "m"), endpoints()),
              std::unexpected(std::string("The AI service refused the API key (401). Check the key in Settings.")));
}

}  // namespace
}  // namespace ai::provider
