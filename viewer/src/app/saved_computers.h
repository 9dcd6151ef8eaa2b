// The saved computers as cards (the Saved computers page, and the first six on the Home page) and
// the state those pages keep: the search text and the card being renamed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/book.h"
#include "app/connect_form.h"
#include "app/home.h"
#include "app/services.h"
#include "gui/window.h"

namespace app {

struct SavedComputersPage {
    // The search field of the Saved computers page; the list is narrowed by it as it is typed.
    std::string search_text;
    // The card whose label is being edited (its ID) and the text being edited; it survives page
    // switches.
    std::optional<std::pair<std::string, std::string>> renaming;
};

// How a card connects: it fills the connect form (and waits while the form's connect is pending),
// reads a remembered password key and starts the connect.
struct CardConnect {
    ConnectForm& form;
    const Services::Protect& unprotect;
    const StartConnect& start;
};

// The saved computers as cards in rows of three; `limit` is the Home page's six. A card's actions
// change the book, put up the notice and return to the Home page.
void saved_computers_view(SavedComputersPage& page, Book& book, HomeWindow& home, const CardConnect& connect,
                          gui::Frame& frame, std::optional<std::size_t> limit);
// The entries to show, from the sorted list: with no limit and a query, those whose lower-cased
// label contains it or whose ID contains it without its blanks; then at most `limit`.
std::vector<Entry> filter_computers(const std::vector<Entry>& sorted, std::string_view query,
                                    std::optional<std::size_t> limit);
// "last used today", "… yesterday", "… {} days ago" (2 to 13), "… {} weeks ago" (from 14 days).
std::string last_used_text(std::uint64_t last_used, std::uint64_t now);
std::string last_used_text(std::uint64_t last_used);

}  // namespace app
