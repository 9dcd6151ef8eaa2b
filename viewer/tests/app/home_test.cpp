// The home window frame and the shared widgets in the headless harness (real fonts, no renderer).
#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "gui/fonts.h"
#include "gui/glyph_checks.h"
#include "gui/look.h"
#include "gui/stand_ins.h"
#include "gui/widgets.h"
#include "messages/log.h"
#include "temp_folder.h"
#include "ui_harness.h"
#include "unicode.h"

namespace {

using testing_support::UiHarness;

// Draws `body` inside one full-screen window.
UiHarness::Draw in_window(std::function<void()> body) {
    return [body = std::move(body)](gui::Frame&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration);
        body();
        ImGui::End();
    };
}

TEST(Fonts, DejaVuAndIconsAreBakedAtThePageSizes) {
    UiHarness ui;
    ASSERT_TRUE(ui.fonts_loaded());
    struct Case {
        gui::FontStyle style;
        float asked, baked;
    };
    const Case cases[] = {
        {gui::FontStyle::Regular, 14, 14}, {gui::FontStyle::Regular, 17, 17}, {gui::FontStyle::Strong, 20, 20},
        {gui::FontStyle::Strong, 12, 12},  {gui::FontStyle::Mono, 13, 13},    {gui::FontStyle::Mono, 11, 11},
        {gui::FontStyle::Regular, 11.5f, 11}, {gui::FontStyle::Mono, 20, 14}, {gui::FontStyle::Regular, 30, 24},
    };
    for (const Case& c : cases) EXPECT_EQ(gui::font(c.style, c.asked)->FontSize, c.baked) << c.asked;
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0]->FontSize, gui::body_size);
    // Every text font has the icon glyphs, under the codes they are drawn with.
    for (gui::FontStyle style : {gui::FontStyle::Regular, gui::FontStyle::Strong}) {
        ImFont* f = gui::font(style, 16);
        EXPECT_NE(f->FindGlyphNoFallback(gui_tests::shown_code("🏠")), nullptr);
        EXPECT_NE(f->FindGlyphNoFallback(gui_tests::shown_code("🖥")), nullptr);
        EXPECT_NE(f->FindGlyphNoFallback(0x2605), nullptr);  // ★ from DejaVu itself
        EXPECT_NE(f->FindGlyphNoFallback(0x27A1), nullptr);  // ➡
    }
}

TEST(Fonts, IconsAreMappedOnlyForDrawing) {
    struct Case {
        std::string model, shown;
    };
    const Case cases[] = {
        {"Connect  ➡", "Connect  ➡"},            // DejaVu has the arrow
        {"🏠", "\xC2\x87"},                        // the icons' codes: U+0080 and on
        {"📃 Messages", "\xC2\x8D Messages"},
        {"⏺", "\xC2\x82"},                        // DejaVu lacks the record sign
        {"🖥", "\xC2\x94"},
        {"🔍 Search by name or ID", "\xC2\x91 Search by name or ID"},
        {"bad \xEF\xBF\xBD byte", "bad \xEF\xBF\xBD byte"},   // U+FFFD stays
        {"⚙\xEF\xB8\x8F", "⚙"},                  // the emoji selector draws nothing
        {"plain 100% text", "plain 100% text"},
        {"ünïcödé ★", "ünïcödé ★"},
        {"broken \xff\xfe", "broken \xff\xfe"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(gui::display_text(c.model), c.shown) << c.model;
    // A character above U+FFFF without an icon is drawn through its stand-in, the same each time.
    const std::string grin = gui::display_text("😀");
    std::size_t at = 0;
    const std::optional<char32_t> shown = unicode::decode_at(grin, at);
    ASSERT_TRUE(shown);
    EXPECT_EQ(at, grin.size());
    EXPECT_TRUE(*shown >= gui::first_stand_in && *shown < gui::first_stand_in + gui::stand_in_count);
    EXPECT_EQ(gui::original_of(*shown), U'\U0001F600');
    EXPECT_EQ(gui::display_text("a 😀 b"), "a " + grin + " b");
    // So is a C1 control, whose code is an icon's in the fonts.
    const std::string control = gui::display_text("\xC2\x87");
    at = 0;
    const std::optional<char32_t> control_shown = unicode::decode_at(control, at);
    ASSERT_TRUE(control_shown);
    EXPECT_TRUE(*control_shown >= gui::first_stand_in && *control_shown < gui::first_stand_in + gui::stand_in_count);
    EXPECT_EQ(gui::original_of(*control_shown), U'\u0087');
}

TEST(Harness, FindsAndClicksAButtonByItsTextOverTwoFrames) {
    UiHarness ui;
    app::apply_style();
    int clicks = 0;
    auto draw = in_window([&] {
        if (gui::primary_button("Connect  ➡")) ++clicks;
        gui::primary_button("Disabled", false);
    });
    ui.frame(draw);
    const gui::WidgetRecord* button = ui.widgets().find("Connect  ➡");
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->enabled);
    EXPECT_GE(button->max.y - button->min.y, 34.0f);  // the least height of interactive widgets
    ASSERT_TRUE(ui.click("Connect  ➡", draw));
    EXPECT_EQ(clicks, 1);
    ui.frame(draw);
    EXPECT_EQ(clicks, 1);

    const gui::WidgetRecord* disabled = ui.widgets().find("Disabled");
    ASSERT_NE(disabled, nullptr);
    EXPECT_FALSE(disabled->enabled);
    EXPECT_FALSE(ui.click("Disabled", draw));
    EXPECT_FALSE(ui.click("Nowhere", draw));
}

TEST(Widgets, ButtonLabelsAreShownWhole) {
    UiHarness ui;
    auto draw = in_window([&] {
        gui::button("ab");
        gui::button("ab##cd", {}, true, "other");
        gui::button("%s%n%d");
    });
    ui.frame(draw);
    const gui::WidgetRecord* short_one = ui.widgets().find("ab");
    const gui::WidgetRecord* hashed = ui.widgets().find("ab##cd");
    ASSERT_NE(short_one, nullptr);
    ASSERT_NE(hashed, nullptr);
    ASSERT_NE(ui.widgets().find("%s%n%d"), nullptr);
    // "##" is part of the text, not an id marker.
    EXPECT_GT(hashed->max.x - hashed->min.x, short_one->max.x - short_one->min.x + 10);
}

TEST(Widgets, TextFieldBadgeAndCardGeometry) {
    UiHarness ui;
    app::apply_style();
    std::string text;
    ImVec2 field_start, badge_size, after_card;
    float card_top = 0;
    auto draw = in_window([&] {
        field_start = ImGui::GetCursorScreenPos();
        gui::text_field("remote-id", text, "Remote ID", 200, 44);
        ImGui::Dummy(ImVec2(0, 0));
        gui::badge("a very wide badge text", gui::colour::primary, gui::colour::white);
        badge_size = ImGui::GetItemRectSize();
        card_top = ImGui::GetCursorScreenPos().y;
        gui::card(16, [] { gui::text("inside"); });
        after_card = ImGui::GetItemRectSize();
    });
    ui.frame(draw);
    const gui::WidgetRecord* field = ui.widgets().find("remote-id");
    ASSERT_NE(field, nullptr);
    EXPECT_GE(field->max.y - field->min.y, 44.0f);
    EXPECT_FLOAT_EQ(field->min.x - field_start.x, 10.0f);  // the text starts 10 points in
    EXPECT_FLOAT_EQ(field->max.x - field->min.x, 200.0f);
    EXPECT_FLOAT_EQ(badge_size.x, 40.0f);
    EXPECT_FLOAT_EQ(badge_size.y, 40.0f);
    // A card spans the available width and holds its contents with 16 points around them.
    EXPECT_FLOAT_EQ(after_card.x, ImGui::GetIO().DisplaySize.x - 2 * ImGui::GetStyle().WindowPadding.x);
    EXPECT_GE(after_card.y, 32.0f + ImGui::GetFontSize());
    (void)card_top;
}

TEST(HomeFrame, NavigationLabels) {
    struct Case {
        app::HomePage page;
        std::uint64_t unseen;
        app::HomePage current;
        std::string label;
    };
    using app::HomePage;
    const Case cases[] = {
        {HomePage::Home, 5, HomePage::Home, "Home"},
        {HomePage::SavedComputers, 0, HomePage::Home, "Saved computers"},
        {HomePage::Recordings, 0, HomePage::Home, "Recordings"},
        {HomePage::Messages, 3, HomePage::Home, "Messages (3)"},
        {HomePage::Messages, 3, HomePage::Settings, "Messages (3)"},
        {HomePage::Messages, 3, HomePage::Messages, "Messages"},
        {HomePage::Messages, 0, HomePage::Home, "Messages"},
        {HomePage::Settings, 1, HomePage::Home, "Settings"},
    };
    for (const Case& c : cases) EXPECT_EQ(app::nav_label(c.page, c.unseen, c.current), c.label);
}

TEST(HomeFrame, RowsSwitchPages) {
    UiHarness ui;
    messages::mark_seen();  // lines logged earlier in this process would add a count to "Messages"
    app::App state;
    app::apply_style();
    auto draw = [&](gui::Frame& frame) { app::home_window(state, frame); };
    ui.frame(draw);
    struct Case {
        std::string label;
        app::HomePage page;
    };
    const Case cases[] = {
        {"Saved computers", app::HomePage::SavedComputers}, {"Recordings", app::HomePage::Recordings},
        {"Messages", app::HomePage::Messages},              {"Settings", app::HomePage::Settings},
        {"Home", app::HomePage::Home},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(ui.click(c.label, draw)) << c.label;
        EXPECT_EQ(state.home.page, c.page) << c.label;
    }
    // Every row is the side panel's full inner width and 40 points high.
    for (const Case& c : cases) {
        const gui::WidgetRecord* row = ui.widgets().find(c.label);
        ASSERT_NE(row, nullptr);
        EXPECT_FLOAT_EQ(row->max.x - row->min.x, 220 - 24);
        EXPECT_FLOAT_EQ(row->max.y - row->min.y, 40);
    }
}

TEST(HomeFrame, NoticeClosesWithTheCross) {
    for (bool error : {false, true}) {
        UiHarness ui;
        app::App state;
        app::apply_style();
        state.home.notice = "You ended the session.";
        state.home.notice_is_error = error;
        auto draw = [&](gui::Frame& frame) { app::home_window(state, frame); };
        ui.frame(draw);
        const gui::WidgetRecord* cross = ui.widgets().find("✖");
        ASSERT_NE(cross, nullptr);
        // Right-aligned in the notice card: the card's right edge is 28 (panel margin) + 12 (card margin) from the window's.
        EXPECT_NEAR(cross->max.x, 1120 - 28 - 12, 1.0f);
        // The text stands on the button's vertical middle.
        const gui::WidgetRecord* text = ui.widgets().find_text("You ended the session.");
        ASSERT_NE(text, nullptr);
        EXPECT_NEAR((text->min.y + text->max.y) * 0.5f, (cross->min.y + cross->max.y) * 0.5f, 0.5f);
        ASSERT_TRUE(ui.click("✖", draw));
        EXPECT_FALSE(state.home.notice.has_value());
        ui.frame(draw);
        EXPECT_EQ(ui.widgets().find("✖"), nullptr);
    }
}

}  // namespace

namespace {

void push_message(std::string text, std::string kind = "INFO") {
    messages::log().push(messages::MessageEntry{"10:00:00", std::move(kind), std::move(text)});
}

TEST(MessagesPage, UnseenCountOnTheRowAndResetByTheView) {
    UiHarness ui;
    app::App state;
    app::apply_style();
    messages::clear();
    messages::mark_seen();
    auto draw = [&](gui::Frame& frame) { app::home_window(state, frame); };
    for (int i = 0; i < 3; ++i) push_message("line");
    ui.frame(draw);
    EXPECT_NE(ui.widgets().find("Messages (3)"), nullptr);
    ASSERT_TRUE(ui.click("Messages (3)", draw));
    EXPECT_EQ(state.home.page, app::HomePage::Messages);
    EXPECT_EQ(messages::unseen_count(), 0u);
    push_message("another");
    ui.frame(draw);
    // The open page marks every frame's entries as seen, so the row reads "Messages".
    EXPECT_NE(ui.widgets().find("Messages"), nullptr);
    EXPECT_EQ(messages::unseen_count(), 0u);
}

TEST(MessagesPage, ClearAndCopyAll) {
    UiHarness ui;
    app::App state;
    app::apply_style();
    state.home.page = app::HomePage::Messages;
    messages::clear();
    auto draw = [&](gui::Frame& frame) { app::home_window(state, frame); };
    ui.frame(draw);
    ASSERT_TRUE(ui.click("Copy all", draw));
    EXPECT_STREQ(ImGui::GetClipboardText(), "");  // an empty log copies the empty text

    push_message("first");
    push_message("disk full", "WARN");
    ui.frame(draw);
    ASSERT_TRUE(ui.click("Copy all", draw));
    EXPECT_STREQ(ImGui::GetClipboardText(), "10:00:00 INFO first\n10:00:00 WARN disk full\n");

    ASSERT_TRUE(ui.click("Clear", draw));
    EXPECT_TRUE(messages::snapshot().empty());
    ui.frame(draw);
    ASSERT_TRUE(ui.click("Copy all", draw));
    EXPECT_STREQ(ImGui::GetClipboardText(), "");
}

TEST(HomeFrame, RecordingsRowListsTheFolderAgain) {
    testing_support::TempFolder home;
    testing_support::ScopedEnv home_env("HOME", home.path().string());
    testing_support::ScopedEnv config_env("XDG_CONFIG_HOME", std::nullopt);
    UiHarness ui;
    app::App state;
    app::apply_style();
    messages::mark_seen();
    auto draw = [&](gui::Frame& frame) { app::home_window(state, frame); };
    ui.frame(draw);
    for (std::size_t i = 0; i < 2; ++i) {
        // A listing that the folder no longer matches: the click makes it absent, and the page
        // reads the folder again in the same frame (also when it was the current page already).
        state.recordings_page.recordings.emplace();
        testing_support::write_bytes(home / "Varnholt Recordings" / fmt::format("{}.vhrec", i),
                                     R"(VHREC1
{"version":1,"computer":"Desk","host_id":"1","started":5,"app_version":"0.18.2"}
)");
        ASSERT_TRUE(ui.click("Recordings", draw));
        EXPECT_EQ(state.home.page, app::HomePage::Recordings);
        ASSERT_TRUE(state.recordings_page.recordings.has_value());
        EXPECT_EQ(state.recordings_page.recordings->size(), i + 1);
    }
}

TEST(HomeFrame, SeeAllOnlyWithSavedComputers) {
    testing_support::TempFolder data;
    UiHarness ui;
    app::App state;
    app::apply_style();
    state.book.path = data / "connections.json";
    auto draw = [&](gui::Frame& frame) { app::home_window(state, frame); };
    ui.frame(draw);
    EXPECT_EQ(ui.widgets().find("See all"), nullptr);
    state.book.touch("123456789");
    ui.frame(draw);
    ASSERT_TRUE(ui.click("See all", draw));
    EXPECT_EQ(state.home.page, app::HomePage::SavedComputers);
    ui.frame(draw);
    // The search field of the Saved computers page: 240 wide, at least 34 high, right-aligned.
    const gui::WidgetRecord* search = ui.widgets().find("search");
    ASSERT_NE(search, nullptr);
    EXPECT_FLOAT_EQ(search->max.x - search->min.x, 240);
    EXPECT_GE(search->max.y - search->min.y, 34);
    EXPECT_NEAR(search->max.x, 1120 - 28 - 10, 1.0f);
    // Centred in its 36-point row, which starts at the central panel's top margin of 22.
    EXPECT_FLOAT_EQ(search->min.y, 22 + 1);
    EXPECT_FLOAT_EQ(search->max.y, 22 + 36 - 1);
}

}  // namespace

namespace {

// The scroll area of the messages view drawn in the last frame.
ImGuiWindow* messages_area() {
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (std::string_view(window->Name).find("/messages_") != std::string_view::npos) return window;
    }
    return nullptr;
}

TEST(MessagesPage, ALongMessageWrapsInsideTheView) {
    UiHarness ui(ImVec2(800, 600));
    app::App state;
    app::apply_style();
    state.home.page = app::HomePage::Messages;
    messages::clear();
    const std::string path = "/home/supporter/.config/Varnholt/" + std::string(120, 'x') + "/connections.json";
    const std::string text = "couldn't read " + path + ": expected a value; kept it as " + path + ".bad";
    push_message(text, "WARN");
    auto draw = [&](gui::Frame& frame) { app::home_window(state, frame); };
    for (int i = 0; i < 2; ++i) ui.frame(draw);
    ImGuiWindow* area = messages_area();
    ASSERT_NE(area, nullptr);
    const gui::WidgetRecord* shown = ui.widgets().find_text(text);
    ASSERT_NE(shown, nullptr);
    const float line = gui::font(gui::FontStyle::Regular, gui::body_size)->FontSize;
    EXPECT_GE(shown->max.y - shown->min.y, 3 * line);  // several lines
    EXPECT_LE(shown->max.x, area->WorkRect.Max.x + 0.5f);  // none beyond the view's edge
    // Continuation lines start under the first, after the time.
    const gui::WidgetRecord* time = ui.widgets().find_text("10:00:00");
    ASSERT_NE(time, nullptr);
    EXPECT_GT(shown->min.x, time->max.x);
    messages::clear();
}

TEST(MessagesPage, EveryLineOfALongMessageTakesItsRoom) {
    UiHarness ui;
    app::App state;
    app::apply_style();
    state.home.page = app::HomePage::Messages;
    messages::clear();
    // A crash report of 200 lines among 100 one-line messages, far from both ends of the list.
    std::string report = "CRASH in thread 'main': boom";
    for (int i = 0; i < 199; ++i) report += fmt::format("\n  {}: frame", i);
    for (int i = 0; i < 100; ++i) push_message(i == 50 ? report : fmt::format("line {}", i), i == 50 ? "CRASH" : "INFO");
    auto draw = [&](gui::Frame& frame) { app::home_window(state, frame); };
    for (int i = 0; i < 4; ++i) ui.frame(draw);  // the view sticks to the bottom
    ImGuiWindow* area = messages_area();
    ASSERT_NE(area, nullptr);
    const float line = gui::font(gui::FontStyle::Regular, gui::body_size)->FontSize;
    EXPECT_GE(area->ContentSize.y, (99 + 200) * line);
    EXPECT_GT(area->Scroll.y, 0.0f);
    EXPECT_FLOAT_EQ(area->Scroll.y, area->ScrollMax.y);
    messages::clear();
}

}  // namespace

namespace {

// The top of the card at the foot of the side panel: its fill is the only #F4F6F9 there.
std::optional<float> foot_card_top(ImDrawData* data) {
    std::optional<float> top;
    for (int i = 0; i < data->CmdListsCount; ++i) {
        const ImDrawList* list = data->CmdLists[i];
        for (const ImDrawVert& vertex : list->VtxBuffer) {
            if (vertex.col != IM_COL32(0xF4, 0xF6, 0xF9, 0xFF) || vertex.pos.x >= 220) continue;
            top = top ? std::min(*top, vertex.pos.y) : vertex.pos.y;
        }
    }
    return top;
}

TEST(HomeFrame, TheComputerCardSitsAtTheFootOfTheSidePanel) {
    struct Case {
        float height;
        bool room;  // at least 92 points below the rows
    };
    for (const Case& c : {Case{720, true}, Case{480, true}, Case{380, false}}) {
        UiHarness ui(ImVec2(1120, c.height));
        app::App state;
        app::apply_style();
        messages::mark_seen();
        auto draw = [&](gui::Frame& frame) { app::home_window(state, frame); };
        ui.frame(draw);
        ui.frame(draw);
        const gui::WidgetRecord* last_row = ui.widgets().find("Settings");
        ASSERT_NE(last_row, nullptr);
        // The fill's own edge lies half a point inside the card (its outer half point fades out).
        std::optional<float> top = foot_card_top(ui.draw_data());
        ASSERT_TRUE(top.has_value()) << c.height;
        const float below_rows = last_row->max.y + ImGui::GetStyle().ItemSpacing.y;
        const float available = c.height - 12 - below_rows;  // down to the panel's inner margin
        EXPECT_EQ(available >= 92, c.room) << c.height;
        if (c.room) EXPECT_NEAR(*top, c.height - 12 - 84, 0.6f) << c.height;
        else EXPECT_NEAR(*top, below_rows + 8, 0.6f) << c.height;
    }
}

}  // namespace
