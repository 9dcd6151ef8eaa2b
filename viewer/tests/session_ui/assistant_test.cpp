// The session window's assistant requests against the fake host and the fake AI service: when a
// request is made, what it sends, where its answer goes, the automatic suggestion's triggers, a
// slow service that leaves the frames flowing, and an answer that outlives its window.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "fake_ai.h"
#include "session_ui/assistant.h"
#include "session_ui/ai_support.h"

namespace {

using namespace std::chrono_literals;
using ai::assistant::AssistantAnswer;
using ai::assistant::GuideBox;
using nlohmann::json;
using protocol::Message;
using session_ui::AiFailed;
using session_ui::AiItem;
using session_ui::AiPending;
using namespace session_ui_support;

// Fills the store with one small source, so a request has an excerpt to cite. The tests that
// expect "[1]" and "router-manual.pdf" in a prompt or an answer depend on it.
session_ui::OpenArgs with_assistant(ai::provider::AiConfig config) {
    session_ui::OpenArgs args;
    args.ai_config = std::move(config);
    args.knowledge = std::make_shared<ai::knowledge::SharedKnowledge>();
    args.knowledge->store.add_source("router-manual.pdf", "PDF", {"Reset the X200 router by holding its reset button."},
                                     0, 0);
    return args;
}

// Asking by itself, as the settings have it by default.
ai::provider::AiConfig suggesting(const testing_support::FakeAiService& fake) {
    ai::provider::AiConfig config = local_model(fake);
    config.auto_suggest = true;
    return config;
}

// A line the assistant's requests, snapshots or notes wrote.
bool assistant_line(const testing_support::LoggedLine& line) {
    // The level is not looked at, so a debug line counts as much as a warning. The tests use it
    // mostly to prove silence, where log lines from elsewhere must not matter.
    return line.message.starts_with("AI: ") || line.message.starts_with("AI assistant: ");
}

// A chat line from the customer, as the host sends it; frames until it is in the state.
void customer_says(OpenWindow& open, std::string text) {
    // Counted before the send: a line that arrived before the count was taken would already be in
    // it, and the wait below would see no growth. A failed ASSERT here ends the helper but not the
    // test that called it.
    const std::size_t before = open.session().state->with([](const session::SessionState& s) { return s.chat.size(); });
    open.host().send(Message::Chat{"Dana", std::move(text)});
    ASSERT_TRUE(open.frames_until([&] {
        return open.session().state->with([](const session::SessionState& s) { return s.chat.size(); }) > before;
    }));
}

// The JSON a model writes as its answer text. Source 1 is the number of an excerpt and comes back
// as that document's name; the second step has no box, which must come back as nullopt and not as
// a box of zeros.
constexpr std::string_view full_reply =
    R"({"answer":"Hold the reset button for 10 s [1].","reply":"Please hold the reset button.","sources":[1],)"
    R"("steps":[{"instruction":"Click Start","type":"","box":[0,950,40,1000]},{"instruction":"Type the name","type":"router"}]})";

// Tries both ways to ask, a direct call and a customer's line, while the assistant is disabled,
// while the permission is unanswered and after it is refused. None may leave an item, a log line
// or a request.
TEST(AssistantRequest, NothingIsAskedWithoutAnAssistantOrTheCustomersYes) {
    testing_support::FakeAiService fake;
    ai::provider::AiConfig off = local_model(fake);
    off.enabled = false;
    {
        OpenWindow open({}, with_assistant(off));
        ASSERT_FALSE(open.window->ai);
        open.window->request_suggestion("hello?");
        EXPECT_TRUE(items_of(open).empty());
    }
    {
        // auto_suggest is on here, so it is the missing permission and not the setting that keeps
        // the customer's lines from asking.
        OpenWindow open({}, with_assistant(suggesting(fake)));
        // Started after the window is open, so whatever opening it logs is not counted by the
        // check at the end of this block.
        testing_support::LogCapture log;
        // Not answered yet.
        EXPECT_EQ(open.window->ai_status(), 2);
        open.window->request_suggestion("hello?");
        customer_says(open, "my router is broken");
        // Extra frames after the line has arrived give an automatic request the chance to appear
        // before the list is found empty.
        open.frames(3);
        EXPECT_TRUE(items_of(open).empty());
        // Refused.
        give_permission(open, false);
        open.window->request_suggestion("hello?");
        customer_says(open, "still broken");
        open.frames(3);
        EXPECT_TRUE(items_of(open).empty());
        EXPECT_FALSE(std::ranges::any_of(log.lines(), assistant_line)) << log.text();
    }
    EXPECT_TRUE(fake.requests().empty());
}

// Follows one answer from the raw reply to the filled item. The one set_reply serves both
// requests, so the automatic suggestion and the typed question must end with equal answers.
TEST(AssistantRequest, AQuestionIsAnsweredWithReplySourcesAndSteps) {
    testing_support::FakeAiService fake;
    fake.set_reply(std::string(full_reply));
    OpenWindow open({}, with_assistant(suggesting(fake)));
    give_permission(open, true);
    customer_says(open, "my X200 router is broken");
    // The customer's line asked by itself; its answer comes first.
    ASSERT_TRUE(all_answered(open));
    // Asked only after the first answer is in, which fixes the order: the question is item 1 and
    // also the service's request 1, and the indexes below rely on both.
    open.window->request_suggestion("How do I reset it?");
    const std::vector<AiItem> asked = items_of(open);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], (AiItem{"How do I reset it?", AiPending{}}));
    ASSERT_TRUE(all_answered(open));
    // What full_reply must turn into: the source number 1 is replaced by the document's name, the
    // box keeps its four numbers in order, and the missing box is nullopt.
    const AssistantAnswer expected{"Hold the reset button for 10 s [1].",
                                   "Please hold the reset button.",
                                   {"router-manual.pdf"},
                                   {{"Click Start", "", GuideBox{0, 950, 40, 1000}}, {"Type the name", "router", std::nullopt}}};
    const std::vector<AiItem> done = items_of(open);
    // An item without a question of its own carries this fixed title; a typed question is its own
    // title, as the next check shows.
    EXPECT_EQ(done[0], (AiItem{"Suggest what to do next", expected}));
    EXPECT_EQ(done[1], (AiItem{"How do I reset it?", expected}));
    // The service read the chat, the excerpt and the question.
    ASSERT_EQ(fake.requests().size(), 2u);
    // No picture goes along here, so the content is a plain string. Were it an array of parts,
    // this conversion would throw and fail the test.
    const std::string prompt = json::parse(fake.requests()[1].body)["messages"][1]["content"];
    EXPECT_NE(prompt.find("Dana: my X200 router is broken"), std::string::npos);
    EXPECT_NE(prompt.find("[1] (router-manual.pdf)"), std::string::npos);
    EXPECT_NE(prompt.find("The supporter asks: How do I reset it?"), std::string::npos);
}

TEST(AssistantRequest, FailuresAreShownInTheirItemAndLogged) {
    testing_support::FakeAiService fake;
    // The last field is the delay before the reply. Pushed replies are handed out in the order
    // they were pushed, so this one meets the first request.
    fake.push({429, "", "text/plain", {}, 0ms});
    ai::provider::AiConfig config = local_model(fake);
    // With the automatic suggestion off, the request below is sure to be the one that takes the
    // pushed 429.
    config.auto_suggest = false;
    OpenWindow open({}, with_assistant(config));
    give_permission(open, true);
    testing_support::LogCapture log;
    // nullopt asks without a question, as the automatic suggestion does.
    open.window->request_suggestion(std::nullopt);
    ASSERT_TRUE(all_answered(open));
    const std::string text = "The AI service says: too many requests or no credit left (429).";
    EXPECT_EQ(items_of(open), (std::vector<AiItem>{{"Suggest what to do next", AiFailed{text}}}));
    // Level names are padded to five characters, so the blank after WARN is part of the match.
    EXPECT_TRUE(log.has("WARN ", "AI assistant: " + text));
}

// Sends three requests to one fake service, and the shape of the content tells them apart: a
// string without a picture, an array of parts with one.
TEST(AssistantRequest, TheScreenGoesAlongOnlyWhenAllowedAndThere) {
    testing_support::FakeAiService fake;
    ai::provider::AiConfig config = local_model(fake);
    config.auto_suggest = false;
    // Allows the screen to be sent; the first request shows that this alone does not produce a
    // picture.
    config.use_screen = true;
    OpenWindow open({}, with_assistant(config));
    give_permission(open, true);
    testing_support::LogCapture log;
    // No picture yet: no snapshot and nothing said about one.
    open.window->request_suggestion("one");
    ASSERT_TRUE(all_answered(open));
    EXPECT_FALSE(json::parse(fake.requests()[0].body)["messages"][1]["content"].is_array());
    EXPECT_FALSE(std::ranges::any_of(log.lines(), assistant_line));
    // With a picture: the JPEG goes with the question and its size is logged.
    open.show_picture(64, 48);
    open.window->request_suggestion("two");
    ASSERT_TRUE(all_answered(open));
    const json content = json::parse(fake.requests()[1].body)["messages"][1]["content"];
    ASSERT_TRUE(content.is_array());
    // Part 1 is the picture, carried inline in the URL. Checking the first encoded characters as
    // well proves that data follows the media type.
    EXPECT_TRUE(content[1]["image_url"]["url"].get<std::string>().starts_with("data:image/jpeg;base64,/9j/"));
    // So small a picture comes to 0 in KB; the line must be logged all the same.
    EXPECT_TRUE(log.has("DEBUG", "AI: screen snapshot 0 KB"));
    // Not allowed to see the screen: no picture even when there is one.
    OpenWindow blind({}, with_assistant(local_model(fake)));
    give_permission(blind, true);
    blind.show_picture(64, 48);
    blind.window->request_suggestion("three");
    ASSERT_TRUE(all_answered(blind));
    EXPECT_FALSE(json::parse(fake.requests()[2].body)["messages"][1]["content"].is_array());
}

// Two requests overlap and finish in the opposite order to their start. Each answer must land in
// the item of its own question, not in the next free one.
TEST(AssistantRequest, WorkersFillTheirOwnItemsAndTheFramesGoOnMeanwhile) {
    testing_support::FakeAiService fake;
    // The first answer is slow, the second quick.
    fake.push({200, testing_support::FakeAiService::reply_body(testing_support::AiRoute::ChatCompletions, "slow"),
               "application/json", {}, 1500ms});
    fake.push({200, testing_support::FakeAiService::reply_body(testing_support::AiRoute::ChatCompletions, "quick"),
               "application/json", {}, 0ms});
    ai::provider::AiConfig config = local_model(fake);
    config.auto_suggest = false;
    OpenWindow open({}, with_assistant(config));
    give_permission(open, true);
    open.window->request_suggestion("first");
    // The first request must have reached the service before the second is made. Otherwise the two
    // workers could race and the second question could take the slow reply.
    ASSERT_TRUE(fake.wait_for_requests(1, 10s));
    open.window->request_suggestion("second");
    // The quick one is answered while the slow one still waits, and every frame is drawn meanwhile.
    int frames_while_waiting = 0;
    // The condition looks at item 1, the later question, and the counter goes up each time it is
    // asked.
    ASSERT_TRUE(open.frames_until([&] {
        ++frames_while_waiting;
        return !items_of(open)[1].pending();
    }));
    EXPECT_TRUE(items_of(open)[0].pending());
    ASSERT_TRUE(all_answered(open));
    EXPECT_GE(frames_while_waiting, 1);
    const std::vector<AiItem> done = items_of(open);
    // A reply that is plain text and not JSON becomes the answer as it stands. std::get throws if
    // the item holds a failure, which fails the test.
    EXPECT_EQ(std::get<AssistantAnswer>(done[0].result).answer, "slow");
    EXPECT_EQ(std::get<AssistantAnswer>(done[1].result).answer, "quick");
}

TEST(AssistantRequest, ASlowServiceNeverHoldsUpAFrame) {
    // The service holds its answer back until it is stopped.
    auto fake = std::make_unique<testing_support::FakeAiService>();
    fake->push({200, "", "application/json", {}, 60s});
    ai::provider::AiConfig config = local_model(*fake);
    config.auto_suggest = false;
    OpenWindow open({}, with_assistant(config));
    give_permission(open, true);
    open.window->request_suggestion("anyone?");
    ASSERT_TRUE(fake->wait_for_requests(1, 10s));
    // Frames are drawn, each returning, while the request waits.
    open.window->side_panel = session_ui::SidePanel::Ai;
    for (int i = 0; i < 30; ++i) open.frame();
    // Had a frame waited for the answer, the item would no longer be pending by now.
    EXPECT_TRUE(items_of(open)[0].pending());
    EXPECT_NE(open.ui.widgets().find_text("Thinking…"), nullptr);
    // Stopping the service breaks off the waiting request, so the item ends as failed at once and
    // the test need not sit out the 60 s.
    fake.reset();
    ASSERT_TRUE(all_answered(open));
    EXPECT_TRUE(std::holds_alternative<AiFailed>(items_of(open)[0].result));
}

// The worker shares the list with the window, so closing the window neither cancels the request
// nor leaves the worker writing into something destroyed.
TEST(AssistantRequest, AnAnswerAfterTheWindowClosedGoesIntoItsOwnList) {
    testing_support::FakeAiService fake;
    fake.push({200, testing_support::FakeAiService::reply_body(testing_support::AiRoute::ChatCompletions, "too late"),
               "application/json", {}, 500ms});
    ai::provider::AiConfig config = local_model(fake);
    config.auto_suggest = false;
    session_ui::AiItems kept;
    {
        OpenWindow open({}, with_assistant(config));
        give_permission(open, true);
        open.window->request_suggestion("last question");
        // Copies the handle and not the items: both refer to the same list, which is how the late
        // answer becomes visible here.
        kept = open.window->ai_items;
        // Makes sure the request is under way before the window goes, so the answer really comes
        // after the closing.
        ASSERT_TRUE(fake.wait_for_requests(1, 10s));
        open.window.reset();
    }
    ASSERT_TRUE(session_support::eventually([&] { return !session_ui::any_pending(kept); }));
    // The lambda returns the list by value, so the answer is read from a copy after with() has
    // returned.
    EXPECT_EQ(std::get<AssistantAnswer>(kept->with([](auto& list) { return list; })[0].result).answer, "too late");
}

// A request whose worker fails inside: the crash of its thread is logged, and its item says that
// it stopped instead of staying "Thinking…".
TEST(AssistantRequest, AWorkerThatFailsInsideEndsItsItemWithAText) {
    // Calls start_item_worker directly, without a window or a service, because the exception has
    // to come from the work function itself.
    session_ui::AiItems items = session_ui::make_ai_items();
    // The item must exist before the worker starts, since the worker is told its place in the
    // list, here 0.
    items->with([](std::vector<AiItem>& list) { list.push_back(AiItem{"Suggest what to do next", AiPending{}}); });
    auto context = std::make_shared<gui::CountingContext>();
    testing_support::LogCapture log;
    session_ui::start_item_worker([] { throw std::runtime_error("no answer"); }, items, 0, context);
    ASSERT_TRUE(session_support::eventually([&] { return !session_ui::any_pending(items); }));
    EXPECT_EQ(items->with([](const std::vector<AiItem>& list) { return list; }),
              (std::vector<AiItem>{{"Suggest what to do next", AiFailed{"Stopped by an internal error: no answer"}}}));
    // The repaint request is what gets the new text on the screen when no input arrives to cause a
    // frame.
    EXPECT_GE(context->repaints.load(), 1);
    const std::vector<testing_support::LoggedLine> lines = log.lines();
    EXPECT_EQ(std::ranges::count_if(lines, [](const auto& line) { return line.level == "CRASH"; }), 1);
}

// Walks through the triggers in turn. seen_chat is how many chat lines the frames have looked at,
// own lines included, and it moves on whether or not a line led to a request.
TEST(AutoSuggest, OncePerNewCustomerLineOrSpokenTurn) {
    testing_support::FakeAiService fake;
    OpenWindow open({}, with_assistant(suggesting(fake)));
    give_permission(open, true);
    // Own lines never ask, but they are looked at.
    open.session().send_chat("Hello, I'm here to help.");
    open.frames(3);
    EXPECT_TRUE(items_of(open).empty());
    EXPECT_EQ(open.window->seen_chat, 1u);
    // Three customer lines in one frame: one suggestion, whose answer waits until the test lets it go.
    fake.hold_next();
    // Put into the state in one go, because lines sent through the host could arrive spread over
    // several frames. The last field, false, marks a line as not the supporter's own.
    open.session().state->with([](session::SessionState& s) {
        for (const char* text : {"hi", "my router", "is broken"}) s.chat.push_back(protocol::ChatLine{"10:00", "Dana", text, false});
    });
    open.frame();
    EXPECT_EQ(items_of(open).size(), 1u);
    // One own line and three from the customer: 1 + 3 = 4.
    EXPECT_EQ(open.window->seen_chat, 4u);
    // A line while it is pending is passed over for good. A frame must have looked at it before
    // the answer comes: one that finds it only afterwards rightly asks for it.
    customer_says(open, "hello?");
    ASSERT_TRUE(open.frames_until([&] { return open.window->seen_chat == 5u; }));
    // Shows that the fifth line was looked at while the first suggestion was still waiting, which
    // is the case meant here.
    EXPECT_TRUE(session_ui::any_pending(open.window->ai_items));
    fake.release();
    ASSERT_TRUE(all_answered(open));
    // A line that had merely been put off would be asked about in one of these frames.
    open.frames(3);
    EXPECT_EQ(items_of(open).size(), 1u);
    // A spoken turn asks once; spoken and written in one frame ask once too.
    open.session().voice->customer_spoke = true;
    open.frame();
    EXPECT_EQ(items_of(open).size(), 2u);
    // The answer has to be in before the next trigger, because a trigger during a pending item is
    // passed over.
    ASSERT_TRUE(all_answered(open));
    open.session().voice->customer_spoke = true;
    open.session().state->with([](session::SessionState& s) { s.chat.push_back(protocol::ChatLine{"10:01", "Dana", "and now?", false}); });
    open.frame();
    EXPECT_EQ(items_of(open).size(), 3u);
    // The frame takes the flag back. Left set, it would count as a new spoken turn in the next
    // frame.
    EXPECT_FALSE(open.session().voice->customer_spoke);
    ASSERT_TRUE(all_answered(open));
    // One for the three lines together, one for the spoken turn, one for the turn and line in the
    // same frame: 3.
    EXPECT_EQ(fake.requests().size(), 3u);
    for (const AiItem& item : items_of(open)) EXPECT_EQ(item.title, "Suggest what to do next");
}

// Both triggers are used up although nothing is asked, so no old line or turn is left waiting as
// if it were new.
TEST(AutoSuggest, OffInTheSettingsNothingIsAskedButLinesAreCounted) {
    testing_support::FakeAiService fake;
    ai::provider::AiConfig config = local_model(fake);
    config.auto_suggest = false;
    OpenWindow open({}, with_assistant(config));
    give_permission(open, true);
    customer_says(open, "hi");
    open.session().voice->customer_spoke = true;
    open.frames(2);
    EXPECT_TRUE(items_of(open).empty());
    EXPECT_EQ(open.window->seen_chat, 1u);
    EXPECT_FALSE(open.session().voice->customer_spoke);
}

}  // namespace

namespace {

// The note a solved session leaves: in knowledge.json of a data folder of the test's own.
class SolvedSessionNote : public ::testing::Test {
protected:
    SolvedSessionNote() : data_dir("VARNHOLT_DATA_DIR", folder.path().string()) {}

    // An empty allowed leaves the permission question unanswered, while false answers it with a
    // refusal; the test in the if is for the presence of an answer, not its value.
    std::unique_ptr<OpenWindow> window(ai::provider::AiConfig config, std::optional<bool> allowed) {
        auto open = std::make_unique<OpenWindow>(fake_host::Options{}, with_empty_store(std::move(config)));
        if (allowed) give_permission(*open, *allowed);
        return open;
    }
    // Hands out the fixture's own store, which starts empty, so the note is its first source and
    // can still be read after the window is gone.
    session_ui::OpenArgs with_empty_store(ai::provider::AiConfig config) {
        session_ui::OpenArgs args;
        args.ai_config = std::move(config);
        args.knowledge = knowledge;
        return args;
    }
    // Two lines from the customer and one of the supporter's own.
    static void conversation(OpenWindow& open) {
        open.session().state->with([](session::SessionState& s) {
            s.chat.push_back({"10:00", "Dana", "My router drops the Wi-Fi, password: hunter2", false});
            s.chat.push_back({"10:01", "You", "Hold its reset button for 10 s.", true});
            s.chat.push_back({"10:02", "Dana", "That fixed it!", false});
        });
    }
    std::filesystem::path store_file() const { return folder.path() / "knowledge.json"; }

    // Must stay above data_dir: members are built in the order they are declared, and data_dir
    // takes its value from this folder's path.
    testing_support::TempFolder folder;
    testing_support::ScopedEnv data_dir;
    testing_support::FakeAiService fake;
    ai::knowledge::KnowledgeHandle knowledge = std::make_shared<ai::knowledge::SharedKnowledge>();
};

TEST_F(SolvedSessionNote, TheServicesNoteIsStoredAsASessionSource) {
    ai::provider::AiConfig config = local_model(fake);
    config.auto_suggest = false;
    // Turned off on purpose: the password in the conversation must be hidden in the request even
    // so.
    config.redact = false;
    auto open = window(config, true);
    conversation(*open);
    // Saving the note must also end the listening, which is checked right after the call.
    open->session().voice->listening = true;
    // The blanks around the text and the empty line inside it must be gone from the stored note.
    fake.set_reply("  X200 router drops Wi-Fi\nProblem: the Wi-Fi drops.\n\nSolution: a reset.  ");
    testing_support::LogCapture log;
    open->window->save_solved_summary("Front desk");
    EXPECT_FALSE(open->session().voice->listening);
    // The window may go before the note is in.
    open.reset();
    // The worker writes this log line when the note is saved, so it serves as the signal that the
    // store and the file can be checked.
    ASSERT_TRUE(session_support::eventually(
        [&] { return log.has("INFO ", "AI: saved a summary of the session to the knowledge base"); }));

    // Redacted whatever the setting says.
    const nlohmann::json sent = nlohmann::json::parse(fake.last_request()->body);
    EXPECT_EQ(sent["messages"][1]["content"],
              "Customer (chat): My router drops the Wi-Fi, password: [hidden]\n"
              "Supporter (chat): Hold its reset button for 10 s.\n"
              "Customer (chat): That fixed it!\n");

    // Copied under the mutex because the store is shared with the worker; at(0) throws if nothing
    // was added.
    const ai::knowledge::Source source = [&] {
        std::lock_guard lock(knowledge->mutex);
        return knowledge->store.sources().at(0);
    }();
    // An ASSERT, since the cut below relies on this prefix. What remains must be five characters
    // with a colon in the middle, such as 10:02.
    ASSERT_TRUE(source.name.starts_with("Solved session · Front desk · ")) << source.name;
    const std::string clock = source.name.substr(std::string("Solved session · Front desk · ").size());
    ASSERT_EQ(clock.size(), 5u);
    EXPECT_EQ(clock[2], ':');
    // Name and time of adding differ from run to run, so they are taken from the stored source.
    // Doubled braces are fmt's way to write one, and the \n in the raw strings stays two
    // characters, as JSON writes a line break.
    EXPECT_EQ(testing_support::read_bytes(store_file()),
              fmt::format(R"({{"sources":[{{"id":1,"name":"{}","kind":"SESSION","added":{},"chunks":1,"chars":69}}],)"
                          R"("chunks":[{{"source":1,"text":"X200 router drops Wi-Fi\nProblem: the Wi-Fi drops.\nSolution: a reset."}}],)"
                          R"("next_id":1}})",
                          source.name, source.added));
}

// Each case has one reason why no note may be written, and the text in what names it when a check
// fails.
TEST_F(SolvedSessionNote, NothingHappensWhenOffRefusedOrNeverAllowed) {
    ai::provider::AiConfig off = local_model(fake);
    off.save_summaries = false;
    ai::provider::AiConfig not_ready = local_model(fake);
    not_ready.enabled = false;
    struct Case {
        const char* what;
        ai::provider::AiConfig config;
        std::optional<bool> allowed;
    };
    const Case cases[] = {
        {"save_summaries off", off, true},
        {"refused", local_model(fake), false},
        {"never answered", local_model(fake), std::nullopt},
        {"assistant not ready at opening", not_ready, true},
    };
    for (const Case& c : cases) {
        ai::provider::AiConfig config = c.config;
        // Keeps the customer's lines from making a request of their own, which would spoil the
        // check that the service was never asked.
        config.auto_suggest = false;
        auto open = window(config, c.allowed);
        conversation(*open);
        testing_support::LogCapture log;
        open->window->save_solved_summary("Front desk");
        open.reset();
        // There is no event to wait for when nothing should happen, so a worker started by mistake
        // gets a moment to show itself in the log.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(std::ranges::any_of(log.lines(), assistant_line)) << c.what << ": " << log.text();
    }
    // Checked once for the four cases together, as they share the service and the data folder.
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(store_file()));
}

TEST_F(SolvedSessionNote, AFailingServiceOrASkipStoresNothing) {
    ai::provider::AiConfig config = local_model(fake);
    config.auto_suggest = false;
    fake.push({503, "", "text/plain", {}, 0ms});
    // The blanks around SKIP belong to the case: the word must be recognised despite them and must
    // not be stored as a note.
    fake.push({200, testing_support::FakeAiService::reply_body(testing_support::AiRoute::ChatCompletions, " SKIP "),
               "application/json", {}, 0ms});
    testing_support::LogCapture log;
    // Neither round waits for its worker, so the two requests may overlap and either can take the
    // 503. That is why the wait below asks for both log lines, in whatever order they come.
    for (int i = 0; i < 2; ++i) {
        auto open = window(config, true);
        conversation(*open);
        open->window->save_solved_summary("Front desk");
    }
    ASSERT_TRUE(session_support::eventually([&] {
        return log.has("DEBUG", "AI: nothing to summarize for this session") &&
               std::ranges::any_of(log.lines(), [](const auto& l) {
                   return l.level == "WARN " && l.message.starts_with("AI: couldn't summarize the session: ");
               });
    }));
    EXPECT_TRUE(knowledge->store.sources().empty());
    EXPECT_FALSE(std::filesystem::exists(store_file()));
}

}  // namespace
