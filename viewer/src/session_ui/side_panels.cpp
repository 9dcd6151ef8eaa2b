#include "session_ui/side_panels.h"

#include <string_view>

#include "gui/widgets.h"
#include "messages/view.h"
#include "session_ui/look.h"

namespace session_ui {

namespace {

// A panel whose body comes later: its title, its close button and a line saying what it will hold.
void placeholder(SessionWindow& window, std::string_view title, std::string_view close_tooltip, std::string_view text) {
    const ImVec2 close = close_button_size();
    row({{gui::text_size(title, gui::FontStyle::Strong, 15), [&] { gui::text(title, gui::FontStyle::Strong, 15); }}},
        {{close, [&] {
              if (close_button(title, close_tooltip)) window.side_panel = SidePanel::None;
          }}},
        ImGui::GetStyle().ItemSpacing.x);
    rule(colour::light_rule);
    gui::text_wrapped(text, gui::FontStyle::Regular, 13, colour::grey_text);
}

}  // namespace

void chat_panel(SessionWindow& window) {
    placeholder(window, "Chat", "Close chat", "The session chat appears here.");
}

void files_panel(SessionWindow& window) {
    placeholder(window, "Files", "Close files", "The remote computer's files and the transfers appear here.");
}

void ai_panel(SessionWindow& window) {
    placeholder(window, "AI Assistant", "Close the assistant", "The assistant's suggestions appear here.");
}

void messages_panel() { messages::show(); }

}  // namespace session_ui
