// The chat panel through the headless harness against the fake host: the header and the empty
// hint, sending with Enter and with Send (and what blanks do), the bubbles on their sides in their
// colours and wrapped at 240 points, the unread count while the panel is shown and while it is
// closed, and the list following new lines only while it is scrolled to the bottom.
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include "session_ui/chat_panel.h"
#include "session_ui/support.h"

namespace {

using namespace session_ui_support;

constexpr std::string_view hint = "Write a message to the remote computer and the other viewers.";

// A window with the chat panel open.
struct ChatWindow : OpenWindow {
    explicit ChatWindow(fake_host::Options options = {}) : OpenWindow(std::move(options)) {
        if (!window) return;
        window->side_panel = SidePanel::Chat;
        frames(3);
    }
    // The chat messages the host received since the last call.
    Strings sent() {
        return received([](const Message& m) { return m.is<Message::Chat>(); });
    }
    std::vector<protocol::ChatLine> lines() {
        return session().state->with([](const session::SessionState& s) { return s.chat; });
    }
    std::uint64_t unread() {
        return session().state->with([](const session::SessionState& s) { return s.chat_received; });
    }
    // The host says something and the window has it.
    void host_says(std::string text) {
        const std::size_t before = lines().size();
        ASSERT_TRUE(host().send(Message::Chat{"Ann", std::move(text)}));
        ASSERT_TRUE(session_support::eventually([&] { return lines().size() > before; }));
        frames(2);
    }
};

// The toolkit window of the "chat-lines" scroll area.
ImGuiWindow* chat_lines_area() {
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (std::string_view(window->Name).find("/chat-lines_") != std::string_view::npos) return window;
    }
    return nullptr;
}

// Whether anything in the window's drawing has this colour (a fill's vertices carry it).
bool drawn_in(ImGuiWindow* window, gui::Rgb colour) {
    const ImU32 wanted = gui::to_u32(colour);
    for (const ImDrawVert& vertex : window->DrawList->VtxBuffer) {
        if (vertex.col == wanted) return true;
    }
    return false;
}

TEST(ChatPanel, HeaderCountsThePeopleAndAnEmptyChatShowsTheHint) {
    ChatWindow open;
    ASSERT_TRUE(open.window);
    EXPECT_NE(open.text("Chat"), nullptr);
    EXPECT_NE(open.text("2 people"), nullptr);  // one viewer and the person at the remote computer
    EXPECT_NE(open.text(hint), nullptr);
    EXPECT_EQ(open.ui.widgets().find("Send")->enabled, true);

    ASSERT_TRUE(open.host().send(Message::ControlState{true, std::string("support-pc"), 3}));
    ASSERT_TRUE(open.frames_until([&] { return open.text("4 people") != nullptr; }));

    // The close button only closes the panel; the lines stay.
    open.host_says("still here");
    ASSERT_TRUE(open.click("✖"));
    EXPECT_EQ(open.window->side_panel, SidePanel::None);
    EXPECT_EQ(open.lines().size(), 1u);
}

TEST(ChatPanel, EnterOrSendSendsTheDraftAndKeepsTheBoxReady) {
    enum class How { Enter, Send };
    struct Case {
        const char* what;
        std::string typed;
        How how;
        std::optional<std::string> sent;  // what reaches the host (and the own line's text)
    } cases[] = {
        {"Enter", "hello", How::Enter, "hello"},
        {"Send", "hello", How::Send, "hello"},
        {"blanks around the text", "  hi there  ", How::Enter, "hi there"},
        {"an empty box", "", How::Enter, std::nullopt},
        {"blanks only, Enter", "   ", How::Enter, std::nullopt},
        {"blanks only, Send", "   ", How::Send, std::nullopt},
        // The toolkit's 16-bit field holds stand-ins for what lies above U+FFFF; the draft and the
        // host get the characters themselves, byte for byte.
        {"emoji and other scripts", "Grüße 😀👍🏽 中文 한국어 עברית \xee\x80\x81", How::Enter,
         "Grüße 😀👍🏽 中文 한국어 עברית \xee\x80\x81"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChatWindow open;
        ASSERT_TRUE(open.window);
        ASSERT_TRUE(open.click("chat-input"));
        if (!c.typed.empty()) open.type(c.typed);
        EXPECT_EQ(open.window->chat_draft, c.typed);
        if (c.how == How::Enter) {
            open.ui.press_key(13, open.draw());
        } else {
            ASSERT_TRUE(open.click("Send"));
        }
        open.frames(2);
        if (!c.sent) {
            EXPECT_EQ(open.sent(), Strings{});
            EXPECT_EQ(open.window->chat_draft, c.typed);  // left as it was
            EXPECT_TRUE(open.lines().empty());
            continue;
        }
        EXPECT_EQ(open.sent(), Strings{fmt::format("chat '{}'", *c.sent)});
        EXPECT_EQ(open.window->chat_draft, "");
        const std::vector<protocol::ChatLine> lines = open.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].from, "You");
        EXPECT_EQ(lines[0].text, *c.sent);
        EXPECT_TRUE(lines[0].mine);
        EXPECT_NE(open.text(fmt::format("You · {}", lines[0].time)), nullptr);
        EXPECT_NE(open.text(*c.sent), nullptr);
        EXPECT_EQ(open.text(hint), nullptr);
        // The box still has the keyboard: the next message is typed at once.
        open.type("next");
        EXPECT_EQ(open.window->chat_draft, "next");
    }
}

TEST(ChatPanel, OwnLinesOnTheRightInBlueOthersOnTheLeftInGreyWrappedAt240) {
    ChatWindow open;
    ASSERT_TRUE(open.window);
    open.host_says("hi from Ann");
    open.session().send_chat("hello");
    std::string long_text;
    for (int i = 0; i < 30; ++i) long_text += "word" + std::to_string(i) + " ";
    open.host_says(long_text);
    open.frames(2);
    ImGuiWindow* area = chat_lines_area();
    ASSERT_NE(area, nullptr);
    const float left = area->WorkRect.Min.x, right = area->WorkRect.Max.x;

    const std::vector<protocol::ChatLine> lines = open.lines();
    ASSERT_EQ(lines.size(), 3u);
    const gui::WidgetRecord* theirs = open.text("hi from Ann");
    const gui::WidgetRecord* theirs_header = open.text(fmt::format("Ann · {}", lines[0].time));
    const gui::WidgetRecord* mine = open.text("hello");
    const gui::WidgetRecord* mine_header = open.text(fmt::format("You · {}", lines[1].time));
    ASSERT_TRUE(theirs && theirs_header && mine && mine_header);

    // Another's line at the left: the header at the edge, the text inside the bubble's margin of 12.
    EXPECT_NEAR(theirs_header->min.x, left, 0.5f);
    EXPECT_NEAR(theirs->min.x, left + 12, 0.5f);
    EXPECT_EQ(theirs->colour, gui::to_u32({17, 24, 39}));
    EXPECT_EQ(theirs_header->colour, gui::to_u32({75, 85, 99}));
    // An own line at the right.
    EXPECT_NEAR(mine_header->max.x, right, 0.5f);
    EXPECT_NEAR(mine->max.x, right - 12, 0.5f);
    EXPECT_EQ(mine->colour, gui::to_u32({255, 255, 255}));
    // Both bubble fills are drawn.
    EXPECT_TRUE(drawn_in(area, {37, 99, 235}));
    EXPECT_TRUE(drawn_in(area, {241, 243, 246}));

    // A long line wraps at 240 points: several lines, none wider.
    const gui::WidgetRecord* wrapped = open.text(open.lines().back().text);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_LE(wrapped->max.x - wrapped->min.x, 240.5f);
    EXPECT_GT(wrapped->max.x - wrapped->min.x, 200);
    EXPECT_GE(wrapped->max.y - wrapped->min.y, 3 * 13.0f);
}

TEST(ChatPanel, LinesAreReadWhileShownAndCountedWhileClosed) {
    ChatWindow open;
    ASSERT_TRUE(open.window);
    // Shown: every frame reads the lines, so the toolbar never shows a count.
    open.host_says("one");
    EXPECT_EQ(open.unread(), 0u);
    EXPECT_NE(open.ui.widgets().find("Chat"), nullptr);

    // Behind the assistant's panel the lines are counted (and the panel stays on the assistant).
    open.window->side_panel = SidePanel::Ai;
    open.frames(2);
    open.host_says("two");
    open.host_says("three");
    EXPECT_EQ(open.unread(), 2u);
    EXPECT_EQ(open.window->side_panel, SidePanel::Ai);
    EXPECT_NE(open.ui.widgets().find("Chat (2)"), nullptr);

    // Shown again: the first frame clears the count.
    open.window->side_panel = SidePanel::Chat;
    open.frame();
    EXPECT_EQ(open.unread(), 0u);

    // Closed: a new line brings the chat back up by itself.
    open.window->side_panel = SidePanel::None;
    open.frames(2);
    open.host_says("four");
    EXPECT_EQ(open.window->side_panel, SidePanel::Chat);
    EXPECT_EQ(open.unread(), 0u);
    EXPECT_NE(open.text("four"), nullptr);
}

TEST(ChatPanel, TheListFollowsNewLinesOnlyWhileAtTheBottom) {
    ChatWindow open;
    ASSERT_TRUE(open.window);
    for (int i = 0; i < 40; ++i) open.session().send_chat(fmt::format("line {}", i));
    open.frames(3);
    ImGuiWindow* area = chat_lines_area();
    ASSERT_NE(area, nullptr);
    ASSERT_GT(area->ScrollMax.y, 0);
    EXPECT_FLOAT_EQ(area->Scroll.y, area->ScrollMax.y);

    // At the bottom, a new line is followed.
    open.host_says("new at the bottom");
    open.frames(2);
    area = chat_lines_area();
    EXPECT_FLOAT_EQ(area->Scroll.y, area->ScrollMax.y);

    // Scrolled up, the view stays where the user left it.
    ImGui::SetScrollY(area, 50);
    open.frames(2);
    area = chat_lines_area();
    ASSERT_FLOAT_EQ(area->Scroll.y, 50);
    const float max_before = area->ScrollMax.y;
    open.host_says("new while scrolled up");
    open.frames(2);
    area = chat_lines_area();
    EXPECT_GT(area->ScrollMax.y, max_before);
    EXPECT_FLOAT_EQ(area->Scroll.y, 50);
}

TEST(ChatPanel, PastedEmojiReachTheHostUnchangedAndCopyBackWhole) {
    const std::string text = "Bitte 😀 drücken 👍🏽 — 𝄞 end";
    ChatWindow open;
    ASSERT_TRUE(open.window);
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_V] = 'V';
    io.KeyMap[ImGuiKey_A] = 'A';
    io.KeyMap[ImGuiKey_C] = 'C';
    ImGui::SetClipboardText(text.c_str());
    ASSERT_TRUE(open.click("chat-input"));
    auto shortcut = [&](int key) {
        io.KeyCtrl = true;
        io.KeysDown[key] = true;
        open.frame();
        io.KeysDown[key] = false;
        open.frame();
        io.KeyCtrl = false;
    };
    shortcut('V');
    EXPECT_EQ(open.window->chat_draft, text);
    // Copied out of the field, the text is whole again.
    ImGui::SetClipboardText("");
    shortcut('A');
    shortcut('C');
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), text);
    open.ui.press_key(13, open.draw());
    open.frames(2);
    EXPECT_EQ(open.sent(), Strings{fmt::format("chat '{}'", text)});
}

TEST(ChatPanel, AfterALongLineTheEmptiedBoxShowsItsHintFromTheStart) {
    ChatWindow open;
    ASSERT_TRUE(open.window);
    ASSERT_TRUE(open.click("chat-input"));
    open.type(std::string(200, 'w'));
    // The box scrolled along with the typing.
    EXPECT_GT(ImGui::GetCurrentContext()->InputTextState.ScrollX, 0.0f);
    open.ui.press_key(13, open.draw());
    open.frames(3);
    EXPECT_EQ(open.window->chat_draft, "");
    EXPECT_EQ(ImGui::GetCurrentContext()->InputTextState.ScrollX, 0.0f);
}

}  // namespace
