// The connect card of the Home page and its state: what is typed into it, the password key waiting
// to be remembered, and the connect in progress (which the saved computers' cards respect too).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/home.h"
#include "app/views.h"
#include "gui/result_slot.h"
#include "gui/window.h"

namespace app {

// The connect in progress: the ID it was started for and the slot its thread fills.
struct PendingConnect {
    std::string id;
    gui::ResultSlot<ConnectResult> result;
};

struct ConnectForm {
    // What is typed in "Remote ID", kept as typed (blanks, dashes and all).
    std::string remote_id_text;
    // What is typed in "Code or password"; emptied after a successful connect.
    std::string code_text;
    // The box that remembers a password; ticked on every start of the program.
    bool remember_ticked = true;
    // The password key to remember for the computer of the pending connect once it succeeds.
    std::optional<std::string> remember_password;
    // Set by App::connect, taken by the App's update when its result arrives.
    std::optional<PendingConnect> pending_connect;
};

// Starts a connect to the host with the secret (App::connect): the access code, or the password
// key when `with_password`. Its result arrives through the form's `pending_connect`.
using StartConnect = std::function<void(std::string host_id, std::string secret, bool with_password)>;

// Home page: the first row with the connect card.
void home_top_row(ConnectForm& form, HomeWindow& home, const StartConnect& connect, gui::Frame& frame);
// The connect card's contents: title, hint, the two fields, the remember box and the button.
void connect_panel(ConnectForm& form, HomeWindow& home, const StartConnect& connect, gui::Frame& frame);
// The two equal columns of the connect card: "Remote ID" and "Code or password". `submit` becomes
// true when Enter ends the editing of either field in this frame.
void connect_form(std::string& remote_id, std::string& code, bool& submit);
// The names of the two fields (for gui::focus_field).
inline constexpr std::string_view remote_id_field = "remote-id";
inline constexpr std::string_view code_field = "code";
// "Connect  ➡", or the spinner and "Connecting to {}…" while a connect is pending (then `submit`
// is ignored, so no second connect can start from the form).
void connect_button(ConnectForm& form, HomeWindow& home, const StartConnect& connect, gui::Frame& frame, bool submit);
// The Connect action: checks the ID and the code, turns a password into its password key (kept to
// be remembered when the box is ticked) and starts the connect. An input error only puts up the
// error notice.
void submit_connect(ConnectForm& form, HomeWindow& home, const StartConnect& connect);

// The code looks like a password (masked, remembered): without surrounding white space it holds a
// character other than the ASCII digits or is 7 or more characters long.
bool looks_like_password(std::string_view code);

}  // namespace app
