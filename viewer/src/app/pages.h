// The pages of the home window and the pieces they are drawn from. Each draws into the current
// toolkit window during `App::update` and reads and writes the App's fields directly.
#pragma once

#include <string>
#include <string_view>

#include "app/app.h"

namespace app {

// Home page: the first row with the connect card.
void home_top_row(App& app, gui::Frame& frame);
// The connect card's contents: title, hint, the two fields, the remember box and the button.
void connect_panel(App& app, gui::Frame& frame);
// The two equal columns of the connect card: "Remote ID" and "Code or password". `submit` becomes
// true when Enter ends the editing of either field in this frame.
void connect_form(std::string& remote_id, std::string& code, bool& submit);
// "Connect  ➡", or the spinner and "Connecting to {}…" while a connect is pending (then `submit`
// is ignored, so no second connect can start from the form).
void connect_button(App& app, gui::Frame& frame, bool submit);

// The code looks like a password (masked, remembered): without surrounding white space it holds a
// character other than the ASCII digits or is 7 or more characters long.
bool looks_like_password(std::string_view code);

// Title rows above the saved-computers list.
void home_computers_title(App& app);
void saved_computers_title(App& app);
void search_box(std::string& search_text);
void see_all_link(const Book& book, HomePage& page);

}  // namespace app
