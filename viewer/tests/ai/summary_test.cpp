// The session note: when a request is made, what it sends (always redacted), and which replies
// give a note.
#include "ai/summary.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_ai.h"

namespace ai::assistant {
namespace {

using nlohmann::json;
using protocol::ChatLine;
using voice::TranscriptLine;
using Note = std::expected<std::optional<std::string>, std::string>;

// A local model: no key to protect, the fake service's address as its own.
class Summarize : public ::testing::Test {
protected:
    Summarize() {
        config.enabled = true;
        config.provider = provider::Provider::Ollama;
        config.model = "llama3";
        config.endpoint = fake.url();
        config.redact = false;  // notes are redacted whatever this says
    }
    testing_support::FakeAiService fake;
    provider::AiConfig config;
};

TEST(SessionSummary, InstructionIsTheWholeText) {
    EXPECT_EQ(summary_instruction.size(), 380u);
    EXPECT_TRUE(summary_instruction.ends_with("reply with exactly: SKIP"));
}

TEST_F(Summarize, TooLittleFromTheOtherSideMakesNoRequest) {
    const std::vector<ChatLine> own = {{"10:00", "You", "hello", true}, {"10:01", "You", "anyone?", true}};
    const std::vector<ChatLine> one_customer_line = {{"10:00", "Dana", "my printer is offline", false},
                                                     {"10:01", "You", "restart it", true}};
    const std::vector<TranscriptLine> own_speech = {{"10:02", "Supporter", "can you hear me", true}};
    EXPECT_EQ(summarize(config, {}, {}), Note(std::nullopt));
    EXPECT_EQ(summarize(config, own, own_speech), Note(std::nullopt));
    EXPECT_EQ(summarize(config, one_customer_line, own_speech), Note(std::nullopt));
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Summarize, SendsTheWholeConversationRedacted) {
    // One chat line and one spoken line from the other side are enough; another viewer counts as
    // the customer; a password after its keyword never reaches the service.
    const std::vector<ChatLine> chat = {{"10:00", "Dana", "printer offline, password: hunter2", false},
                                        {"10:01", "You", "restart the spooler", true},
                                        {"10:02", "Viewer 2", "mail me at dana@example.org", false}};
    const std::vector<TranscriptLine> transcript = {{"10:03", "Customer", "it works now", false},
                                                    {"10:03", "Supporter", "great", true}};
    fake.set_reply("  Printer offline\nProblem: ...\nSolution: restart the spooler.  ");
    EXPECT_EQ(summarize(config, chat, transcript),
              Note(std::string("Printer offline\nProblem: ...\nSolution: restart the spooler.")));
    ASSERT_EQ(fake.requests().size(), 1u);
    const json body = json::parse(fake.last_request()->body);
    EXPECT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0], json({{"content", summary_instruction}, {"role", "system"}}));
    EXPECT_EQ(body["messages"][1],
              json({{"content",
                     "Customer (chat): printer offline, password: [hidden]\n"
                     "Supporter (chat): restart the spooler\n"
                     "Customer (chat): mail me at [e-mail]\n"
                     "Customer (voice): it works now\n"
                     "Supporter (voice): great\n"},
                    {"role", "user"}}));

    // Two customer lines on the call alone are enough too.
    EXPECT_TRUE(summarize(config, {}, {transcript[0], transcript[0]}).has_value());
    EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(Summarize, RepliesThatSayThereIsNothingToKeep) {
    const std::vector<ChatLine> chat = {{"10:00", "Dana", "hi", false}, {"10:01", "Dana", "bye", false}};
    struct Case {
        const char* reply;
        std::optional<std::string> note;
    };
    const Case cases[] = {
        {"  Skip \n", std::nullopt},
        {"skip", std::nullopt},
        {"SKIP - nothing was solved", std::nullopt},
        {"SKIPPED", std::nullopt},
        {"Skipping the printer setup fixed it", "Skipping the printer setup fixed it"},
        {"Skip.", "Skip."},
        {"A note", "A note"},
    };
    for (const Case& c : cases) {
        fake.set_reply(c.reply);
        EXPECT_EQ(summarize(config, chat, {}), Note(c.note)) << c.reply;
        EXPECT_EQ(is_skip(c.reply), !c.note.has_value()) << c.reply;
    }
    // A blank reply never gets this far (the service's answer counts as empty), but it says nothing.
    EXPECT_TRUE(is_skip(" \t "));
}

TEST_F(Summarize, AFailingServiceGivesItsErrorText) {
    fake.push({500, "boom", "text/plain", {}, std::chrono::milliseconds(0)});
    const std::vector<ChatLine> chat = {{"10:00", "Dana", "hi", false}, {"10:01", "Dana", "bye", false}};
    const Note note = summarize(config, chat, {});
    ASSERT_FALSE(note.has_value());
    EXPECT_FALSE(note.error().empty());
}

}  // namespace
}  // namespace ai::assistant
