#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ai/provider_settings.h"
#include "log_capture.h"
#include "secret.h"
#include "temp_folder.h"

namespace ai::provider {

void PrintTo(const AiConfig& c, std::ostream* out) {
    *out << "{enabled " << c.enabled << ", " << variant_name(c.provider) << ", key " << testing::PrintToString(c.api_key)
         << ", model " << testing::PrintToString(c.model) << ", endpoint " << testing::PrintToString(c.endpoint)
         << ", language " << testing::PrintToString(c.language) << ", " << c.auto_suggest << c.redact << c.use_screen
         << c.use_voice << ", stt " << testing::PrintToString(c.stt_model) << ", " << c.save_summaries << "}";
}

namespace {

using testing_support::LogCapture;
using testing_support::read_bytes;
using testing_support::TempFolder;
using testing_support::write_bytes;

AiConfig config(auto change) {
    AiConfig c;
    change(c);
    return c;
}

const std::string default_bytes =
    "{\n  \"enabled\": false,\n  \"provider\": \"OpenAi\",\n  \"api_key\": \"\",\n  \"model\": \"gpt-4o\",\n"
    "  \"endpoint\": \"\",\n  \"language\": \"\",\n  \"auto_suggest\": true,\n  \"redact\": true,\n"
    "  \"use_screen\": true,\n  \"use_voice\": true,\n  \"stt_model\": \"\",\n  \"save_summaries\": true\n}";

TEST(AiSettings, LoadsEveryFileShapeAndKeepsRejectedFilesAside) {
    struct Case {
        std::string name;
        std::optional<std::string> bytes;
        AiConfig loaded;
        bool set_aside;
    };
    const AiConfig defaults;
    const AiConfig ollama = config([](AiConfig& c) {
        c.enabled = true;
        c.provider = Provider::Ollama;
        c.model = "llama3.1";
    });
    const AiConfig full = config([](AiConfig& c) {
        c.enabled = true;
        c.provider = Provider::Azure;
        c.api_key = "dpapi:0a0b";
        c.model = "my-deployment";
        c.endpoint = "https://example.openai.azure.com";
        c.language = "Deutsch";
        c.auto_suggest = false;
        c.redact = false;
        c.use_screen = false;
        c.use_voice = false;
        c.stt_model = "whisper";
        c.save_summaries = false;
    });
    const std::vector<Case> cases = {
        {"missing", std::nullopt, defaults, false},
        {"the three required keys", R"({"enabled":true,"provider":"Ollama","model":"llama3.1"})", ollama, false},
        {"every key",
         "{\n  \"enabled\": true,\n  \"provider\": \"Azure\",\n  \"api_key\": \"dpapi:0a0b\",\n  \"model\": \"my-deployment\",\n"
         "  \"endpoint\": \"https://example.openai.azure.com\",\n  \"language\": \"Deutsch\",\n  \"auto_suggest\": false,\n"
         "  \"redact\": false,\n  \"use_screen\": false,\n  \"use_voice\": false,\n  \"stt_model\": \"whisper\",\n"
         "  \"save_summaries\": false\n}",
         full, false},
        {"the saved defaults", default_bytes, defaults, false},
        {"extra keys, repeated", R"({"x":1,"enabled":true,"x":[{}],"provider":"Ollama","model":"llama3.1","x":null})",
         ollama, false},
        {"provider as an object", R"({"enabled":true,"provider":{"Ollama":null},"model":"llama3.1"})", ollama, false},
        {"array of four", R"([true,"Ollama","","llama3.1"])", ollama, false},
        {"array of twelve",
         R"([true,"Azure","dpapi:0a0b","my-deployment","https://example.openai.azure.com","Deutsch",false,false,false,false,"whisper",false])",
         full, false},
        {"without model", R"({"enabled":true,"provider":"Ollama"})", defaults, true},
        {"without enabled", R"({"provider":"Ollama","model":"m"})", defaults, true},
        {"without provider", R"({"enabled":true,"model":"m"})", defaults, true},
        {"provider in the wrong case", R"({"enabled":true,"provider":"openai","model":"m"})", defaults, true},
        {"provider as a number", R"({"enabled":true,"provider":0,"model":"m"})", defaults, true},
        {"provider object with a value", R"({"enabled":true,"provider":{"Ollama":1},"model":"m"})", defaults, true},
        {"a field twice", R"({"enabled":true,"provider":"Ollama","model":"a","model":"b"})", defaults, true},
        {"trailing text", R"({"enabled":true,"provider":"Ollama","model":"m"} x)", defaults, true},
        {"null for a text", R"({"enabled":true,"provider":"Ollama","model":"m","endpoint":null})", defaults, true},
        {"a text for a switch", R"({"enabled":true,"provider":"Ollama","model":"m","redact":"no"})", defaults, true},
        {"array of three", R"([true,"Ollama",""])", defaults, true},
        {"array of thirteen", R"([true,"Azure","","m","","",true,true,true,true,"",true,1])", defaults, true},
        {"not an object", R"("gpt-4o")", defaults, true},
        {"byte-order mark", "\xEF\xBB\xBF{\"enabled\":true,\"provider\":\"Ollama\",\"model\":\"m\"}", defaults, true},
        {"not UTF-8", "{\"enabled\":true,\"provider\":\"Ollama\",\"model\":\"\xc3\"}", defaults, true},
        {"empty", "", defaults, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto path = folder / "ai.json";
        if (c.bytes) write_bytes(path, *c.bytes);
        LogCapture log;
        EXPECT_EQ(AiConfig::load(path), c.loaded);
        EXPECT_EQ(std::filesystem::exists(folder / "ai.json.bad"), c.set_aside);
        if (c.set_aside) {
            EXPECT_EQ(read_bytes(folder / "ai.json.bad"), c.bytes);
            const auto lines = log.lines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, "WARN ");
            EXPECT_TRUE(lines[0].message.starts_with("couldn't read " + path.string() + ": ")) << lines[0].message;
        } else {
            EXPECT_EQ(read_bytes(path), c.bytes);
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

TEST(AiSettings, ReaderErrorsNameTheProblem) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    const Case cases[] = {
        {R"({"enabled":true,"provider":"Ollama"})", "missing field `model` at line 1 column 36"},
        {R"({"enabled":true,"provider":"openai","model":"m"})",
         "unknown variant `openai`, expected one of `OpenAi`, `Gemini`, `Claude`, `Azure`, `Ollama`, `Compatible` at "
         "line 1 column 35"},
        {R"([true,"Ollama",""])", "invalid length 3, expected struct AiConfig with 12 elements at line 1 column 18"},
        {R"({"enabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 12"},
    };
    for (const Case& c : cases) {
        const auto read = AiConfig::read_json(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_EQ(read.error().text(), c.error);
    }
}

TEST(AiSettings, SavesTwelveKeysAndNeverAKeyInTheClear) {
    struct Case {
        std::string name;
        AiConfig record;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"defaults", AiConfig{}, default_bytes},
        {"configured",
         config([](AiConfig& c) {
             c.enabled = true;
             c.provider = Provider::Compatible;
             c.api_key = "dpapi:01ab";
             c.model = "mistral \"large\"";
             c.endpoint = "https://llm.example/v1";
             c.language = "\xd7\xa2\xd7\x91\xd7\xa8\xd7\x99\xd7\xaa";
             c.use_voice = false;
             c.stt_model = "whisper-1";
         }),
         "{\n  \"enabled\": true,\n  \"provider\": \"Compatible\",\n  \"api_key\": \"dpapi:01ab\",\n"
         "  \"model\": \"mistral \\\"large\\\"\",\n  \"endpoint\": \"https://llm.example/v1\",\n"
         "  \"language\": \"\xd7\xa2\xd7\x91\xd7\xa8\xd7\x99\xd7\xaa\",\n  \"auto_suggest\": true,\n  \"redact\": true,\n"
         "  \"use_screen\": true,\n  \"use_voice\": false,\n  \"stt_model\": \"whisper-1\",\n  \"save_summaries\": true\n}"},
        {"a plain key is not written", config([](AiConfig& c) { c.api_key = "sk-plain-secret"; }), default_bytes},
        {"nor a damaged protected one", config([](AiConfig& c) { c.api_key = "dpapi:abc"; }), default_bytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto path = folder / "new" / "ai.json";
        ASSERT_TRUE(c.record.save(path).has_value());
        EXPECT_EQ(read_bytes(path), c.bytes);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

TEST(AiSettings, AnExtraKeyIsDroppedByTheNextSave) {
    TempFolder folder;
    const auto path = folder / "ai.json";
    write_bytes(path, R"({"enabled":false,"provider":"OpenAi","model":"gpt-4o","theme":"dark"})");
    const AiConfig loaded = AiConfig::load(path);
    ASSERT_TRUE(loaded.save(path).has_value());
    EXPECT_EQ(read_bytes(path), default_bytes);
}

TEST(AiSettings, AFailedSaveGivesTheErrorText) {
    TempFolder folder;
    write_bytes(folder / "file", "");
    const auto saved = AiConfig{}.save(folder / "file" / "ai.json");
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().find("(os error"), std::string::npos) << saved.error();
}

TEST(AiSettings, ReadyWhenComplete) {
    const CanUnprotect opens = [](std::string_view key) { return key == "dpapi:good"; };
    struct Case {
        std::string name;
        AiConfig record;
        bool ready;
    };
    const auto make = [](bool enabled, Provider p, std::string key, std::string model, std::string endpoint) {
        return config([&](AiConfig& c) {
            c.enabled = enabled;
            c.provider = p;
            c.api_key = key;
            c.model = model;
            c.endpoint = endpoint;
        });
    };
    const std::vector<Case> cases = {
        {"off", make(false, Provider::OpenAi, "dpapi:good", "gpt-4o", ""), false},
        {"openai", make(true, Provider::OpenAi, "dpapi:good", "gpt-4o", ""), true},
        {"model of blanks", make(true, Provider::OpenAi, "dpapi:good", " \t\xc2\xa0", ""), false},
        {"no key", make(true, Provider::Gemini, "", "m", ""), false},
        {"a key that can't be opened", make(true, Provider::Gemini, "dpapi:other", "m", ""), false},
        {"claude with a plain key", make(true, Provider::Claude, "sk-ant-plain", "claude-sonnet-4-5", ""), false},
        {"claude", make(true, Provider::Claude, "dpapi:good", "claude-sonnet-4-5", ""), true},
        {"ollama with an address and no key", make(true, Provider::Ollama, "", "llama3.1", "http://localhost:11434"), true},
        {"ollama without an address", make(true, Provider::Ollama, "dpapi:good", "llama3.1", "  "), false},
        {"azure with a blank endpoint", make(true, Provider::Azure, "dpapi:good", "dep", " "), false},
        {"azure", make(true, Provider::Azure, "dpapi:good", "dep", "https://x"), true},
        {"compatible without a model", make(true, Provider::Compatible, "dpapi:good", "", "https://x"), false},
        {"compatible", make(true, Provider::Compatible, "dpapi:good", "m", "https://x"), true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.record.is_ready(opens), c.ready) << c.name;
}

TEST(AiSettings, ReadyOpensTheKeyWithTheUsersKey) {
    TempFolder home;
    testing_support::ScopedEnv data_home("XDG_DATA_HOME", (home / "data").string());
    const auto mine = secret::protect("sk-mine");
    ASSERT_TRUE(mine.has_value());
    const auto other = secret::protect("sk-other", home / "other.key");
    ASSERT_TRUE(other.has_value());
    const auto with_key = [](std::string key) {
        return config([&](AiConfig& c) {
            c.enabled = true;
            c.api_key = key;
        });
    };
    EXPECT_TRUE(with_key(*mine).is_ready());
    EXPECT_FALSE(with_key(*other).is_ready());
    EXPECT_FALSE(with_key("sk-mine").is_ready());
}

TEST(AiSettings, ProvidersAndTheirNames) {
    struct Case {
        Provider provider;
        std::string_view name, label, model;
        bool transcribes;
    };
    const Case cases[] = {
        {Provider::OpenAi, "OpenAi", "OpenAI \xc2\xb7 ChatGPT", "gpt-4o", true},
        {Provider::Gemini, "Gemini", "Google Gemini", "gemini-2.0-flash", true},
        {Provider::Claude, "Claude", "Anthropic Claude", "claude-sonnet-4-5", false},
        {Provider::Azure, "Azure", "Azure OpenAI", "", true},
        {Provider::Ollama, "Ollama", "Local (Ollama)", "llama3.1", false},
        {Provider::Compatible, "Compatible", "Other (OpenAI-compatible)", "", true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(static_cast<std::size_t>(c.provider), i);
        EXPECT_EQ(providers[i], c.provider);
        EXPECT_EQ(variant_name(c.provider), c.name);
        EXPECT_EQ(label(c.provider), c.label);
        EXPECT_EQ(default_model(c.provider), c.model);
        EXPECT_EQ(can_transcribe(c.provider), c.transcribes);
    }
}

TEST(AiSettings, CloneIsIndependent) {
    AiConfig original = config([](AiConfig& c) { c.model = "a"; });
    AiConfig copy = original.clone();
    copy.model = "b";
    EXPECT_EQ(original.model, "a");
    EXPECT_EQ(copy.clone(), copy);
}

}  // namespace
}  // namespace ai::provider
