// The AI panel and the on-screen guide, drawn by the headless harness on a live session with the
// fake host and the fake AI service: what the panel shows in each state, its buttons, the
// question box, and the guide walked through with what the host receives of it.
#include <gtest/gtest.h>

#include "fake_ai.h"
#include "session_ui/ai_panel.h"
#include "session_ui/assistant.h"
#include "session_ui/guide.h"
#include "session_ui/ai_support.h"

namespace {

using namespace std::chrono_literals;
using ai::assistant::AssistantAnswer;
using ai::assistant::GuideBox;
using ai::assistant::GuideStepDraft;
using ai::provider::Provider;
using protocol::Message;
using session_ui::AiItem;
using session_ui::SidePanel;
using namespace session_ui_support;

// The key is never opened here: assistant_args accepts any stored key through can_unprotect, so
// the assistant counts as ready with this text. auto_suggest is off so that the list holds only
// what a test puts there. Tests in which the service has to answer use local_model instead.
ai::provider::AiConfig config_for(Provider provider, std::string endpoint) {
    ai::provider::AiConfig config;
    config.enabled = true;
    config.provider = provider;
    config.api_key = "dpapi:abcd";
    config.model = "a-model";
    config.endpoint = std::move(endpoint);
    config.auto_suggest = false;
    return config;
}

// The fields are the answer, the reply for the customer, the sources and the steps. Steps 1 and 3
// have a box and step 2 has none, while only step 2 has text to type, so one answer covers both
// step marks, the "not visible" note and the "Type:" line. Many expected strings below repeat
// these words and numbers.
const AssistantAnswer three_steps{"Open the network settings [1].",
                                  "Could you open the settings for me?",
                                  {"router-manual.pdf", "faq.md"},
                                  {{"Click Start", "", GuideBox{0, 950, 40, 1000}},
                                   {"Type the name", "router", std::nullopt},
                                   {"Press Enter", "", GuideBox{400, 400, 600, 450}}}};

TEST(AiPanel, WithoutAnAssistantItIsEmpty) {
    ai::provider::AiConfig off = config_for(Provider::OpenAi, "");
    off.enabled = false;
    // No answer about AI is sent, so the empty panel comes from the configuration alone. A refusal
    // would look different: it keeps the header, as the next test shows.
    AiWindow w(assistant_args(off), std::nullopt);
    EXPECT_FALSE(w.shows("AI Assistant"));
    EXPECT_EQ(w.widget("Ask"), nullptr);
}

TEST(AiPanel, HeaderAndTheCustomersAnswer) {
    // Not answered yet: the grey pill, and everything else below it.
    {
        AiWindow w(assistant_args(config_for(Provider::OpenAi, "")), std::nullopt);
        EXPECT_TRUE(w.shows("AI Assistant"));
        EXPECT_TRUE(w.shows("OpenAI · ChatGPT · a-model"));
        EXPECT_TRUE(w.shows("Asking the remote computer…"));
        EXPECT_NE(w.widget("Ask"), nullptr);
        EXPECT_NE(w.widget("ask-question"), nullptr);
        EXPECT_TRUE(w.open.click("✖"));
        // Checked without drawing another frame: the click itself has to close the panel.
        EXPECT_EQ(w.open.window->side_panel, SidePanel::None);
    }
    // Refused: the header and the orange card only.
    {
        // With false, AiWindow has the host send a refusal whose text is "Not today, thanks.", the
        // one expected on the card below.
        AiWindow w(assistant_args(config_for(Provider::OpenAi, "")), false);
        EXPECT_TRUE(w.shows("AI Assistant"));
        EXPECT_TRUE(w.shows("AI is off for this session"));
        EXPECT_TRUE(w.shows("Not today, thanks."));
        EXPECT_FALSE(w.shows("Asking the remote computer…"));
        EXPECT_EQ(w.widget("Ask"), nullptr);
        EXPECT_EQ(w.widget("ask-question"), nullptr);
    }
}

TEST(AiPanel, BadgesSayWhatTheAssistantReads) {
    struct Case {
        const char* what;
        Provider provider;
        bool screen, voice, redact;
        std::size_t sources;
        std::vector<std::string> shown;
        std::vector<std::string> absent;
    };
    // Each row pairs the settings with the badges they must and must not give. The second row has
    // voice on and still expects no "Listens to the call", because the provider counts as well as
    // the setting.
    const Case cases[] = {
        {"everything", Provider::OpenAi, true, true, true, 0,
         {"Reads the chat", "Sees the screen", "Listens to the call", "Private data removed", "0 knowledge documents"}, {}},
        {"a service that can't transcribe", Provider::Claude, false, true, false, 1,
         {"Reads the chat", "1 knowledge document"},
         {"Sees the screen", "Listens to the call", "Private data removed"}},
        {"two documents", Provider::Gemini, true, false, true, 2,
         {"Reads the chat", "Sees the screen", "Private data removed", "2 knowledge documents"}, {"Listens to the call"}},
    };
    for (const Case& c : cases) {
        ai::provider::AiConfig config = config_for(c.provider, "");
        config.use_screen = c.screen;
        config.use_voice = c.voice;
        config.redact = c.redact;
        // assistant_args puts this many documents in the store, so 2 adds doc-0.txt and doc-1.txt
        // and the badge must count two.
        AiWindow w(assistant_args(config, c.sources));
        for (const std::string& text : c.shown) EXPECT_TRUE(w.shows(text)) << c.what << ": " << text;
        for (const std::string& text : c.absent) EXPECT_FALSE(w.shows(text)) << c.what << ": " << text;
    }
    // The singular is used for exactly one; zero takes the plural.
    EXPECT_EQ(session_ui::knowledge_pill_text(1), "1 knowledge document");
    EXPECT_EQ(session_ui::knowledge_pill_text(0), "0 knowledge documents");
}

TEST(AiPanel, TheCallTranscriptAndVoiceProblems) {
    AiWindow w(assistant_args(config_for(Provider::OpenAi, "")));
    // The count is part of the label, so the widget has to be looked up by the number of lines.
    // With no lines there is no such widget at all.
    EXPECT_EQ(w.widget("Call transcript (0)"), nullptr);
    // Lines and errors are put straight into the session's voice capture, so no audio and no
    // service are needed to fill the panel.
    ai::voice::VoiceCapture& voice = *w.open.session().voice;
    voice.add_line({"10:01", "Customer", "the router blinks red", false});
    voice.add_line({"10:02", "Supporter", "unplug it please", true});
    voice.set_last_error("Speech to text failed (500): boom");
    w.open.frames(2);
    EXPECT_TRUE(w.shows("Voice: Speech to text failed (500): boom"));
    // Closed at first; opened, it lists the lines.
    EXPECT_FALSE(w.shows("the router blinks red"));
    // Two lines were added, hence the 2 in the label. The lines are drawn only once this is open,
    // which is why the same text was absent just before.
    ASSERT_TRUE(w.open.click("Call transcript (2)"));
    w.open.frames(2);
    for (const char* text : {"10:01", "Customer:", "the router blinks red", "Supporter:", "unplug it please"}) {
        EXPECT_TRUE(w.shows(text)) << text;
    }
    voice.set_last_error(std::nullopt);
    w.open.frames(2);
    EXPECT_FALSE(w.shows("Voice: Speech to text failed (500): boom"));
}

TEST(AiPanel, TheItemsInEachState) {
    AiWindow w(assistant_args(config_for(Provider::OpenAi, "")));
    EXPECT_TRUE(w.shows("When the customer writes, suggestions appear here. You can also ask a question below, for "
                        "example \u201cHow do I reset the X200 router?\u201d"));
    // The four items are, in order, an answer with steps and a reply, a failure, an answer with
    // neither, and a pending one. The pending one is what disables the ask buttons at the end of
    // the test.
    w.add(AiItem{"How do I reset it?", three_steps});
    w.add(AiItem{"Suggest what to do next", session_ui::AiFailed{"The AI service sent an empty answer."}});
    w.add(AiItem{"And now?", AssistantAnswer{"Just wait.", "", {}, {}}});
    w.add(AiItem{"Anything else?", session_ui::AiPending{}});
    for (const char* text : {"❓ How do I reset it?", "Open the network settings [1].", "Source: router-manual.pdf, faq.md",
                             "◎ 1. Click Start", "· 2. Type the name", "◎ 3. Press Enter",
                             "Suggested reply to the customer", "Could you open the settings for me?",
                             "❓ Suggest what to do next", "The AI service sent an empty answer.", "❓ And now?",
                             "Just wait.", "❓ Anything else?", "Thinking…"}) {
        EXPECT_TRUE(w.shows(text)) << text;
    }
    // One answer has steps and a reply; the one without has neither card nor button.
    EXPECT_NE(w.open.ui.widgets().find("Guide me on screen"), nullptr);
    // The second argument counts matches from 0, so 1 asks for a second button. Finding none shows
    // that the "Just wait." answer, which has no steps, did not get one of its own.
    EXPECT_EQ(w.open.ui.widgets().find("Guide me on screen", 1), nullptr);
    EXPECT_EQ(w.open.ui.widgets().find("Send in chat", 1), nullptr);
    // Busy: the ask buttons wait.
    EXPECT_FALSE(w.widget("Ask")->enabled);
    EXPECT_FALSE(w.widget("What should I do next?")->enabled);
}

TEST(AiPanel, TheReplyGoesToTheChatOrIntoTheChatBox) {
    AiWindow w(assistant_args(config_for(Provider::OpenAi, "")));
    w.add(AiItem{"How do I reset it?", three_steps});
    // Taken before the click so that the sent reply can be seen to raise it by exactly one; the
    // supporter's own message counts as seen at once.
    const std::uint64_t seen = w.open.window->seen_chat;
    ASSERT_TRUE(w.open.click("Send in chat"));
    EXPECT_EQ(w.open.received([](const Message& m) { return m.is<Message::Chat>(); }),
              std::vector<std::string>{"chat 'Could you open the settings for me?'"});
    EXPECT_EQ(w.open.window->seen_chat, seen + 1);
    w.open.frames(2);
    // Sending leaves the AI panel open, whereas "Edit" further down switches to the chat. The
    // order matters: after "Edit" the buttons of this panel are no longer the ones on screen.
    EXPECT_EQ(w.open.window->side_panel, SidePanel::Ai);
    ASSERT_TRUE(w.open.click("Edit"));
    EXPECT_EQ(w.open.window->chat_draft, "Could you open the settings for me?");
    EXPECT_EQ(w.open.window->side_panel, SidePanel::Chat);
}

// "Edit" puts the keyboard in the chat box after the reply's last character: what is typed next
// changes the draft.
TEST(AiPanel, EditPutsTheKeyboardInTheChatBoxAtTheEndOfTheDraft) {
    AiWindow w(assistant_args(config_for(Provider::OpenAi, "")));
    w.add(AiItem{"How do I reset it?", three_steps});
    ASSERT_TRUE(w.open.click("Edit"));
    // Typed in the very frame the chat box is first drawn.
    w.open.type(" Thanks!");
    EXPECT_EQ(w.open.window->chat_draft, "Could you open the settings for me? Thanks!");
    // 13 is the code of the Enter key. The message that arrives has to be the edited draft, not
    // the reply as the assistant wrote it.
    w.open.ui.press_key(13, w.open.draw());
    EXPECT_EQ(w.open.received([](const Message& m) { return m.is<Message::Chat>(); }),
              std::vector<std::string>{"chat 'Could you open the settings for me? Thanks!'"});
}

TEST(AiPanel, TheQuestionBoxAsksAsTyped) {
    testing_support::FakeAiService fake;
    // The service is declared before the window, so it is running when local_model reads its
    // address and is destroyed only after the window.
    AiWindow w(assistant_args(local_model(fake)));
    // Blanks only: nothing is asked and the box keeps them.
    w.open.window->question_draft = "   ";
    ASSERT_TRUE(w.open.click("Ask"));
    EXPECT_EQ(w.open.window->question_draft, "   ");
    // Enter in the box asks with the blanks around the question; the box is emptied.
    ASSERT_TRUE(w.open.click("ask-question"));
    w.open.type("  reset the router? ");
    w.open.ui.press_key(13, w.open.draw());
    // The second question has to wait for this: while an item is pending the ask buttons are
    // disabled. What the service answers is not checked, only that the item is no longer pending.
    ASSERT_TRUE(w.open.frames_until([&] { return !session_ui::any_pending(w.open.window->ai_items); }));
    // The lambda returns by value, so the checks run on a copy and not on a list shared with a
    // worker.
    const std::vector<AiItem> items = w.open.window->ai_items->with([](auto& list) { return list; });
    ASSERT_EQ(items.size(), 1u);
    // Five blanks in front: the three left in the box by the refused question and the two typed
    // just now. The title keeps them all, and the trailing one too.
    EXPECT_EQ(items[0].title, "     reset the router? ");
    EXPECT_EQ(w.open.window->question_draft, "");
    // "What should I do next?" asks without a question.
    ASSERT_TRUE(w.open.click("What should I do next?"));
    ASSERT_TRUE(w.open.frames_until([&] { return !session_ui::any_pending(w.open.window->ai_items); }));
    EXPECT_EQ(w.open.window->ai_items->with([](auto& list) { return list; })[1].title, "Suggest what to do next");
}

// The guide, loaded from an answer's "Guide me on screen".
// The service is there first: "Check again" asks it.
struct WithService {
    testing_support::FakeAiService fake;
};
// Base classes are built in the order listed, so the service exists when local_model(fake) runs
// for AiWindow, and it outlives the window. Swapping the two bases would read the address of a
// service not yet built. The constructor ends with the guide loaded at its first step and not
// shown to the customer.
struct GuideWindow : WithService, AiWindow {
    GuideWindow() : AiWindow(assistant_args(local_model(fake))) {
        add(AiItem{"How do I reset it?", three_steps});
        EXPECT_TRUE(open.click("Guide me on screen"));
        open.frames(2);
    }
    // Some tests drop the result and call this just before they read the host's record directly;
    // keep that order when adding checks.
    std::vector<std::string> guide_messages() {
        return open.received([](const Message& m) { return m.is<Message::Guide>(); });
    }
};

// Turns each guide message into one line, in the order of the record, so a whole walk can be
// compared at once. A message without a step becomes "off". Step 2 of three_steps gives "2/3 Type
// the name 'router' no box", and a step with nothing to type leaves the quotes empty.
std::vector<std::string> describe_guides(const fake_host::Record& record) {
    std::vector<std::string> out;
    for (const Message::Guide& guide : record.all<Message::Guide>()) {
        if (!guide.step) {
            out.push_back("off");
            continue;
        }
        const protocol::GuideStep& s = *guide.step;
        out.push_back(fmt::format("{}/{} {} '{}' {}", s.step_number, s.step_count, s.instruction, s.type_text,
                                  s.box ? fmt::format("{}", fmt::join(*s.box, ",")) : "no box"));
    }
    return out;
}

TEST(Guide, WalkedForwardAndBackAndShownToTheCustomer) {
    GuideWindow w;
    ASSERT_TRUE(w.open.window->guide);
    EXPECT_TRUE(w.shows("AI guide · step 1 of 3"));
    EXPECT_TRUE(w.shows("Click Start"));
    EXPECT_FALSE(w.widget("Back")->enabled);
    EXPECT_TRUE(w.widget("Next")->enabled);
    // Not shown: moving sends nothing.
    ASSERT_TRUE(w.open.click("Next"));
    w.open.frames(1);
    EXPECT_TRUE(w.shows("AI guide · step 2 of 3"));
    EXPECT_TRUE(w.shows("Type: router"));
    EXPECT_TRUE(w.shows("(not visible on the screen yet)"));
    // Shown: the current step goes to the host, and every move after it.
    ASSERT_TRUE(w.open.click("Show to customer"));
    w.open.frames(1);
    // The label changes with the state, so a shown guide has to be looked up under the ticked one.
    // Clicking that one hides the guide again.
    EXPECT_TRUE(w.widget("✔ Shown to customer")->selected);
    ASSERT_TRUE(w.open.click("Next"));
    w.open.frames(1);
    EXPECT_FALSE(w.widget("Next")->enabled);
    ASSERT_TRUE(w.open.click("Back"));
    ASSERT_TRUE(w.open.click("✔ Shown to customer"));
    w.open.frames(1);
    EXPECT_NE(w.widget("Show to customer"), nullptr);
    ASSERT_TRUE(w.open.click("Show to customer"));
    ASSERT_TRUE(w.open.click("✖"));
    w.open.frames(1);
    EXPECT_FALSE(w.open.window->guide);
    EXPECT_FALSE(w.shows("AI guide · step 2 of 3"));
    w.guide_messages();
    // The first "Next" is missing, as the guide was not shown then. The six messages are: shown at
    // step 2, "Next" to 3, "Back" to 2, hidden, shown again at 2, and closed while shown, which
    // sends a final "off".
    EXPECT_EQ(describe_guides(w.open.host().record()),
              (std::vector<std::string>{"2/3 Type the name 'router' no box", "3/3 Press Enter '' 400,400,600,450",
                                        "2/3 Type the name 'router' no box", "off", "2/3 Type the name 'router' no box",
                                        "off"}));
}

TEST(Guide, NextStopsAtTheLastStepAndAOneStepGuideHasNeitherButton) {
    GuideWindow w;
    session_ui::run_guide_command(*w.open.window, "next");
    session_ui::run_guide_command(*w.open.window, "next");
    session_ui::run_guide_command(*w.open.window, "next");
    // The index counts from 0: two commands take it from 0 to 2, the last of three steps, and the
    // third leaves it there.
    EXPECT_EQ(w.open.window->guide->index, 2u);
    // Loading replaces the whole guide and starts at its first step. The index of 2 left by the
    // old guide would lie outside this one-step list.
    session_ui::load_guide(*w.open.window, {GuideStepDraft{"Only step", "", std::nullopt}});
    w.open.frames(2);
    EXPECT_TRUE(w.shows("AI guide · step 1 of 1"));
    // Both buttons are still drawn, since the lookup has to find them, but the only step is first
    // and last at once, so neither can be used.
    EXPECT_FALSE(w.widget("Next")->enabled);
    EXPECT_FALSE(w.widget("Back")->enabled);
    // Closing while not shown sends nothing.
    ASSERT_TRUE(w.open.click("✖"));
    EXPECT_TRUE(w.guide_messages().empty());
}

TEST(Guide, TheCustomerHidesItOrTurnsAiOff) {
    GuideWindow w;
    ASSERT_TRUE(w.open.click("Show to customer"));
    w.open.host().send(Message::GuideHidden{});
    // Only the shown flag drops; the guide stays loaded in the supporter's window, so it can be
    // shown again.
    ASSERT_TRUE(w.open.frames_until([&] { return !w.open.window->guide->shown; }));
    w.open.frames(1);
    EXPECT_TRUE(w.shows("The customer hid the guide on their screen."));
    EXPECT_NE(w.widget("Show to customer"), nullptr);
    // Showing it again sends the step again.
    ASSERT_TRUE(w.open.click("Show to customer"));
    w.guide_messages();
    // Two equal lines with no "off" between them: when the customer hides the guide, the window
    // does not send that back.
    EXPECT_EQ(describe_guides(w.open.host().record()),
              (std::vector<std::string>{"1/3 Click Start '' 0,950,40,1000", "1/3 Click Start '' 0,950,40,1000"}));
    // Loading new steps takes the shown guide off the customer's screen, once.
    ASSERT_TRUE(w.open.click("Guide me on screen"));
    w.open.frames(2);
    w.guide_messages();
    EXPECT_EQ(describe_guides(w.open.host().record()).back(), "off");
    EXPECT_EQ(describe_guides(w.open.host().record()).size(), 3u);
    EXPECT_FALSE(w.open.window->guide->shown);
    // The customer turns AI off: the guide goes without a word to the host.
    ASSERT_TRUE(w.open.click("Show to customer"));
    w.guide_messages();
    // Counted once the show click has been sent, so this includes its step. An equal count at the
    // end means that no "off" followed when the guide went.
    const std::size_t before = w.open.host().record().all<Message::Guide>().size();
    w.open.host().send(Message::AiPermission{false, "No AI, please."});
    ASSERT_TRUE(w.open.frames_until([&] { return !w.open.window->guide; }));
    w.guide_messages();
    EXPECT_EQ(w.open.host().record().all<Message::Guide>().size(), before);
}

TEST(Guide, CheckAgainAsksAboutTheCurrentStepInThePanel) {
    GuideWindow w;
    // Closed first, so that finding the AI panel open afterwards is the work of "Check again".
    w.open.window->side_panel = SidePanel::None;
    ASSERT_TRUE(w.open.click("Check again"));
    EXPECT_EQ(w.open.window->side_panel, SidePanel::Ai);
    const std::vector<AiItem> items = w.open.window->ai_items->with([](auto& list) { return list; });
    // One item is the answer GuideWindow added to load the guide, the other is the new question,
    // whose title quotes the instruction of the current step.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].title,
              "We are at this step: \"Click Start\". Look at the screen now and give the steps from here.");
    // Its answer comes from the service like any other.
    EXPECT_TRUE(all_answered(w.open));
    EXPECT_EQ(w.fake.requests().size(), 1u);
}

}  // namespace
