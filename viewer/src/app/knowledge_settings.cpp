// The contents of the KNOWLEDGE BASE section of the Settings page.
#include "app/pages.h"
#include "app/widgets.h"
#include "gui/frame.h"
#include "gui/widgets.h"

namespace app {

void knowledge_settings(App&) {
    gui::min_width(ImGui::GetContentRegionAvail().x);
    gui::text("Adding documents to the knowledge base isn't available in this version yet.", gui::FontStyle::Regular,
              12, colour::secondary_text);
}

}  // namespace app
