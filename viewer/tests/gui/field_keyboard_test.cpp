// Text fields and pop-ups and the keyboard, drawn headless: Escape lets go of a field keeping its
// text or closes the top-most pop-up, and a field asked to take the keyboard takes it in the frame it
// is drawn, with that frame's typing, its cursor at the end or over the whole text.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "gui/input.h"
#include "gui/look.h"
#include "ui_harness.h"

namespace {

using testing_support::UiHarness;

constexpr int escape = 27;  // the harness's key index of Escape
constexpr int enter = 13;

// A window with two fields ("first", "second") and, while open, the pop-up "menu" holding one item.
struct Form {
    UiHarness ui{ImVec2(800, 600)};
    std::string first, second;
    bool draw_fields = true;
    bool open_menu = false;
    gui::TextFieldResponse first_response;
    bool menu_shown = false;
    bool popup_was_open = false;

    UiHarness::Draw draw() {
        return [this](gui::Frame&) {
            popup_was_open = gui::popup_open_as_frame_began();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(800, 600));
            ImGui::Begin("form", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            if (draw_fields) {
                first_response = gui::text_field("first", first, "", 200, 30);
                gui::text_field("second", second, "", 200, 30);
            }
            if (std::exchange(open_menu, false)) ImGui::OpenPopup("menu");
            menu_shown = ImGui::BeginPopup("menu");
            if (menu_shown) {
                ImGui::TextUnformatted("an entry");
                ImGui::EndPopup();
            }
            ImGui::End();
        };
    }
    void frame() { ui.frame(draw()); }
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }
    void type(std::string_view text) { ui.type(text, draw()); }
    // The field that has the keyboard: "first", "second" or none.
    std::string active() const {
        const ImGuiID id = ImGui::GetActiveID();
        if (id == 0) return "";
        ImGuiWindow* window = ImGui::FindWindowByName("form");
        if (id == window->GetID("##first")) return "first";
        if (id == window->GetID("##second")) return "second";
        return "other";
    }
    // The cursor and the selection of the field that has the keyboard, in characters.
    std::pair<int, int> selection() const {
        const ImGuiInputTextState& state = GImGui->InputTextState;
        return {std::min(state.Stb.select_start, state.Stb.select_end), std::max(state.Stb.select_start, state.Stb.select_end)};
    }
};

TEST(FieldKeyboard, EscapeLetsGoOfTheFieldAndKeepsWhatWasTyped) {
    Form form;
    form.first = "draft";
    form.frames(2);
    ASSERT_TRUE(form.ui.click("first", form.draw()));
    form.frames(1);
    ASSERT_EQ(form.active(), "first");
    form.type(" kept");
    EXPECT_EQ(form.first, "draft kept");
    // The frame of the press: the field has let go (and says so), and holds its text.
    ImGui::GetIO().KeysDown[escape] = true;
    form.frame();
    EXPECT_EQ(form.active(), "");
    EXPECT_TRUE(form.first_response.deactivated);
    EXPECT_FALSE(form.first_response.submitted);
    ImGui::GetIO().KeysDown[escape] = false;
    form.frames(2);
    EXPECT_EQ(form.first, "draft kept");
    EXPECT_EQ(form.active(), "");
}

TEST(FieldKeyboard, EscapeClosesTheTopMostPopUpWhichHadTheFrameItClosedIn) {
    Form form;
    form.draw_fields = false;
    form.open_menu = true;
    form.frames(3);
    ASSERT_TRUE(form.menu_shown);
    EXPECT_TRUE(form.popup_was_open);
    ImGui::GetIO().KeysDown[escape] = true;
    form.frame();
    EXPECT_FALSE(form.menu_shown) << "closed before anything was drawn";
    EXPECT_TRUE(form.popup_was_open) << "the pop-up had the keyboard as the frame began";
    ImGui::GetIO().KeysDown[escape] = false;
    form.frame();
    EXPECT_FALSE(form.menu_shown);
    EXPECT_FALSE(form.popup_was_open);
    // Enter closes nothing.
    form.open_menu = true;
    form.frames(2);
    form.ui.press_key(enter, form.draw());
    EXPECT_TRUE(form.menu_shown);
}

TEST(FieldKeyboard, AFieldAskedForTheKeyboardTakesItWithTheTypingOfThatFrame) {
    struct Case {
        const char* what;
        std::string text;
        gui::Caret caret;
        const char* typed;  // in the frame the field takes the keyboard
        std::string after;
        std::pair<int, int> selected;  // cursor or selection after it
    };
    const Case cases[] = {
        {"the cursor at the end", "a reply", gui::Caret::End, "", "a reply", {7, 7}},
        {"typing goes after the text", "a reply", gui::Caret::End, " ok", "a reply ok", {10, 10}},
        {"the whole text selected", "654321", gui::Caret::SelectAll, "", "654321", {0, 6}},
        {"typing replaces it", "654321", gui::Caret::SelectAll, "1", "1", {1, 1}},
        {"an empty field", "", gui::Caret::SelectAll, "12", "12", {2, 2}},
    };
    for (const Case& c : cases) {
        Form form;
        form.second = c.text;
        form.frames(2);
        ASSERT_EQ(form.active(), "") << c.what;
        gui::focus_field("second", c.caret);
        if (*c.typed) form.type(c.typed);
        else form.frame();
        EXPECT_EQ(form.active(), "second") << c.what;
        EXPECT_EQ(form.second, c.after) << c.what;
        EXPECT_EQ(form.selection(), c.selected) << c.what;
        // It keeps the keyboard, and the request is spent.
        form.frames(2);
        EXPECT_EQ(form.active(), "second") << c.what;
        EXPECT_EQ(form.second, c.after) << c.what;
    }
}

TEST(FieldKeyboard, ARequestGoesToTheFieldAlsoWhenAnotherHasTheKeyboardAndLapsesWhenItIsNotDrawn) {
    Form form;
    form.first = "one";
    form.second = "two";
    form.frames(2);
    ASSERT_TRUE(form.ui.click("first", form.draw()));
    ASSERT_EQ(form.active(), "first");
    // From one field to the other, the request made in the frame before.
    gui::focus_field("second");
    form.frame();
    EXPECT_EQ(form.active(), "second");
    EXPECT_EQ(form.selection(), (std::pair{3, 3}));
    // Asked again while it has the keyboard: the cursor goes where asked.
    gui::focus_field("second", gui::Caret::SelectAll);
    form.frame();
    EXPECT_EQ(form.selection(), (std::pair{0, 3}));

    // A request whose field isn't drawn in this frame or the next lapses.
    ImGui::ClearActiveID();
    form.frame();
    form.draw_fields = false;
    gui::focus_field("first");
    form.frames(2);
    form.draw_fields = true;
    form.frames(2);
    EXPECT_EQ(form.active(), "");
}

}  // namespace
