// The saved-computers cards over a real connections.json in a temporary folder: the card actions
// (star, rename, forget, remove), the search and the Home page's six, connecting from a card with
// a remembered password key (real protection under a temporary per-user key) and the texts.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/pages.h"
#include "messages/log.h"
#include "secret.h"
#include "temp_folder.h"
#include "ui_harness.h"

namespace {

using namespace std::chrono_literals;
using testing_support::UiHarness;

// The fixture's clock and the entries' last_used values are both built from this one moment, so
// the "last used" texts never depend on the day the tests run.
constexpr std::uint64_t now = 1'700'000'000;
constexpr int enter_key = 13;
constexpr int escape_key = 27;

// Filled by the connect service and read by the test, possibly on different threads, so list is
// touched only under mutex. It is held through a shared_ptr: the copy inside the service keeps it
// alive even if a late call outlasts the fixture's own pointer.
struct Requests {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<app::ConnectRequest> list;
};

class SavedComputers : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, so both environment variables already
    // point into the temporary folder when the App is constructed.
    SavedComputers()
        : data_env("VARNHOLT_DATA_DIR", data.path().string()),
          key_env("XDG_DATA_HOME", (data / "xdg").string()) {
        messages::mark_seen();
        app::apply_style();
        // This path and clock serve a test that never calls saved(), such as EmptyListTexts, where
        // no file exists. saved() replaces the whole book with one that has the same path and
        // clock.
        state.book.path = data / "connections.json";
        state.book.clock = [] { return now; };
        // The init-capture copies the shared_ptr instead of capturing this. The service records
        // the request and then always refuses, so a test can check what was asked for without a
        // host and without a session window opening.
        state.services.connect = [requests = requests](app::ConnectRequest request) -> app::ConnectResult {
            std::lock_guard lock(requests->mutex);
            requests->list.push_back(request);
            requests->arrived.notify_all();
            return std::unexpected(std::string("refused"));
        };
        // The real unprotect runs here, not a stub, so a card's key opens only if it was protected
        // under the per-user key that XDG_DATA_HOME leads to.
        state.services.unprotect = [](std::string_view stored) { return secret::unprotect(stored); };
    }

    // Writes connections.json and loads it into the App, as at start-up.
    void saved(const std::string& entries_json) {
        // entries_json is one or more entry() results joined by commas. Their order becomes the
        // order in the file, which the tests rely on when they index file()["entries"].
        testing_support::write_bytes(data / "connections.json", R"({"entries":[)" + entries_json + "]}");
        // Only the book is replaced. The form, the notice, the page and the search text survive,
        // so a test that calls this in a loop resets whatever else it depends on.
        state.book = app::Book::load(data / "connections.json", [] { return std::uint64_t{now}; });
    }
    // The file as it is now.
    nlohmann::json file() {
        // The file is read afresh on each call, so the checks see what has reached the disk and
        // not what the App holds in memory. An unreadable file gives a null value; broken JSON
        // makes parse throw.
        std::optional<std::string> text = testing_support::read_bytes(data / "connections.json");
        return text ? nlohmann::json::parse(*text) : nlohmann::json();
    }
    // Counts by asking for the "Remove" button number 0, 1, 2 and so on until none is found, as
    // every card has exactly one. It reads the widgets already drawn, so a frame must follow a
    // change before the count means anything.
    std::size_t cards() {
        std::size_t n = 0;
        while (ui.widgets().find("Remove", n)) ++n;
        return n;
    }
    std::optional<app::ConnectRequest> request() {
        // The predicate is tested before the first wait, so a request that arrived earlier is not
        // missed. After ten seconds without one the result is empty, and the test fails instead of
        // hanging.
        std::unique_lock lock(requests->mutex);
        if (!requests->arrived.wait_for(lock, 10s, [&] { return !requests->list.empty(); })) return std::nullopt;
        return requests->list.back();
    }

    // Must stay ahead of data_env and key_env, whose initialisers read its path. Being first, it
    // is also destroyed last, after the App that writes into the folder.
    testing_support::TempFolder data;
    testing_support::ScopedEnv data_env, key_env;
    UiHarness ui;
    app::App state;
    std::shared_ptr<Requests> requests = std::make_shared<Requests>();
    // Draws whichever page state.home.page names at that moment, so a test changes pages by
    // setting that field and drawing again.
    UiHarness::Draw draw = [this](gui::Frame& frame) { app::home_window(state, frame); };
};

// Builds the JSON of one saved computer. Going through dump() escapes the name properly, so names
// with quotes or accents stay valid when saved() pastes the text into the list.
std::string entry(const std::string& id, const std::string& name, bool favorite, std::uint64_t last_used,
                  const std::string& key = "") {
    nlohmann::json e = {{"id", id}, {"name", name}, {"favorite", favorite}, {"last_used", last_used}};
    // Without a key the field is left out, not written empty, which is the same shape
    // ForgetAndRemove expects after a password is forgotten.
    if (!key.empty()) e["saved_key"] = key;
    return e.dump();
}

TEST(SavedComputerTexts, LastUsed) {
    struct Case {
        std::uint64_t last_used, now;
        std::string text;
    };
    const std::uint64_t day = 86400;
    // The text goes by elapsed time, not by calendar day: 86,399 seconds is still today and 86,400
    // is yesterday. Days are counted up to 13 and whole weeks from 14 on, always rounded down. The
    // last row is 1,700,000,000 / 604,800 = 2810.8, so 2810 weeks. The future and zero-clock rows
    // matter because the values are unsigned: a bare now - last_used would wrap to a huge age.
    const Case cases[] = {
        {now, now, "last used today"},
        {now - day + 1, now, "last used today"},
        {now - day, now, "last used yesterday"},
        {now - 2 * day, now, "last used 2 days ago"},
        {now - 13 * day, now, "last used 13 days ago"},
        {now - 14 * day + 1, now, "last used 13 days ago"},
        {now - 14 * day, now, "last used 2 weeks ago"},
        {now - 21 * day - 1, now, "last used 3 weeks ago"},
        {now + 5 * day, now, "last used today"},  // in the future
        {now, 0, "last used today"},              // a clock before 1970 reads as 0
        {0, now, "last used 2810 weeks ago"},
    };
    for (const Case& c : cases) EXPECT_EQ(app::last_used_text(c.last_used, c.now), c.text) << c.last_used;
}

TEST(SavedComputerTexts, FilterNarrowsOnlyWithoutALimit) {
    // Already in display order, with the favourite first and then the most recently used. The
    // filter has to keep that order, as the expected lists below are compared element by element.
    std::vector<app::Entry> sorted = {
        {"111222333", "Front Desk", true, 1, std::nullopt},
        {"444555666", "", false, 9, std::nullopt},
        {"777888999", "Café Ünter", false, 5, std::nullopt},
    };
    struct Case {
        std::string query;  // already trimmed and lower-cased, as the view passes it
        std::optional<std::size_t> limit;
        std::vector<std::string> ids;
    };
    // With a limit the query has no effect and the list is just cut: a limit of 6 leaves all three
    // entries, a limit of 2 the first two. Without one, a computer stays if the query is found in
    // its name, its ID or its grouped label. An unnamed entry can therefore still be found by
    // number.
    const Case cases[] = {
        {"", std::nullopt, {"111222333", "444555666", "777888999"}},
        {"desk", std::nullopt, {"111222333"}},
        {"444555", std::nullopt, {"444555666"}},      // through the ID
        {"444 555", std::nullopt, {"444555666"}},     // through the grouped label
        {"555 666", std::nullopt, {"444555666"}},     // the ID without the query's blanks
        {"café ün", std::nullopt, {"777888999"}},     // lower-cased on both sides
        {"zzz", std::nullopt, {}},
        {"desk", 6, {"111222333", "444555666", "777888999"}},  // the Home page ignores the search
        {"", 2, {"111222333", "444555666"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> ids;
        for (const app::Entry& e : app::filter_computers(sorted, c.query, c.limit)) ids.push_back(e.id);
        EXPECT_EQ(ids, c.ids) << c.query;
    }
}

TEST_F(SavedComputers, StarMovesACardIntoTheFavouritesAndSavesIt) {
    // Both start without a star, so the more recently used 111111111 comes first on the page.
    saved(entry("111111111", "", false, now - 10) + "," + entry("222222222", "", false, now - 20));
    state.home.page = app::HomePage::SavedComputers;
    ui.frame(draw);
    ASSERT_EQ(cards(), 2u);
    // The older computer is the second card; starring it puts it first.
    const float first_x = ui.widgets().find("☆", 0)->min.x;
    // The last argument picks among widgets with the same label, counted from 0, so this is the
    // star of 222222222.
    ASSERT_TRUE(ui.click("☆", draw, 1));
    // Index 1 is still 222222222: the star changes the order on the page, not the order in the
    // file. The click alone saves it; no further frame is needed.
    EXPECT_TRUE(file()["entries"][1]["favorite"]);
    ui.frame(draw);
    ASSERT_NE(ui.widgets().find("★"), nullptr);
    // Two cards share one row, so standing at the x of the former first star shows that the
    // starred card has moved to the front.
    EXPECT_FLOAT_EQ(ui.widgets().find("★")->min.x, first_x);
    // No index is needed, since a single card has a filled star at this point.
    ASSERT_TRUE(ui.click("★", draw));
    EXPECT_FALSE(file()["entries"][1]["favorite"]);
    EXPECT_FALSE(file()["entries"][0]["favorite"]);
    ui.frame(draw);
    EXPECT_EQ(ui.widgets().find("★"), nullptr);
}

TEST_F(SavedComputers, RenameEndsWithEnterOrAClickElsewhereAndEscapeKeepsTheName) {
    enum class End { Enter, Click, Escape };
    struct Case {
        std::string before;
        std::string typed;
        End end;
        std::string name;
        bool favorite;
    };
    // A rename that ends with a real name also stars the computer: the first row goes from no name
    // and no star to "Reception" with a star, trimmed of its blanks. Blanks alone clear the name
    // and don't touch the star.
    const Case cases[] = {
        {"", "  Reception ", End::Enter, "Reception", true},
        {"", "Back office", End::Click, "Back office", true},
        {"", "   ", End::Enter, "", false},  // blanks only: the ID shows again, the star is left as it was
        {"Front desk", "Back office", End::Escape, "Front desk", false},  // dropped: neither the name nor the star change
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh file with one unstarred computer, so the star checked at
        // the end comes from this rename.
        saved(entry("123456789", c.before, false, now));
        state.home.page = app::HomePage::SavedComputers;
        ui.frame(draw);
        ASSERT_TRUE(ui.click("Rename", draw)) << c.typed;
        ASSERT_TRUE(state.saved_computers.renaming.has_value());
        // The field asks for the keyboard as it appears and has it from the frame after.
        ui.frame(draw);
        ui.frame(draw);
        ui.type(c.typed, draw);
        // The text is held exactly as typed, blanks included; trimming happens when the rename
        // ends. Had the old name not been selected, the typed text would have been added to it and
        // this would differ.
        EXPECT_EQ(state.saved_computers.renaming->second, c.typed);  // the field took the keyboard with its text selected
        if (c.end == End::Enter) {
            ui.press_key(enter_key, draw);
        } else if (c.end == End::Escape) {
            ui.press_key(escape_key, draw);
        } else {
            ASSERT_TRUE(ui.click("Settings", draw));  // a click on a navigation row takes the keyboard away
            // The click has also switched to the Settings page. Going back puts the card on screen
            // again, so the check for a leftover rename field looks at the right page.
            state.home.page = app::HomePage::SavedComputers;
        }
        // One more frame lets the page show its state after the rename has ended, before the
        // checks below look for the field.
        ui.frame(draw);
        EXPECT_FALSE(state.saved_computers.renaming.has_value()) << c.typed;
        EXPECT_EQ(file()["entries"][0]["name"], c.name) << c.typed;
        EXPECT_EQ(file()["entries"][0]["favorite"], c.favorite) << c.typed;
        // Lower-case "rename" is the text field's label, while "Rename" is the button, so this
        // says the field is gone and not the button.
        EXPECT_EQ(ui.widgets().find("rename"), nullptr);
    }
}

TEST_F(SavedComputers, RenamingAnotherCardEndsTheFirstRename) {
    // Both are starred and equally recent, so ending the first rename changes neither the star nor
    // the time, and the name alone could reorder the cards.
    saved(entry("111111111", "One", true, now) + "," + entry("222222222", "Two", true, now));
    state.home.page = app::HomePage::SavedComputers;
    ui.frame(draw);
    ASSERT_TRUE(ui.click("Rename", draw, 0));
    // The pair holds the computer's ID and the text being edited, which starts as the current
    // name.
    EXPECT_EQ(state.saved_computers.renaming, (std::pair<std::string, std::string>("111111111", "One")));
    ui.frame(draw);
    ui.frame(draw);
    ui.type("Ace", draw);  // the field took the keyboard with its text selected
    EXPECT_EQ(state.saved_computers.renaming->second, "Ace");
    // The press on the other card's button takes the keyboard from the field, which ends that
    // rename; the click then starts the other one.
    ASSERT_TRUE(ui.click("Rename", draw, 1));
    ASSERT_TRUE(state.saved_computers.renaming.has_value());
    // There is one rename slot for all the cards. Ending the first rename must save "Ace" and
    // empty the slot before the second click fills it, or one of the two would be lost.
    EXPECT_EQ(state.saved_computers.renaming->first, "222222222");
    EXPECT_EQ(state.saved_computers.renaming->second, "Two");
    EXPECT_EQ(file()["entries"][0]["name"], "Ace");  // still sorted before "Two"
    ui.frame(draw);
    ui.frame(draw);
    // Two frames later the second rename is still open, so the end of the first one hasn't closed
    // it as well.
    EXPECT_NE(ui.widgets().find("rename"), nullptr);
    EXPECT_EQ(state.saved_computers.renaming->first, "222222222");
}

TEST_F(SavedComputers, ForgetAndRemove) {
    // The key's content is never opened in this test; its mere presence gives the first card its
    // "Forget password" button.
    saved(entry("111111111", "One", true, now, "dpapi:00") + "," + entry("222222222", "Two", true, now));
    state.home.page = app::HomePage::SavedComputers;
    ui.frame(draw);
    ASSERT_NE(ui.widgets().find("Forget password"), nullptr);
    EXPECT_EQ(ui.widgets().find("Forget password", 1), nullptr);  // only the card with a key
    ASSERT_TRUE(ui.click("Forget password", draw));
    // The field is erased from the entry, not set to an empty string.
    EXPECT_FALSE(file()["entries"][0].contains("saved_key"));
    EXPECT_EQ(state.home.notice, "Password forgotten for that computer.");
    EXPECT_FALSE(state.home.notice_is_error);
    ui.frame(draw);
    EXPECT_EQ(ui.widgets().find("Forget password"), nullptr);
    ASSERT_TRUE(ui.click("Remove", draw, 0));
    // One click is enough: the entry leaves the file straight away, with no question in between.
    ASSERT_EQ(file()["entries"].size(), 1u);
    EXPECT_EQ(file()["entries"][0]["id"], "222222222");
    ui.frame(draw);
    EXPECT_EQ(cards(), 1u);
}

TEST_F(SavedComputers, SearchAndTheHomeLimit) {
    std::string list;
    for (int i = 1; i <= 7; ++i) {
        if (i > 1) list += ",";
        // Gives the IDs 111111111 to 777777777, each last used a second before the one ahead of
        // it, so the cards appear in number order. The digit arithmetic holds for i up to 9.
        list += entry(std::string(9, static_cast<char>('0' + i)), i == 3 ? "Front Desk" : "", false, now - i);
    }
    saved(list);
    struct Case {
        app::HomePage page;
        std::string search;
        std::size_t shown;
    };
    // The page trims and lower-cases the search, so "  FRONT " finds "Front Desk", and "555 555"
    // finds 555555555 through its digits. The Home page shows six of the seven whatever the search
    // says, even one that matches nothing.
    const Case cases[] = {
        {app::HomePage::SavedComputers, "", 7},
        {app::HomePage::SavedComputers, "  FRONT ", 1},
        {app::HomePage::SavedComputers, "555 555", 1},
        {app::HomePage::SavedComputers, "nothing", 0},
        {app::HomePage::Home, "", 6},
        {app::HomePage::Home, "nothing", 6},
    };
    for (const Case& c : cases) {
        state.home.page = c.page;
        // The search is set directly in the state and stays there until changed, which is why it
        // is cleared before the layout check.
        state.saved_computers.search_text = c.search;
        ui.frame(draw);
        EXPECT_EQ(cards(), c.shown) << c.search;
    }
    // Seven cards: two rows of three and one card alone in the left column.
    state.home.page = app::HomePage::SavedComputers;
    state.saved_computers.search_text.clear();
    ui.frame(draw);
    // These point into the recorded widgets, so no frame is drawn while they are in use.
    const gui::WidgetRecord* first = ui.widgets().find("Remove", 0);
    const gui::WidgetRecord* fourth = ui.widgets().find("Remove", 3);
    const gui::WidgetRecord* seventh = ui.widgets().find("Remove", 6);
    ASSERT_TRUE(first && fourth && seventh);
    EXPECT_FLOAT_EQ(fourth->min.x, first->min.x);
    EXPECT_FLOAT_EQ(seventh->min.x, first->min.x);
    EXPECT_GT(fourth->min.y, first->min.y);
    EXPECT_GT(seventh->min.y, fourth->min.y);
    // The second card lies to the right of the first. Without this, a single column would pass the
    // checks above as well.
    EXPECT_GT(ui.widgets().find("Remove", 1)->min.x, first->min.x);
}

TEST_F(SavedComputers, RememberedKeyConnectsAtOnce) {
    // What is remembered is a key made from the computer's ID and the password, not the password
    // itself. protect() then wraps it for storage, and the request must carry it unwrapped again.
    const std::string key = secret::password_key("123456789", "hunter22");
    std::optional<std::string> stored = secret::protect(key);
    ASSERT_TRUE(stored.has_value());
    saved(entry("123456789", "Office", true, now, *stored));
    state.home.page = app::HomePage::SavedComputers;
    // Leftovers from earlier use of the form. Connecting from a card has to clear both, or a typed
    // code or another password to remember would go along with this connect.
    state.form.code_text = "typed";
    state.form.remember_password = "other";
    ui.frame(draw);
    ASSERT_TRUE(ui.click("Connect now", draw));
    ASSERT_TRUE(state.form.pending_connect.has_value());
    EXPECT_EQ(state.form.pending_connect->id, "123456789");
    EXPECT_EQ(state.form.remote_id_text, "123 456 789");
    EXPECT_EQ(state.form.code_text, "");
    EXPECT_FALSE(state.form.remember_password.has_value());  // the stored key is never rewritten
    // Starting a connect from a card doesn't leave the page; the second click below, which only
    // fills in the form, does.
    EXPECT_EQ(state.home.page, app::HomePage::SavedComputers);
    std::optional<app::ConnectRequest> sent = request();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->host_id, "123456789");
    // Equal to the key from before protect(), so the stored value was really opened on the way.
    EXPECT_EQ(sent->secret, key);
    EXPECT_TRUE(sent->with_password);

    // While that connect runs, a card only fills in the form.
    ui.frame(draw);
    ASSERT_TRUE(ui.click("Connect now", draw));
    EXPECT_EQ(state.home.notice, "Now enter the code shown on that computer (or its password) and click Connect.");
    EXPECT_FALSE(state.home.notice_is_error);
    EXPECT_EQ(state.home.page, app::HomePage::Home);
    // The list belongs to the service as well, so it is locked even for this last look. Still one
    // request means the second click started no connect.
    std::lock_guard lock(requests->mutex);
    EXPECT_EQ(requests->list.size(), 1u);
}

TEST_F(SavedComputers, AKeyThatNoLongerOpensAsksForThePassword) {
    // Protected under another user's key.
    std::optional<std::string> foreign = secret::protect("key", data / "other-user.key");
    ASSERT_TRUE(foreign.has_value());
    // Three ways to be unreadable: protected under another key, a known prefix with a bad body,
    // and no prefix at all. All must end in the same message.
    for (const std::string& stored : {*foreign, std::string("dpapi:zz"), std::string("plain")}) {
        saved(entry("123456789", "Office", true, now, stored));
        state.home.page = app::HomePage::SavedComputers;
        ui.frame(draw);
        ASSERT_TRUE(ui.click("Connect now", draw)) << stored;
        EXPECT_EQ(state.home.notice, "The remembered password can't be read on this Windows account. Enter it again.");
        EXPECT_TRUE(state.home.notice_is_error);
        EXPECT_EQ(state.home.page, app::HomePage::Home);
        EXPECT_EQ(state.form.remote_id_text, "123 456 789");
        // Nothing is sent: a connect without a readable key would only be refused by the host.
        EXPECT_FALSE(state.form.pending_connect.has_value());
        EXPECT_EQ(file()["entries"][0]["saved_key"], stored);  // kept until forgotten
        ui.frame(draw);
        EXPECT_NE(ui.widgets().find("Connect now"), nullptr);  // the Home page shows the card too
    }
}

TEST_F(SavedComputers, EnterCodeFillsTheForm) {
    saved(entry("123456789", "", false, now));
    state.home.page = app::HomePage::SavedComputers;
    // A leftover code has to go, as it belonged to an earlier attempt and not to this computer.
    state.form.code_text = "old";
    ui.frame(draw);
    ASSERT_TRUE(ui.click("Enter code…", draw));
    EXPECT_EQ(state.form.remote_id_text, "123 456 789");
    EXPECT_EQ(state.form.code_text, "");
    EXPECT_EQ(state.home.page, app::HomePage::Home);
    EXPECT_EQ(state.home.notice, "Now enter the code shown on that computer (or its password) and click Connect.");
    EXPECT_FALSE(state.form.pending_connect.has_value());
}

// The code is what to type next: its field has the keyboard on the Home page.
TEST_F(SavedComputers, EnterCodePutsTheKeyboardInTheCodeField) {
    // The second round starts on the Home page itself, where the click changes no page and the
    // field must still get the keyboard.
    for (app::HomePage from : {app::HomePage::SavedComputers, app::HomePage::Home}) {
        saved(entry("123456789", "", false, now));
        state.home.page = from;
        state.form.code_text.clear();
        ui.frame(draw);
        ASSERT_TRUE(ui.click("Enter code…", draw));
        // No field is clicked first, so the digits land in the code field only if the App moved
        // the keyboard there.
        ui.type("123456", draw);
        EXPECT_EQ(state.form.code_text, "123456");
        EXPECT_EQ(state.form.remote_id_text, "123 456 789");
        // Takes the keyboard away from the code field, so the next round can't pass on focus left
        // over from this one.
        ImGui::ClearActiveID();
    }
}

TEST_F(SavedComputers, EmptyListTexts) {
    const std::string no_match = "No saved computer matches your search.";
    const std::string empty = "Computers you connect to will appear here.";
    struct Case {
        app::HomePage page;
        std::string search;
        std::string shown;
    };
    // A search of blanks counts as no search and gives the text for an empty list.
    const Case cases[] = {
        {app::HomePage::Home, "", empty},
        {app::HomePage::Home, "x", no_match},  // the text follows the search text on both pages
        {app::HomePage::SavedComputers, " ", empty},
        {app::HomePage::SavedComputers, "abc", no_match},
    };
    for (const Case& c : cases) {
        state.home.page = c.page;
        state.saved_computers.search_text = c.search;
        ui.frame(draw);
        EXPECT_EQ(cards(), 0u);
        EXPECT_NE(ui.widgets().find_text(c.shown), nullptr) << c.search;
    }
}

TEST_F(SavedComputers, CardStatusLines) {
    // The first card has a key and is exactly three days old, the second has neither a key nor any
    // age, so both forms of the status line are on screen. Neither has a name, so the grouped ID
    // stands in its place.
    saved(entry("111111111", "", false, now - 3 * 86400, "dpapi:00") + "," + entry("222222222", "", false, now));
    ui.frame(draw);
    EXPECT_NE(ui.widgets().find_text("🔒 Password saved · last used 3 days ago"), nullptr);
    EXPECT_NE(ui.widgets().find_text("Needs the one-time code · last used today"), nullptr);
    EXPECT_NE(ui.widgets().find_text("111 111 111"), nullptr);
}

}  // namespace
