// The AI ASSISTANT section of the Settings page.
#include "app/pages.h"
#include "app/widgets.h"
#include "gui/frame.h"
#include "gui/widgets.h"

namespace app {

void ai_settings_section(App& app) {
    section_header("AI ASSISTANT");
    card(card_margin, [&] { ai_settings(app); });
}

void ai_settings(App&) {
    gui::min_width(ImGui::GetContentRegionAvail().x);
    gui::text("AI support assistant", gui::FontStyle::Strong, gui::body_size);
    gui::text("Setting up the assistant isn't available in this version yet.", gui::FontStyle::Regular, 12,
              colour::secondary_text);
}

}  // namespace app
