#include "session_ui/chat_panel.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "gui/frame.h"
#include "gui/look.h"
#include "gui/widgets.h"
#include "session_ui/look.h"

namespace session_ui {

namespace {

constexpr float bubble_text_width = 240;
constexpr gui::Margin bubble_margin{12, 12, 8, 8};
constexpr gui::Rgb own_fill = gui::colour::primary;
constexpr gui::Rgb own_text = gui::colour::white;
constexpr gui::Rgb other_fill = gui::colour::neutral_fill;
constexpr gui::Rgb other_text = gui::colour::text;
constexpr float input_row_height = 48;  // the room under the lines: the rule and the input row

// The width a bubble's text wraps at: 240, or less in a panel too narrow for a bubble of 264.
float bubble_wrap_width() {
    return std::max(1.0f, std::min(bubble_text_width, ImGui::GetContentRegionAvail().x - bubble_margin.left -
                                                          bubble_margin.right));
}

// The size of a text of size 13 wrapped at the bubble's width, as chat_bubble draws it.
ImVec2 bubble_text_size(std::string_view text) {
    return gui::wrapped_size(text, gui::FontStyle::Regular, 13, bubble_wrap_width());
}

// Moves the cursor so that an item `width` wide ends at the right edge of the available width
// (on a whole point, so that it doesn't reach past that edge).
void align_right(float width) {
    const float room = ImGui::GetContentRegionAvail().x;
    if (room > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::floor(room - width));
}

}  // namespace

std::string chat_line_header(const protocol::ChatLine& line) { return fmt::format("{} · {}", line.from, line.time); }

std::string people_text(std::uint32_t viewers) {
    return fmt::format("{} people", static_cast<std::uint64_t>(viewers) + 1);
}

void chat_panel(SessionWindow& window) {
    // Showing the panel is what reads the lines; the drawing works on a copy, so the receive thread
    // can add lines meanwhile (they show in the next frame).
    auto [lines, viewers] = window.session->state->with([](session::SessionState& s) {
        s.chat_received = 0;
        return std::pair{s.chat, s.viewers};
    });

    chat_header(viewers, window.side_panel);
    rule(gui::colour::divider);

    const float height = std::max(0.0f, ImGui::GetContentRegionAvail().y - input_row_height);
    ImGui::BeginChild("chat-lines", ImVec2(0, height), false, ImGuiWindowFlags_NoBackground);
    // At the bottom before this frame's lines: the view follows them; scrolled up, it stays.
    const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
    chat_lines(lines);
    if (at_bottom) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();

    rule(gui::colour::divider);
    chat_input_row(*window.session, window.chat_draft);
}

void chat_header(std::uint32_t viewers, SidePanel& side_panel) {
    const std::string people = people_text(viewers);
    gui::row({{gui::text_size("Chat", gui::FontStyle::Strong, 15), [] { gui::text("Chat", gui::FontStyle::Strong, 15); }},
              {gui::text_size(people, gui::FontStyle::Regular, 12),
               [&] { gui::text(people, gui::FontStyle::Regular, 12, gui::colour::secondary_text); }}},
             {{close_button_size(), [&] { close_chat_button(side_panel); }}}, ImGui::GetStyle().ItemSpacing.x);
}

void close_chat_button(SidePanel& side_panel) {
    if (close_button("close-chat", "Close chat")) side_panel = SidePanel::None;
}

void chat_lines(const std::vector<protocol::ChatLine>& lines) {
    if (lines.empty()) {
        gui::text_wrapped("Write a message to the remote computer and the other viewers.", gui::FontStyle::Regular, 13,
                          gui::colour::secondary_text);
        return;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        chat_message_view(lines[i]);
        ImGui::PopID();
        ImGui::Dummy(ImVec2(0, 6));
    }
}

void chat_message_view(const protocol::ChatLine& line) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
    const std::string header = chat_line_header(line);
    // Own lines keep to the right edge, every other line to the left.
    if (line.mine) align_right(gui::text_size(header, gui::FontStyle::Regular, 11).x);
    gui::text_cut(header, gui::FontStyle::Regular, 11, gui::colour::secondary_text);
    const float wrap = bubble_wrap_width();
    if (line.mine) align_right(bubble_text_size(line.text).x + bubble_margin.left + bubble_margin.right);
    gui::FrameLook look;
    look.fill = line.mine ? own_fill : other_fill;
    look.rounding = 12;
    look.margin = bubble_margin;
    gui::frame(look, [&] { chat_bubble(line, wrap); });
    ImGui::PopStyleVar();
}

void chat_bubble(const protocol::ChatLine& line, float wrap_width) {
    gui::text_in_width(line.text, gui::FontStyle::Regular, 13, line.mine ? own_text : other_text, wrap_width);
}

void chat_input_row(session::Session& session, std::string& chat_draft) {
    const float width = ImGui::GetContentRegionAvail().x - 70;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    // The box in an area of width × 38, the button after it.
    const bool enter = chat_text_edit(chat_draft, width - 22);
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, start.x + width), start.y));
    const bool send = gui::primary_button("Send", true, ImVec2(62, 36));
    // A draft of blanks only sends nothing and stays as it is.
    if ((enter || send) && protocol::limit_text(chat_draft)) {
        session.send_chat(chat_draft);
        chat_draft.clear();
        // The box takes the keyboard back, so the next message can be typed at once.
        gui::focus_field(chat_input_field);
    }
}

bool chat_text_edit(std::string& chat_draft, float width) {
    return framed_text_edit(chat_input_field, chat_draft, "Type a message…", width, 36);
}

bool framed_text_edit(std::string_view id, std::string& text, std::string_view hint, float width, float min_height) {
    return gui::text_field(id, text, hint, width, min_height).submitted;
}

}  // namespace session_ui
