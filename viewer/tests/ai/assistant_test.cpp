/*
 * Tests the assistant from three sides: the prompt built from knowledge, chat, transcript and
 * question; the parsing of a model's reply into an answer with guide steps; and the whole request
 * against a local fake service. The fixtures at the top feed both the prompt tests and the request
 * tests, and the same golden files serve both, so the text build_prompt returns must also be the
 * text that arrives in the request body. A changed fixture can therefore call for a changed golden
 * file.
 */
#include "ai/assistant.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_ai.h"
#include "secret.h"
#include "temp_folder.h"

namespace ai::assistant {
namespace {

using nlohmann::json;
using protocol::ChatLine;
using voice::TranscriptLine;

// The path starts at the source folder, not the working directory. The file is compared byte for
// byte, so its line ends and a final newline count.
std::string golden(const char* name) {
    return testing_support::read_bytes(std::filesystem::path(VARNHOLT_SOURCE_DIR) / "viewer/tests/ai/golden" / name).value();
}

// Three excerpts from two sources. The printer and VPN excerpts share words such as "restart" with
// the fixture conversation, while "Paper jams: open tray 2." shares none, so the prompt is
// expected to cite two excerpts, the printer one first.
knowledge::Knowledge fixture_store() {
    knowledge::Knowledge store;
    store.add_source("printer-faq.pdf", "PDF",
                     {"If the printer is offline, restart the print spooler.", "Paper jams: open tray 2."}, 0, 0);
    store.add_source("https://help.example/vpn", "WEB", {"VPN login fails when the clock is wrong; restart the VPN client."},
                     0, 0);
    return store;
}

// The last field marks the supporter's own lines: "You" appears as "Supporter" in the prompt,
// while the customer's name stays. The password gives redaction something to hide, and must go
// through unchanged when redaction is off.
const std::vector<ChatLine> fixture_chat = {
    {"10:00", "Dana", "Hi, my printer is offline", false},
    {"10:00", "You", "Did you restart it? My password: hunter2", true},
    {"10:01", "Dana", "Yes, still offline", false},
};
const std::vector<TranscriptLine> fixture_transcript = {
    {"10:01", "Customer", "the printer shows offline, mail me at dana@example.org", false},
    {"10:02", "Supporter", "restart it please", true},
};

// Redaction isn't set here, yet tests that leave it alone expect [hidden], so they rely on it
// being on by default. The blanks around the language are part of the input.
provider::AiConfig fixture_config() {
    provider::AiConfig config;
    config.enabled = true;
    config.language = "  German ";
    return config;
}

TEST(AssistantPrompt, MatchesTheGoldenTexts) {
    const Prompt plain = build_prompt(fixture_config(), fixture_store(), fixture_chat, fixture_transcript,
                                      "What next? pin: 1234", false);
    EXPECT_EQ(plain.system, golden("assistant_system.txt"));
    // The length is pinned beside the golden file, so lengthening the code's text and the file
    // together still fails until this number is changed too.
    EXPECT_EQ(plain.system.size(), 670u);
    EXPECT_EQ(plain.user, golden("assistant_user.txt"));
    // Entry 0 names the source of excerpt [1], entry 1 that of [2]. The numbers a reply cites are
    // turned into names through such a list, so its order must match the numbering in the prompt.
    EXPECT_EQ(plain.excerpt_sources, (std::vector<std::string>{"printer-faq.pdf", "https://help.example/vpn"}));
    const Prompt with_screen = build_prompt(fixture_config(), fixture_store(), fixture_chat, fixture_transcript,
                                            "What next? pin: 1234", true);
    EXPECT_EQ(with_screen.system, golden("assistant_system_with_screenshot.txt"));
    // A screenshot adds 1 + 597 bytes to the plain 670, 1268 in all, and touches the system text
    // alone: the user text below stays the same.
    EXPECT_EQ(with_screen.system.size(), 670u + 1 + 597u);
    EXPECT_EQ(with_screen.user, plain.user);
}

TEST(AssistantPrompt, Pieces) {
    provider::AiConfig plain_config = fixture_config();
    plain_config.redact = false;
    // A language made of blanks and tabs counts as none, so the prompt falls back to the default
    // sentence below.
    plain_config.language = " \t ";
    const std::string default_language = "Answer in the language the customer and supporter use in the conversation.";

    // Nothing said yet, no question, no transcript heading.
    const Prompt empty = build_prompt(plain_config, {}, {}, {}, std::nullopt, false);
    // The whole text is compared: the excerpt and chat headings stay, each with a placeholder,
    // while an empty transcript leaves no section at all.
    EXPECT_EQ(empty.user,
              "Knowledge base excerpts:\n(no matching excerpts in the knowledge base)\n\nChat so far (oldest first):\n"
              "(no messages yet)\n\nSuggest what the supporter should do or say next.\n" + default_language);

    // Redaction off: the chat, transcript and question go as they are.
    const Prompt raw = build_prompt(plain_config, {}, fixture_chat, fixture_transcript, "pin: 1234", false);
    EXPECT_NE(raw.user.find("Supporter: Did you restart it? My password: hunter2\n"), std::string::npos);
    EXPECT_NE(raw.user.find("mail me at dana@example.org\n"), std::string::npos);
    EXPECT_NE(raw.user.find("The supporter asks: pin: 1234\n" + default_language), std::string::npos);

    // The knowledge query reads the raw texts even with redaction on.
    knowledge::Knowledge store;
    // In the chat hunter2 stands only as the password. Were the query built from the redacted
    // lines, that word would be missing from it; here the excerpt is found while the same prompt
    // shows the password as [hidden].
    store.add_source("notes", "TXT", {"hunter2 is the name of the demo account"}, 0, 0);
    const Prompt redacted = build_prompt(fixture_config(), store, fixture_chat, {}, std::nullopt, false);
    EXPECT_NE(redacted.user.find("[1] (notes)\nhunter2 is the name of the demo account\n\n"), std::string::npos);
    EXPECT_NE(redacted.user.find("My password: [hidden]\n"), std::string::npos);
}

TEST(AssistantPrompt, LastThirtyChatLinesAndTwentyTranscriptLines) {
    std::vector<ChatLine> chat;
    // 45 and 25 lines overrun the limits of 30 and 20, so the oldest are cut. The first ones kept
    // are 45 - 30 + 1 = 16 and 25 - 20 + 1 = 6.
    for (int i = 1; i <= 45; ++i) chat.push_back({"09:00", "Dana", fmt::format("line{}", i), false});
    std::vector<TranscriptLine> transcript;
    for (int i = 1; i <= 25; ++i) transcript.push_back({"09:00", "Customer", fmt::format("said{}", i), false});
    const provider::AiConfig config = fixture_config();

    const std::vector<std::string> lines = chat_lines(chat, config);
    ASSERT_EQ(lines.size(), 30u);
    EXPECT_EQ(lines.front(), "Dana: line16");
    EXPECT_EQ(lines.back(), "Dana: line45");
    const std::vector<std::string> spoken = transcript_lines(transcript, config);
    ASSERT_EQ(spoken.size(), 20u);
    // Spoken lines carry their time behind the speaker, chat lines don't.
    EXPECT_EQ(spoken.front(), "Customer (09:00): said6");

    // The query takes the newest three of each: line45..43 and said25..23, not line42 or said22.
    knowledge::Knowledge store;
    // The excerpts lie on either side of the cut: line43 and said23 are the oldest lines still in
    // the query, line42 and said22 the newest ones outside it. The shared word "about" isn't in
    // the conversation, so it can't cause a match.
    store.add_source("s", "TXT", {"about line42", "about line43", "about said22", "about said23"}, 0, 0);
    const Prompt prompt = build_prompt(config, store, chat, transcript, std::nullopt, false);
    EXPECT_EQ(prompt.excerpt_sources.size(), 2u);
    EXPECT_NE(prompt.user.find("about line43"), std::string::npos);
    EXPECT_NE(prompt.user.find("about said23"), std::string::npos);
    EXPECT_EQ(prompt.user.find("about line42"), std::string::npos);
    EXPECT_EQ(prompt.user.find("about said22"), std::string::npos);
}

TEST(AssistantAnswerParsing, Replies) {
    // Two excerpts come from source A, so repeats are judged by name, not by number: citing 1, 2,
    // 3, 3, 1 gives A, A, B, B, A, which shrinks to A, B, A. The later A stays because B stands
    // between.
    const std::vector<std::string> excerpts = {"A", "A", "B", "C"};
    struct Case {
        const char* name;
        std::string reply;
        AssistantAnswer answer;
    };
    // The candidate object runs from the first { to the last }. Two separate objects therefore
    // form one invalid span, and the trimmed whole reply becomes the answer, as it does without
    // braces. Once the span parses, wrong types only empty their own field. Of the ten mixed
    // sources just 4 survives: 0 and 5 lie outside 1 to 4, and 1.0 and 1e0 are floating-point
    // numbers in JSON, even though they equal 1.
    const std::vector<Case> cases = {
        {"prose around one object", "Sure! {\"answer\": \"  Restart it [1] \", \"reply\": \" Please restart. \"} Hope it helps",
         {"Restart it [1]", "Please restart.", {}, {}}},
        {"no reply", R"({"answer":"Check the cable","reply":""})", {"Check the cable", "", {}, {}}},
        {"no braces: the whole text", "  Just restart it.\n", {"Just restart it.", "", {}, {}}},
        {"two separate objects: the whole text", R"({"answer":"a"} and {"answer":"b"})",
         {R"({"answer":"a"} and {"answer":"b"})", "", {}, {}}},
        {"last } before the first {", "} oops {", {"} oops {", "", {}, {}}},
        {"not JSON between the braces", "{answer: nope}", {"{answer: nope}", "", {}, {}}},
        {"wrong types give empty fields", R"({"answer":5,"reply":null,"sources":"1","steps":{}})", {}},
        {"no known keys", R"({"other":1})", {}},
        {"sources in citing order, adjacent repeats dropped", R"({"answer":"x","sources":[1,2,3,3,1]})",
         {"x", "", {"A", "B", "A"}, {}}},
        {"sources that aren't plain excerpt numbers are skipped",
         R"({"answer":"x","sources":[0,5,-1,1.5,"2",1.0,1e0,null,[1],4]})", {"x", "", {"C"}, {}}},
        {"steps", R"({"answer":"x","steps":[{"instruction":" Click Start ","type":" cmd ","box":[1,2,30,40]},)"
                  R"({"instruction":"  "},{"instruction":"Type it","type":7,"box":null}]})",
         {"x", "", {}, {{"Click Start", "cmd", GuideBox{1, 2, 30, 40}}, {"Type it", "", std::nullopt}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_answer(c.reply, excerpts), c.answer);
    }

    // Only the first eight entries are read, even when some of them are dropped.
    json many = json::array();
    // Entry 2 is blank. The limit counts entries before blanks are dropped, so entries 1 to 8 are
    // read and seven steps remain, ending with step 8 rather than step 9.
    for (int i = 1; i <= 10; ++i) many.push_back({{"instruction", i == 2 ? " " : fmt::format("step {}", i)}});
    const AssistantAnswer eight = parse_answer(json{{"steps", many}}.dump(), excerpts);
    ASSERT_EQ(eight.steps.size(), 7u);
    EXPECT_EQ(eight.steps.back().instruction, "step 8");
    // Index 1 is the blank entry. Nine good ones remain, of which the first eight are kept.
    many.erase(1);
    EXPECT_EQ(parse_answer(json{{"steps", many}}.dump(), excerpts).steps.size(), 8u);
}

TEST(AssistantAnswerParsing, GuideSteps) {
    struct Case {
        const char* name;
        json entry;
        // Empty when the entry is dropped as a whole, which is different from a step without a
        // box.
        std::optional<GuideStepDraft> step;
    };
    // A bad box costs only the box, a missing or blank instruction the whole step. Corners are
    // sorted per axis: 900, 800, 100, 200 becomes 100, 200, 900, 800. Values are clamped to 0 to
    // 1000 and cut to whole numbers before the size is checked, so heights 5.2 and 5.9 both become
    // 5 and leave no box.
    const std::vector<Case> cases = {
        {"corners in any order", {{"instruction", "a"}, {"box", {900, 800, 100, 200}}}, GuideStepDraft{"a", "", GuideBox{100, 200, 900, 800}}},
        {"clamped and truncated", {{"instruction", "a"}, {"box", {-50, 20.9, 1500, 40.2}}}, GuideStepDraft{"a", "", GuideBox{0, 20, 1000, 40}}},
        {"zero width", {{"instruction", "a"}, {"box", {10, 10, 10, 500}}}, GuideStepDraft{"a", "", std::nullopt}},
        {"zero height after truncation", {{"instruction", "a"}, {"box", {10, 5.2, 20, 5.9}}}, GuideStepDraft{"a", "", std::nullopt}},
        {"three numbers", {{"instruction", "a"}, {"box", {1, 2, 3}}}, GuideStepDraft{"a", "", std::nullopt}},
        {"a string among them", {{"instruction", "a"}, {"box", {1, 2, 3, "4"}}}, GuideStepDraft{"a", "", std::nullopt}},
        {"not an array", {{"instruction", "a"}, {"box", "1,2,3,4"}}, GuideStepDraft{"a", "", std::nullopt}},
        {"text to type, trimmed", {{"instruction", "\tType "}, {"type", " hello "}}, GuideStepDraft{"Type", "hello", std::nullopt}},
        {"no instruction", {{"type", "x"}}, std::nullopt},
        {"blank instruction", {{"instruction", " \n "}}, std::nullopt},
        {"instruction not a string", {{"instruction", 3}}, std::nullopt},
        {"not an object", json::array({1, 2}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_step(c.entry), c.step);
    }
}

// The whole request against the fake service.
class AssistantAsk : public ::testing::Test {
protected:
    // The members are set up before this body runs, so XDG_DATA_HOME already points into the
    // temporary folder when the key is protected.
    AssistantAsk() : data_home("XDG_DATA_HOME", (home / "data").string()) {
        config = fixture_config();
        config.provider = provider::Provider::OpenAi;
        config.api_key = secret::protect("sk-test").value();
        endpoints.openai = fake.url();
    }
    // Must stay above data_home, whose initialiser uses this folder's path: members are built in
    // the order of their declaration.
    testing_support::TempFolder home;
    testing_support::ScopedEnv data_home;
    testing_support::FakeAiService fake;
    provider::AiConfig config;
    provider::Endpoints endpoints;
};

TEST_F(AssistantAsk, SendsThePromptAndReadsTheAnswer) {
    fake.set_reply(R"(Here you go: {"answer":"Restart the spooler [1]","reply":"Could you restart the printer?",)"
                   R"("sources":[1,2],"steps":[{"instruction":"Click Start","type":"","box":[0,950,40,1000]}]})");
    // Just a JPEG's start and end markers. In Base64 the first three bytes give /9j/ and the last
    // one 2Q==, the text expected in the data address below.
    const std::vector<std::uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xd9};
    const auto answer = ask(config, fixture_store(), fixture_chat, fixture_transcript, "What next? pin: 1234", jpeg, endpoints);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (AssistantAnswer{"Restart the spooler [1]",
                                        "Could you restart the printer?",
                                        {"printer-faq.pdf", "https://help.example/vpn"},
                                        {{"Click Start", "", GuideBox{0, 950, 40, 1000}}}}));
    // The system text is message 0 and the user's message 1. With a snapshot the user's content is
    // a list, the text first and the image second.
    const json body = json::parse(fake.last_request()->body);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["content"], golden("assistant_system_with_screenshot.txt"));
    EXPECT_EQ(body["messages"][1]["role"], "user");
    EXPECT_EQ(body["messages"][1]["content"][0]["text"], golden("assistant_user.txt"));
    EXPECT_EQ(body["messages"][1]["content"][1]["image_url"]["url"], "data:image/jpeg;base64,/9j/2Q==");
}

TEST_F(AssistantAsk, WithoutASnapshotNoScreenshotInstruction) {
    fake.set_reply("Plain advice without JSON.");
    const auto answer = ask(config, {}, {}, {}, std::nullopt, std::nullopt, endpoints);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (AssistantAnswer{"Plain advice without JSON.", "", {}, {}}));
    const json body = json::parse(fake.last_request()->body);
    EXPECT_EQ(body["messages"][0]["content"], golden("assistant_system.txt"));
    // With no image to attach, the content is a plain string instead of a list of parts.
    EXPECT_TRUE(body["messages"][1]["content"].is_string());
}

TEST_F(AssistantAsk, TheServicesErrorTextComesBackUnchanged) {
    fake.push({429, "", "text/plain", {}, std::chrono::milliseconds(0)});
    EXPECT_EQ(ask(config, {}, fixture_chat, {}, std::nullopt, std::nullopt, endpoints),
              std::unexpected(std::string("The AI service says: too many requests or no credit left (429).")));
    // Without a key the provider's own text must come back just as unchanged as the service's
    // error.
    config.api_key.clear();
    EXPECT_EQ(ask(config, {}, fixture_chat, {}, std::nullopt, std::nullopt, endpoints),
              std::unexpected(std::string(provider::no_key_text)));
}

}  // namespace
}  // namespace ai::assistant
