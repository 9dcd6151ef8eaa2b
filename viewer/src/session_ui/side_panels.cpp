#include "session_ui/side_panels.h"

#include "gui/widgets.h"
#include "messages/view.h"
#include "session_ui/look.h"

namespace session_ui {

void side_panel_title(SessionWindow& window, std::string_view title, std::string_view close_tooltip) {
    const ImVec2 close = close_button_size();
    row({{gui::text_size(title, gui::FontStyle::Strong, 15), [&] { gui::text(title, gui::FontStyle::Strong, 15); }}},
        {{close, [&] {
              if (close_button(title, close_tooltip)) window.side_panel = SidePanel::None;
          }}},
        ImGui::GetStyle().ItemSpacing.x);
    rule(colour::light_rule);
}

void placeholder_panel(SessionWindow& window, std::string_view title, std::string_view close_tooltip,
                       std::string_view text) {
    side_panel_title(window, title, close_tooltip);
    gui::text_wrapped(text, gui::FontStyle::Regular, 13, colour::grey_text);
}

void messages_panel() { messages::show(); }

}  // namespace session_ui
