// The KNOWLEDGE BASE section in the headless harness over a temporary data folder: the list with
// its session count, Remove, "Add files…" through a picker the test answers, "Add link" against a
// local HTTP server, the buttons while an import runs, and a worker that can't be started.
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <imgui.h>

#include "ai/knowledge_print.h"
#include "app/app.h"
#include "app/pages.h"
#include "http_server.h"
#include "messages/log.h"
#include "temp_folder.h"
#include "ui_harness.h"

namespace {

using ai::knowledge::Chunk;
using ai::knowledge::Knowledge;
using testing_support::UiHarness;
using namespace std::chrono_literals;

const std::filesystem::path fixtures = std::filesystem::path(VARNHOLT_SOURCE_DIR) / "viewer/tests/ai/fixtures";
const std::string no_documents = "No documents yet. The assistant still helps, using general knowledge.";

// Member order matters here: data comes before data_env, which takes its path, and both come
// before state, so the app is built with the variable already set. Destruction runs the other way
// round, so the folder and the variable outlast the app state.
class KnowledgeSection : public ::testing::Test {
protected:
    KnowledgeSection() : data_env("VARNHOLT_DATA_DIR", data.path().string()) {
        messages::mark_seen();
        app::apply_style();
        state.home.page = app::HomePage::Settings;
        state.config.device_id = "123456789";
        // Imports run on real worker threads unless a test puts its own function here, as the last
        // one does.
        state.services.start_worker = app::spawn_worker;
        state.context = ui.context;
        state.ai.enabled = true;
    }
    // The wait sits in the destructor's body because the members are destroyed after it: a worker
    // still running then finds the state, the variable and the folder in place. A timeout is
    // recorded as a failure of the test.
    ~KnowledgeSection() override {
        // No worker may outlive the test's folders.
        EXPECT_TRUE(until_idle());
    }

    // Replaces the store in memory under the mutex that workers share; it writes no file.
    void set_store(Knowledge store) {
        std::lock_guard lock(state.knowledge->mutex);
        state.knowledge->store = std::move(store);
    }
    // Returns a copy made while the lock is held, so a test can inspect it while a worker goes on.
    // Calling this with the mutex already held would deadlock.
    Knowledge store() {
        std::lock_guard lock(state.knowledge->mutex);
        return state.knowledge->store;
    }
    bool says(std::string_view text) { return ui.widgets().find_text(text) != nullptr; }
    // A widget that wasn't drawn counts as not enabled, so a false result alone doesn't prove that
    // the button is there.
    bool enabled(std::string_view label) {
        const gui::WidgetRecord* widget = ui.widgets().find(label);
        return widget && widget->enabled;
    }
    // Draws frames until no import runs (at most ten seconds); then one more.
    bool until_idle() {
        // 1000 rounds of 10 ms give the ten seconds. The flag is read before each sleep, so an
        // idle page costs no wait.
        for (int i = 0; i < 1000 && state.knowledge_page.busy->load(); ++i) std::this_thread::sleep_for(10ms);
        ui.frame(draw);
        // Reads the flag again, so that running out of rounds gives false.
        return !state.knowledge_page.busy->load();
    }
    std::optional<std::string> saved() { return testing_support::read_bytes(data / "knowledge.json"); }

    testing_support::TempFolder data;
    testing_support::ScopedEnv data_env;
    UiHarness ui{ImVec2(1120, 2400)};  // the whole column in view
    app::App state;
    UiHarness::Draw draw = [this](gui::Frame& frame) { app::home_window(state, frame); };
};

TEST_F(KnowledgeSection, AnEmptyBaseSaysSoAndOffersTheImports) {
    ui.frame(draw);
    EXPECT_TRUE(says("Add manuals, FAQs and help pages. They're searched on this PC; only the few passages that match a "
                     "question are sent to the AI."));
    EXPECT_TRUE(says(no_documents));
    // With no sessions the count line is left out, not shown with a zero.
    EXPECT_FALSE(says("0 solved sessions learned automatically"));
    EXPECT_TRUE(enabled("Add files…"));
    EXPECT_FALSE(enabled("Add link"));
    EXPECT_EQ(ui.widgets().find("knowledge-spinner"), nullptr);
    // An address of blanks only leaves "Add link" disabled; any other text enables it.
    for (const auto& [text, usable] : {std::pair("   ", false), std::pair(" \t", false), std::pair(" x ", true)}) {
        state.knowledge_page.link_text = text;
        ui.frame(draw);
        EXPECT_EQ(enabled("Add link"), usable) << '"' << text << '"';
    }
}

TEST_F(KnowledgeSection, TheListShowsEverySourceAndCountsTheSessionNotes) {
    struct Case {
        int sessions;
        std::string line;  // empty: none
    };
    const Case cases[] = {{0, ""},
                          {1, "1 solved session learned automatically"},
                          {2, "2 solved sessions learned automatically"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sessions);
        // The 12 is the passage count the list shows. It comes from the source's own entry: the
        // store below is built without any passages.
        std::vector<ai::knowledge::Source> sources = {{1, "manual.pdf", "PDF", 0, 12, 9000}};
        // Session ids start at 2 because manual.pdf has 1; the 9 passed to the store lies above
        // all of them.
        for (int i = 0; i < c.sessions; ++i)
            sources.push_back({static_cast<std::uint32_t>(2 + i), fmt::format("Fixed {}", i), "SESSION", 0, 1, 20});
        set_store(Knowledge(sources, {}, 9));
        ui.frame(draw);
        EXPECT_FALSE(says(no_documents));
        EXPECT_TRUE(says("manual.pdf"));
        EXPECT_TRUE(says("PDF · 12 passages"));
        for (int i = 0; i < c.sessions; ++i) EXPECT_TRUE(says(fmt::format("Fixed {}", i)));
        // Checks the other cases' lines too: with 2 sessions the plural line must show and the
        // singular one must not; with 0 both must be absent.
        for (const Case& other : cases) {
            if (!other.line.empty()) {
                EXPECT_EQ(says(other.line), other.line == c.line) << other.line;
            }
        }
        // The index counts from 0 and there are c.sessions + 1 sources. With 2 sessions, Remove
        // buttons 0, 1 and 2 exist and 3 doesn't.
        EXPECT_NE(ui.widgets().find("Remove", static_cast<std::size_t>(c.sessions)), nullptr);
        EXPECT_EQ(ui.widgets().find("Remove", static_cast<std::size_t>(c.sessions) + 1), nullptr);
    }
}

TEST_F(KnowledgeSection, RemoveDeletesTheSourceAndItsPassagesAndSaves) {
    set_store(Knowledge({{1, "a.txt", "TXT", 0, 1, 1}, {2, "b.txt", "TXT", 0, 2, 2}, {3, "c.txt", "TXT", 0, 1, 1}},
                        {{1, "a"}, {2, "b1"}, {2, "b2"}, {3, "c"}}, 3));
    ui.frame(draw);
    ASSERT_TRUE(ui.click("Remove", draw, 1));  // b.txt's
    // The remaining sources keep their ids 1 and 3, and the last number stays 3: removing doesn't
    // renumber.
    const Knowledge expected({{1, "a.txt", "TXT", 0, 1, 1}, {3, "c.txt", "TXT", 0, 1, 1}}, {{1, "a"}, {3, "c"}}, 3);
    // No wait is needed before these checks, since Remove changes the store and the file within
    // the click.
    EXPECT_EQ(store(), expected);
    EXPECT_EQ(saved(), expected.to_json().value());
    ui.frame(draw);
    EXPECT_FALSE(says("b.txt"));
}

TEST_F(KnowledgeSection, AddFilesBusyWhilePickingAndReadingThenTheNewSourceShows) {
    set_store(Knowledge({{1, "kept.txt", "TXT", 0, 1, 4}}, {{1, "kept"}}, 1));
    std::promise<std::optional<std::vector<std::filesystem::path>>> answer;
    // The picker runs on the worker's thread and blocks in get() until the test sets the answer,
    // which keeps the import busy for as long as the checks need.
    std::shared_future<std::optional<std::vector<std::filesystem::path>>> answered = answer.get_future().share();
    std::atomic<int> opened{0};
    state.services.pick_files = [&](const platform::desktop::PickerRequest& request) {
        EXPECT_EQ(request.title, "Add documents to the knowledge base");
        ++opened;
        return answered.get();
    };
    ui.frame(draw);
    ASSERT_TRUE(ui.click("Add files…", draw));
    // While the picker is open both imports are off, the spinner turns, and Remove still works.
    state.knowledge_page.link_text = "https://help.example.com/";
    ui.frame(draw);
    EXPECT_FALSE(enabled("Add files…"));
    // The address set above would enable this button, so it is the running import that turns it
    // off.
    EXPECT_FALSE(enabled("Add link"));
    EXPECT_NE(ui.widgets().find("knowledge-spinner"), nullptr);
    EXPECT_FALSE(ui.click("Add files…", draw));
    ASSERT_TRUE(ui.click("Remove", draw));
    // Remove gets the store's mutex while the picker is open, so the worker can't be holding it as
    // it waits.
    EXPECT_TRUE(store().sources().empty());

    answer.set_value(std::vector<std::filesystem::path>{fixtures / "manual.pdf"});
    ASSERT_TRUE(until_idle());
    // Still one: the click on the disabled button opened no second picker.
    EXPECT_EQ(opened.load(), 1);
    EXPECT_TRUE(says("Added manual.pdf (1 passages)"));
    EXPECT_TRUE(says("manual.pdf"));
    EXPECT_TRUE(says("PDF · 1 passages"));
    EXPECT_TRUE(enabled("Add files…"));
    EXPECT_TRUE(enabled("Add link"));
    EXPECT_EQ(ui.widgets().find("knowledge-spinner"), nullptr);
    ASSERT_EQ(store().sources().size(), 1u);
    // The id is 2 although the store was empty by then: the removed source's id 1 isn't given out
    // again.
    EXPECT_EQ(store().sources()[0].id, 2u);
    EXPECT_EQ(saved(), store().to_json().value());
}

TEST_F(KnowledgeSection, AddLinkEmptiesTheFieldAtOnceAndShowsTheResultWhenTheWorkerEnds) {
    testing_support::LocalHttpServer server;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Holding the answer keeps the worker busy until release is set, so the checks in between
    // can't race with a quick import. The future is captured by value because the handler must be
    // copyable.
    server.server().Get("/help", [released](const httplib::Request&, httplib::Response& res) {
        released.wait();
        res.set_content("<p>Hold the power button for ten seconds.</p>", "text/html");
    });
    server.server().Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.start();

    ui.frame(draw);
    ASSERT_TRUE(ui.click("knowledge-link", draw));
    // The blanks around the address are dropped: the status further down names the bare URL.
    ui.type("  " + server.url("/help") + " ", draw);
    ASSERT_TRUE(ui.click("Add link", draw));
    EXPECT_EQ(state.knowledge_page.link_text, "");
    EXPECT_TRUE(state.knowledge_page.busy->load());
    ui.frame(draw);
    EXPECT_FALSE(enabled("Add files…"));
    EXPECT_NE(ui.widgets().find("knowledge-spinner"), nullptr);
    release.set_value();
    ASSERT_TRUE(until_idle());
    EXPECT_TRUE(says(fmt::format("Added {} (1 passages)", server.url("/help"))));
    EXPECT_TRUE(says("WEB · 1 passages"));
    EXPECT_EQ(store().chunks(), (std::vector<Chunk>{{1, "Hold the power button for ten seconds."}}));
    EXPECT_EQ(saved(), store().to_json().value());

    // A failure shows its text and leaves the store as it was.
    state.knowledge_page.link_text = server.url("/gone");
    ui.frame(draw);
    ASSERT_TRUE(ui.click("Add link", draw));
    ASSERT_TRUE(until_idle());
    EXPECT_TRUE(says(fmt::format("Couldn't open {}: the server answered with status 404", server.url("/gone"))));
    // Still the one source from /help.
    EXPECT_EQ(store().sources().size(), 1u);
}

// The address field is a form of one field: Enter in it does what "Add link" does, and only when
// the button could be clicked.
TEST_F(KnowledgeSection, EnterInTheAddressFieldAddsTheLink) {
    testing_support::LocalHttpServer server;
    server.server().Get("/faq", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<p>Restart the router.</p>", "text/html");
    });
    server.start();

    ui.frame(draw);
    // Blanks only: Enter adds nothing.
    ASSERT_TRUE(ui.click("knowledge-link", draw));
    ui.type("   ", draw);
    ui.press_key(13, draw);
    // A refused Enter keeps the text, unlike an accepted one, which empties the field.
    EXPECT_EQ(state.knowledge_page.link_text, "   ");
    EXPECT_FALSE(state.knowledge_page.busy->load());
    EXPECT_TRUE(store().sources().empty());

    // Clears the blanks that the refused Enter left, so the field holds just the address typed
    // next.
    state.knowledge_page.link_text.clear();
    ASSERT_TRUE(ui.click("knowledge-link", draw));
    ui.type(server.url("/faq"), draw);
    ui.press_key(13, draw);
    // The busy flag isn't checked here: this server answers at once, so the worker may already be
    // done.
    EXPECT_EQ(state.knowledge_page.link_text, "");
    ASSERT_TRUE(until_idle());
    EXPECT_TRUE(says(fmt::format("Added {} (1 passages)", server.url("/faq"))));
    EXPECT_EQ(store().chunks(), (std::vector<Chunk>{{1, "Restart the router."}}));
}

TEST_F(KnowledgeSection, AnImportWhoseWorkerCantStartSaysSoAndLeavesTheButtonsUsable) {
    // Refuses the work without running it, as when no thread can be started.
    state.services.start_worker = [](std::function<void()>) { return false; };
    state.services.pick_files = [](const platform::desktop::PickerRequest&) {
        ADD_FAILURE() << "no picker without a worker";
        return std::optional<std::vector<std::filesystem::path>>();
    };
    for (const char* button : {"Add files…", "Add link"}) {
        SCOPED_TRACE(button);
        // Set anew in each round, since "Add link" can't be clicked without an address.
        state.knowledge_page.link_text = "https://help.example.com/";
        // An older status must give way to the error text.
        state.knowledge_page.status.put("earlier text");
        ui.frame(draw);
        ASSERT_TRUE(ui.click(button, draw));
        ui.frame(draw);
        // The flag has to be cleared on this path too: no worker exists to do it, and both buttons
        // would stay disabled.
        EXPECT_FALSE(state.knowledge_page.busy->load());
        EXPECT_TRUE(says("Couldn't start the import. Try again."));
        EXPECT_TRUE(enabled("Add files…"));
    }
}

}  // namespace
