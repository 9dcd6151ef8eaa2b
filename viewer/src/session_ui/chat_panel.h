// The chat panel: the session chat shared by the remote user and every viewer of the computer, in
// bubbles (own lines on the right in blue, the others' on the left in grey), and the box in which
// the supporter writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "message.h"
#include "session_ui/window.h"

namespace session_ui {

// The body of the "chat" side panel. Drawing it marks every line as read.
void chat_panel(SessionWindow& window);
// "Chat", the people count and the close button.
void chat_header(std::uint32_t viewers, SidePanel& side_panel);
// The frameless "✖"; a click closes the panel.
void close_chat_button(SidePanel& side_panel);
// The content of the "chat-lines" scroll area: the lines oldest first, or the hint when there are none.
void chat_lines(const std::vector<protocol::ChatLine>& lines);
// One line: its grey "{from} · {time}" header over its bubble.
void chat_message_view(const protocol::ChatLine& line);
// The text inside a bubble, wrapped at `wrap_width`: 240 points, less in a panel too narrow.
void chat_bubble(const protocol::ChatLine& line, float wrap_width);
// The text box and Send; Enter or Send sends the draft and keeps the keyboard in the box.
void chat_input_row(session::Session& session, std::string& chat_draft);
// The name of the text box of the input row (for gui::focus_field).
inline constexpr std::string_view chat_input_field = "chat-input";
// The text box of the input row, `width` points wide; true when Enter was pressed in it.
bool chat_text_edit(std::string& chat_draft, float width);

// A single-line text box without a frame of its own inside a frame with a 1-point border
// (213, 219, 227), corner radius 9, fill (248, 250, 252) and 10 points left and right, at least
// `min_height` high. True when Enter was pressed in it (it let go of the keyboard with Enter).
bool framed_text_edit(std::string_view id, std::string& text, std::string_view hint, float width, float min_height);

// The header line of a chat line: "{from} · {time}".
std::string chat_line_header(const protocol::ChatLine& line);
// The people in the session: the viewers and the person at the remote computer.
std::string people_text(std::uint32_t viewers);

}  // namespace session_ui
