// The home window's frame: the side navigation, the notice card above the page, and the pieces
// around the saved-computers list. The page shown and the notice live in `HomeWindow`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/book.h"
#include "gui/widgets.h"

namespace app {

struct RecordingsPage;

// The page shown in the home window.
enum class HomePage : std::uint8_t { Home = 0, SavedComputers = 1, Recordings = 2, Messages = 3, Settings = 4 };

// What the home window's frame keeps between frames: the page shown and the notice at the top of
// the central panel, which every page and the App put up.
struct HomeWindow {
    HomePage page = HomePage::Home;
    std::optional<std::string> notice;
    // Draw the notice in the error style.
    bool notice_is_error = false;

    // Puts up a notice in place of the one shown, in the error or the information style.
    void show_notice(std::string text, bool is_error);
};

// The navigation row's label of `page` ("Messages ({})" while unseen messages wait elsewhere).
std::string nav_label(HomePage page, std::uint64_t unseen, HomePage current);

// The side panel: the header, the navigation rows (choosing the Recordings page lists its folder
// anew) and this computer's card at its foot.
void side_panel(HomeWindow& home, RecordingsPage& recordings, std::string_view device_id);
void side_header();
void this_computer_card(std::string_view device_id);
// The notice card's row: the text and "✖", which dismisses the notice.
void notice_row(const std::string& notice, gui::Rgb text_colour, HomeWindow& home);
void messages_page();

// Title rows above the saved-computers list.
void home_computers_title(const Book& book, HomePage& page);
void saved_computers_title(std::string& search_text);
void search_box(std::string& search_text);
void see_all_link(const Book& book, HomePage& page);

}  // namespace app
