// The Recordings page of the home window.
#include "app/pages.h"
#include "app/widgets.h"
#include "gui/widgets.h"

namespace app {

void recordings_page(App&, gui::Frame&) {
    title_row("Recordings", 20, 0, 0, {});
    card(card_margin, [] {
        gui::text_wrapped("Recorded sessions appear here.", gui::FontStyle::Regular, gui::body_size,
                          colour::secondary_text);
    });
}

}  // namespace app
