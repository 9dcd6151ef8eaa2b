// Every home page and the player laid out at the window's smallest size, two small ones, its default
// and a large one, in each state that changes what they show (empty and full lists, long names and
// large counts, every settings section), scrolled from top to bottom: the rectangles the frame's
// drawing recorded must show no two things overlapping and nothing leaving its card or its window.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ai/knowledge.h"
#include "app/app.h"
#include "app/pages.h"
#include "applog.h"
#include "gui/many_scripts.h"
#include "layout_check.h"
#include "messages/log.h"
#include "player/player.h"
#include "recording_file.h"
#include "temp_folder.h"
#include "ui_harness.h"

namespace {

using testing_support::UiHarness;

// Each size gets its own harness in the tests that walk this table. The first is also the one that
// makes pages overflow in the scrolling test.
const ImVec2 sizes[] = {{640, 480}, {800, 500}, {1120, 720}, {1920, 1080}};

// The two kinds of long text fail differently: this one has spaces where it can wrap, while the
// next has none, so only cutting it or breaking inside the word keeps it within its card.
const std::string long_name = "Reception desk upstairs next to the main entrance of the warehouse building";
const std::string unbroken = "Aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// The seven entries mix long, short, empty, unbreakable and non-Latin names. IDs run from
// 123456780 to 123456786 in the order of the names, so 123456781 is "Alpha", which the renaming
// state relies on.
std::vector<app::Entry> many_computers() {
    std::vector<app::Entry> entries;
    const std::string names[] = {long_name, "Alpha", "", unbroken, "Büro · 会議室 · 회의실", "Warehouse", "Spare"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        app::Entry entry;
        entry.id = fmt::format("{}", 123456780 + i);
        entry.name = names[i];
        // Even positions are favorites and every third one has a saved key, so the cards cover the
        // combinations: entry 0 has both, 1 neither, 2 only the star, 3 only the key.
        entry.favorite = i % 2 == 0;
        // Steps back 20 days per entry, so the last one is 120 days older than the first and the
        // ages shown differ in length.
        entry.last_used = 1'700'000'000 - i * 86400 * 20;
        if (i % 3 == 0) entry.saved_key = "dpapi:00";
        entries.push_back(entry);
    }
    return entries;
}

// Builds the summaries by hand. The size of nearly a terabyte and the duration of 6,000,000 ms,
// which is 100 minutes, make the details line long.
std::vector<recording::RecordingSummary> recordings() {
    std::vector<recording::RecordingSummary> list;
    for (const std::string& computer : {long_name, std::string("Alpha"), unbroken}) {
        recording::RecordingSummary summary;
        summary.path = "/nowhere/" + computer + ".vhrec";
        summary.computer = computer;
        summary.host_id = "123456789";
        summary.started = 1'709'647'650;
        summary.size = 987'654'321'000;
        summary.duration_ms = 6'000'000;
        list.push_back(summary);
    }
    return list;
}

// A named way to fill a new App. HomeScene calls set_up once, before the first frame, so an entry
// sets only what differs from a default App.
struct HomeState {
    const char* name;
    std::function<void(app::App&)> set_up;
};

// Fills the assistant's settings and its knowledge base with texts too long for their fields. The
// caller picks the page; this changes only the data shown on it.
void with_assistant(app::App& app, ai::provider::Provider provider) {
    app.ai.enabled = true;
    app.ai.provider = provider;
    app.ai.language = "Deutsch (Schweiz), bitte immer in ganzen Sätzen und sehr ausführlich antworten";
    // Puts a failed test result in place without any request being made. Its text holds both a
    // wrappable and an unbreakable part.
    app.ai_page.test_result.put(std::unexpected(std::string("HTTP 401: " + long_name + " " + unbroken)));
    // Held to the end of the function, so the three sources are added under the one lock that goes
    // with the store.
    std::lock_guard lock(app.knowledge->mutex);
    app.knowledge->store.add_source(unbroken + ".pdf", "PDF", {"One passage."}, 12, 1);
    app.knowledge->store.add_source("https://help.example.com/" + long_name, "WEB", {"One passage."}, 12, 2);
    app.knowledge->store.add_source("Solved: " + long_name, "SESSION", {"One passage."}, 12, 3);
}

// Two tests walk this table at each size, so a state added here is checked both for its layout and
// for the tooltips of its cut names. The name becomes part of the failure messages and of the
// printed table.
const HomeState home_states[] = {
    {"home, empty", [](app::App&) {}},
    {"home, long names, notice",
     [](app::App& app) {
         app.book.entries = many_computers();
         // The notice wraps as a sentence and ends in a word that has no place to break, so both
         // cases are tried in one banner.
         app.home.notice = "The remembered password can't be read on this Windows account. Enter it again. " + unbroken;
         app.home.notice_is_error = true;
     }},
    {"saved computers", [](app::App& app) {
         app.book.entries = many_computers();
         app.home.page = app::HomePage::SavedComputers;
     }},
    {"saved computers, renaming", [](app::App& app) {
         app.book.entries = many_computers();
         app.home.page = app::HomePage::SavedComputers;
         // Pairs the ID of the card being renamed with the text in its edit field. The card is
         // that of "Alpha", so the long text comes from the edit alone.
         app.saved_computers.renaming = std::pair(std::string("123456781"), long_name);
     }},
    {"recordings, none", [](app::App& app) {
         app.home.page = app::HomePage::Recordings;
         app.recordings_page.recordings = std::vector<recording::RecordingSummary>{};
     }},
    {"recordings", [](app::App& app) {
         app.home.page = app::HomePage::Recordings;
         app.recordings_page.recordings = recordings();
     }},
    {"messages", [](app::App& app) {
         for (int i = 0; i < 40; ++i) applog::log_warn(fmt::format("line {}: {}", i, i % 5 == 0 ? unbroken : long_name));
         app.home.page = app::HomePage::Messages;
     }},
    {"messages, many scripts", [](app::App& app) {
         // Cycles through the sample texts to get 40 lines: 14 warnings at 0, 3, up to 39, and 26
         // information lines that hold their text twice and so wrap sooner.
         for (std::size_t i = 0; i < 40; ++i) {
             const std::string& text = gui_tests::many_scripts()[i % gui_tests::many_scripts().size()];
             if (i % 3 == 0) applog::log_warn(text);
             else applog::log_info(fmt::format("{} {}", text, text));
         }
         app.home.page = app::HomePage::Messages;
     }},
    {"saved computers, many scripts", [](app::App& app) {
         // Both sample lists are read at the same index, so there must be at least as many texts
         // as names.
         for (std::size_t i = 0; i < gui_tests::many_script_names().size(); ++i) {
             app::Entry entry;
             entry.id = fmt::format("{}", 223456780 + i);
             entry.name = gui_tests::many_script_names()[i] + " · " + gui_tests::many_scripts()[i];
             entry.favorite = i % 2 == 0;
             entry.last_used = 1'700'000'000 - i * 86400;
             app.book.entries.push_back(entry);
         }
         app.home.page = app::HomePage::SavedComputers;
     }},
    {"settings, assistant off", [](app::App& app) { app.home.page = app::HomePage::Settings; }},
    {"settings, OpenAI", [](app::App& app) {
         app.home.page = app::HomePage::Settings;
         with_assistant(app, ai::provider::Provider::OpenAi);
     }},
    {"settings, Ollama, importing", [](app::App& app) {
         app.home.page = app::HomePage::Settings;
         with_assistant(app, ai::provider::Provider::Ollama);
         // No import is running: the flag and the status text below are set by hand, which keeps
         // the page in its busy state for as long as the frames are drawn.
         app.knowledge_page.busy->store(true);
         app.knowledge_page.status.put(std::string("Reading /home/ann/Documents/") + unbroken + ".pdf…");
     }},
};

// Draws `draw` a few frames (cards of a row settle on their height, glyphs are baked), then checks
// the layout at each scroll position of the page from its top to its bottom; the faults found.
std::vector<std::string> faults_scrolled(UiHarness& ui, const UiHarness::Draw& draw, ImVec2 size, ImVec2 over) {
    // A fault visible at several scroll positions is added once for each of them, so the count is
    // one of sightings and not of distinct faults.
    std::vector<std::string> faults;
    for (int i = 0; i < 4; ++i) ui.frame(draw);
    ImGuiIO& io = ImGui::GetIO();
    // The bottom normally ends the loop; the limit of 40 positions ends it for a page whose
    // rectangles keep changing. The check comes before the scrolling, so a page too short to
    // scroll is still checked once.
    for (int step = 0; step < 40; ++step) {
        for (const std::string& fault : testing_support::layout_faults(ui.widgets(), size)) faults.push_back(fault);
        // A few wheel notches down; the page is at its bottom once a frame draws the same rectangles.
        std::vector<ImVec2> last;
        for (const gui::DrawnBox& box : ui.widgets().boxes) last.push_back(box.min);
        // ImGui gives the wheel to the window under the pointer, so `over` has to lie on the area
        // that is meant to scroll.
        io.MousePos = over;
        io.MouseWheel = -3;
        ui.frame(draw);
        // With the wheel back at zero the second frame adds no further scrolling. Its rectangles
        // are the ones compared here and checked in the next step.
        io.MouseWheel = 0;
        ui.frame(draw);
        std::vector<ImVec2> now;
        for (const gui::DrawnBox& box : ui.widgets().boxes) now.push_back(box.min);
        // The sizes are compared first because std::equal takes its length from `now` alone and
        // would read past the end of a shorter `last`.
        const bool same = now.size() == last.size() &&
                          std::equal(now.begin(), now.end(), last.begin(), [](ImVec2 a, ImVec2 b) { return a.x == b.x && a.y == b.y; });
        if (same) break;
    }
    // Parks the pointer outside the window, so frames drawn later with this harness have nothing
    // hovered.
    io.MousePos = ImVec2(-1000, -1000);
    return faults;
}

// One row of the printed table. The count is of all the faults found, while the test's failure
// messages stop at five per row.
struct Outcome {
    std::string size, state;
    std::size_t faults;
};

// Pads the size to 12 and the state to 34 characters so that the columns line up, and writes the
// whole table in one call. It's printed when the tests pass too.
void print_table(const char* title, const std::vector<Outcome>& outcomes) {
    std::string table = fmt::format("{}\n{:<12} {:<34} {}\n", title, "size", "state", "faults");
    for (const Outcome& o : outcomes) table += fmt::format("{:<12} {:<34} {}\n", o.size, o.state, o.faults);
    std::fputs(table.c_str(), stdout);
}

// One home state drawn at one size: the harness, the App set up for the state, and the frame's
// drawing.
struct HomeScene {
    // The harness is the first member, so it's built before the App and destroyed after it, and
    // the style is applied with it in place. The state's set_up comes last and may change anything
    // prepared before it.
    HomeScene(ImVec2 size, const std::filesystem::path& data, const HomeState& state) : ui(size) {
        app::apply_style();
        messages::mark_seen();
        // Keeps the path of the connections file inside the test's temporary folder.
        app.book.path = data / "connections.json";
        state.set_up(app);
    }
    UiHarness ui;
    app::App app;
    // Captures `this`, so a scene must stay where it was built: a copied or moved one would still
    // draw the first scene's App.
    const UiHarness::Draw draw = [this](gui::Frame& frame) { app::home_window(app, frame); };
};

// The folder is declared before the two environment settings because their values are made from
// its path. All three are in place before a test body creates an App, and they're destroyed in
// reverse order.
class HomeLayout : public ::testing::Test {
protected:
    testing_support::TempFolder data;
    testing_support::ScopedEnv data_env{"VARNHOLT_DATA_DIR", data.path().string()};
    testing_support::ScopedEnv key_env{"XDG_DATA_HOME", (data / "xdg").string()};
};

// Builds a new scene for each pair of size and state, so neither scroll position nor data carries
// over. The pointer for the wheel is at 60% of the width and half the height, at 640x480 that is
// (384, 240).
TEST_F(HomeLayout, EveryPageHoldsAtEverySize) {
    std::vector<Outcome> outcomes;
    for (const ImVec2 size : sizes) {
        for (const HomeState& state : home_states) {
            HomeScene scene(size, data.path(), state);
            const std::vector<std::string> faults =
                faults_scrolled(scene.ui, scene.draw, size, ImVec2(size.x * 0.6f, size.y * 0.5f));
            const std::string name = fmt::format("{}x{}", size.x, size.y);
            outcomes.push_back({name, state.name, faults.size()});
            // Prints at most five faults per scene, since one misplaced widget can be reported at
            // many scroll positions. ADD_FAILURE doesn't end the test, so the remaining scenes
            // still run.
            for (std::size_t i = 0; i < std::min<std::size_t>(faults.size(), 5); ++i) {
                ADD_FAILURE() << name << ", " << state.name << ": " << faults[i];
            }
        }
    }
    print_table("home pages", outcomes);
}

// A player of the recording at `path`, paused; none (and the test failed) when it can't be opened.
std::unique_ptr<player::Player> paused_player(const std::filesystem::path& path) {
    // Both results are made before either is checked; if both fail, the recording's error is the
    // one reported. The function returns a value, so it can't use ASSERT itself: callers must
    // check for null.
    auto opened = recording::Recording::open(path);
    auto decoder = session::VideoDecoder::create();
    if (!opened || !decoder) {
        ADD_FAILURE() << (opened ? decoder.error() : opened.error());
        return nullptr;
    }
    auto player = std::make_unique<player::Player>(std::move(*opened), std::move(*decoder));
    // Set before the first frame, so playback doesn't change the picture between the frames that
    // faults_scrolled compares.
    player->playing = false;
    return player;
}

// The player's chat rows in many scripts, wrapping at several widths of its column: each row as
// high as it is drawn, whatever font draws each character, so that none lies over the next.
TEST_F(HomeLayout, ThePlayersChatRowsInManyScriptsHoldAtEverySize) {
    // The clip is written once and opened again for each player.
    const std::filesystem::path path = data / "clip.vhrec";
    ASSERT_TRUE(recording_file::Builder(recording_file::header(long_name)).write(path));
    std::vector<Outcome> outcomes;
    for (const ImVec2 size : sizes) {
        // Each width is tried at each size, twelve combinations in all, because the width decides
        // where a line wraps and so how high its row must be.
        for (const float column : {200.0f, 280.0f, 400.0f}) {
            UiHarness ui(size);
            app::apply_style();
            std::unique_ptr<player::Player> paused = paused_player(path);
            // A failure here ends the whole test, and the table of outcomes isn't printed.
            ASSERT_TRUE(paused);
            player::Player& player = *paused;
            player.chat_width = column;
            const std::vector<std::string>& texts = gui_tests::many_scripts();
            for (std::size_t i = 0; i < 2 * texts.size(); ++i) {
                // The names are indexed by the number of texts here, whereas the saved computers
                // state indexes the texts by the number of names. The two lists therefore need the
                // same length.
                const std::string& from = gui_tests::many_script_names()[i % texts.size()];
                player.chat.push_back({0, protocol::ChatLine{"14:07", from, texts[i % texts.size()], i % 4 == 0}});
            }
            const UiHarness::Draw draw = [&](gui::Frame& frame) { player::draw_window(player, frame); };
            // The pointer is 100 pixels in from the right edge, half the narrowest column width
            // tried, so that the wheel turns the chat.
            const std::vector<std::string> faults = faults_scrolled(ui, draw, size, ImVec2(size.x - 100, size.y * 0.5f));
            const std::string name = fmt::format("{}x{}", size.x, size.y);
            const std::string state = fmt::format("player chat {} wide, many scripts", column);
            outcomes.push_back({name, state, faults.size()});
            for (std::size_t i = 0; i < std::min<std::size_t>(faults.size(), 5); ++i) {
                ADD_FAILURE() << name << ", " << state << ": " << faults[i];
            }
        }
    }
    print_table("player chat", outcomes);
}

// Draws the player with a long title, first alone and then with an error and five chat rows, since
// those take room from the rest of the window.
TEST_F(HomeLayout, ThePlayerHoldsAtEverySize) {
    const std::filesystem::path path = data / "clip.vhrec";
    ASSERT_TRUE(recording_file::Builder(recording_file::header(long_name)).write(path));
    std::vector<Outcome> outcomes;
    for (const ImVec2 size : sizes) {
        for (const bool with_chat : {false, true}) {
            UiHarness ui(size);
            app::apply_style();
            std::unique_ptr<player::Player> paused = paused_player(path);
            ASSERT_TRUE(paused);
            player::Player& player = *paused;
            player.title = long_name + " · 2024-03-05 14:07";
            if (with_chat) {
                player.error = "Video error: " + unbroken;
                for (std::uint32_t t = 0; t < 5; ++t) {
                    // The sender's name is long as well, and the message starts with the
                    // unbreakable word, so a row must deal with it before it reaches text that can
                    // wrap.
                    player.chat.push_back({0, protocol::ChatLine{"14:07", long_name, unbroken + " " + long_name, t % 2 == 0}});
                }
            }
            const UiHarness::Draw draw = [&](gui::Frame& frame) { player::draw_window(player, frame); };
            const std::vector<std::string> faults =
                faults_scrolled(ui, draw, size, ImVec2(size.x - 100, size.y * 0.5f));
            const std::string name = fmt::format("{}x{}", size.x, size.y);
            const char* state = with_chat ? "player, error and chat" : "player";
            outcomes.push_back({name, state, faults.size()});
            for (std::size_t i = 0; i < std::min<std::size_t>(faults.size(), 5); ++i) {
                ADD_FAILURE() << name << ", " << state << ": " << faults[i];
            }
        }
    }
    print_table("player", outcomes);
}

// The cards share everything but their start time, so a title cut at its end would make them look
// alike. The test requires the cut to fall within the computer's name.
TEST_F(HomeLayout, RecordingCardsOfOneComputerKeepTheirDateAndTime) {
    // Three recordings of one computer, a minute apart.
    std::vector<recording::RecordingSummary> list;
    for (std::uint64_t i = 0; i < 3; ++i) {
        recording::RecordingSummary summary;
        summary.path = fmt::format("/nowhere/{}.vhrec", i);
        summary.computer = long_name;
        summary.host_id = "123 456 789";
        // The first start is 30 seconds into its minute, so adding 60 and 120 gives three
        // different minutes and each title can be found by its own text.
        summary.started = 1'709'647'650 + i * 60;
        summary.size = 987'654'321'000;
        summary.duration_ms = 6'000'000;
        list.push_back(summary);
    }
    for (const ImVec2 size : sizes) {
        UiHarness ui(size);
        app::App app;
        app::apply_style();
        messages::mark_seen();
        app.book.path = data / "connections.json";
        app.home.page = app::HomePage::Recordings;
        app.recordings_page.recordings = list;
        const UiHarness::Draw draw = [&](gui::Frame& frame) { app::home_window(app, frame); };
        for (int i = 0; i < 4; ++i) ui.frame(draw);
        const std::string name = fmt::format("{}x{}", size.x, size.y);
        // Checks the page only as it opens, without scrolling.
        for (const std::string& fault : testing_support::layout_faults(ui.widgets(), size)) {
            ADD_FAILURE() << name << ": " << fault;
        }
        for (const recording::RecordingSummary& summary : list) {
            const std::string title = app::recording_card_title(summary);
            // Looked up anew for each card, because the frames drawn further down replace what the
            // harness recorded. Don't use `drawn` after the next ui.frame.
            const gui::WidgetRecord* drawn = ui.widgets().find_text(title);
            ASSERT_TRUE(drawn) << name << ": " << title;
            // The computer's name gives up its room; " · {date} {time}" is drawn whole.
            const std::string end = title.substr(long_name.size());
            // `cut` holds the shortened text if the title didn't fit; without it the title was
            // drawn whole.
            const std::string shown = drawn->cut.value_or(title);
            EXPECT_TRUE(shown.ends_with(end)) << name << ": " << shown;
            // Something of the name must remain before the ellipsis, which takes 3 bytes in UTF-8.
            // If the end were 20 bytes long, the shown text would need at least 24.
            EXPECT_GT(shown.size(), end.size() + std::string_view("…").size()) << name << ": " << shown;
            // The details keep the computer's ID.
            const gui::WidgetRecord* details = ui.widgets().find_text(app::recording_card_details(summary));
            ASSERT_TRUE(details) << name;
            EXPECT_TRUE(details->cut.value_or(details->label).ends_with("123 456 789")) << name << ": " << *details->cut;
            // A cut title shows whole under the pointer.
            if (!drawn->cut) continue;
            // Just inside the left edge and halfway down, a point that lies on the text however
            // short it was cut.
            ImGui::GetIO().MousePos = ImVec2(drawn->min.x + 5, (drawn->min.y + drawn->max.y) * 0.5f);
            ui.frame(draw);
            EXPECT_TRUE(ui.widgets().has_tooltip(title)) << name << ": " << title;
            // Moves the pointer away and draws once more, so this card's tooltip is gone before
            // the next card is looked up.
            ImGui::GetIO().MousePos = ImVec2(-1000, -1000);
            ui.frame(draw);
        }
    }
}

TEST_F(HomeLayout, EveryNameCutWithAnEllipsisShowsWholeUnderThePointer) {
    // Counts the names tried. Without the minimum at the end, the test would pass even if no name
    // had been cut.
    std::size_t hovered = 0;
    for (const ImVec2 size : sizes) {
        for (const HomeState& state : home_states) {
            HomeScene scene(size, data.path(), state);
            for (int i = 0; i < 4; ++i) scene.ui.frame(scene.draw);
            const std::string what = fmt::format("{}x{}, {}", size.x, size.y, state.name);
            // New frames are drawn inside this loop, so the result of cut_names has to stay valid
            // after the harness's record has changed.
            for (const gui::WidgetRecord& cut : testing_support::cut_names(scene.ui.widgets(), size)) {
                ImGui::GetIO().MousePos = ImVec2(cut.min.x + 4, (cut.min.y + cut.max.y) * 0.5f);
                // Two frames are drawn with the pointer at rest, giving the hover a frame to
                // register before the tooltip is looked for.
                scene.ui.frame(scene.draw);
                scene.ui.frame(scene.draw);
                EXPECT_TRUE(scene.ui.widgets().has_tooltip(cut.label)) << what << ": '" << *cut.cut << "'";
                ++hovered;
            }
            ImGui::GetIO().MousePos = ImVec2(-1000, -1000);
        }
    }
    // Saved computers' names, recordings' titles and the knowledge base's sources at least.
    EXPECT_GT(hovered, 20u);
}

// The scroll position of the home window's page area.
float page_scroll() {
    // ImGui names a child window after its parent, a slash, its own name, an underscore and an ID,
    // so this finds the page area without knowing the parent or the ID.
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (std::string_view(window->Name).find("/home-page_") != std::string_view::npos) return window->Scroll.y;
    }
    // Less than any real scroll position: the loop that scrolls down keeps trying, and the later
    // checks fail instead of taking a missing page for one at its top.
    return -1;
}

TEST_F(HomeLayout, APageReachedFromAnotherOpensAtItsTop) {
    // One way from a scrolled page to another: where it starts, the widget that is clicked and the
    // page that must then be open.
    struct Case {
        const char* what;
        app::HomePage from;
        std::string click;  // what takes the user to another page
        app::HomePage to;
    };
    const Case cases[] = {
        {"Enter code… on a scrolled Saved computers page", app::HomePage::SavedComputers, "Enter code…", app::HomePage::Home},
        {"See all under the scrolled Home page's cards", app::HomePage::Home, "See all", app::HomePage::SavedComputers},
        {"the side navigation", app::HomePage::SavedComputers, "Settings", app::HomePage::Settings},
    };
    for (const Case& c : cases) {
        // The smallest size, at which the pages are long enough to scroll.
        UiHarness ui(ImVec2(640, 480));
        app::App app;
        app::apply_style();
        messages::mark_seen();
        app.book.path = data / "connections.json";
        app.book.entries = many_computers();
        app.home.page = c.from;
        const UiHarness::Draw draw = [&](gui::Frame& frame) { app::home_window(app, frame); };
        for (int i = 0; i < 3; ++i) ui.frame(draw);
        // Scrolled down to where the link or button is.
        ImGuiIO& io = ImGui::GetIO();
        // Goes down two notches a frame until the page has moved 200 pixels, giving up after 30
        // frames.
        for (int i = 0; i < 30 && page_scroll() < 200; ++i) {
            io.MousePos = ImVec2(450, 300);
            io.MouseWheel = -2;
            ui.frame(draw);
            io.MouseWheel = 0;
        }
        // Comes back up one notch at a time until the widget is drawn, so the page stays as far
        // down as it can. An entry of the side navigation is found at once and the page isn't
        // moved.
        for (int i = 0; i < 30 && !ui.widgets().find(c.click); ++i) {
            io.MouseWheel = 1;
            ui.frame(draw);
            io.MouseWheel = 0;
        }
        // One frame without the wheel, so the click uses the place where the widget came to rest.
        ui.frame(draw);
        // The precondition of the test: on a page still at its top, the last check would prove
        // nothing.
        ASSERT_GT(page_scroll(), 0) << c.what;
        ASSERT_TRUE(ui.click(c.click, draw)) << c.what;
        // Lets the new page be drawn once after the click before its scroll position is read.
        ui.frame(draw);
        EXPECT_EQ(app.home.page, c.to) << c.what;
        EXPECT_EQ(page_scroll(), 0) << c.what;
    }
}

}  // namespace
