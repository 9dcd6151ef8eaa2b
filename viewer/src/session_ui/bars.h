// The one-line bars under the toolbar: another viewer's request for control, this viewer's own
// pending request, and the toast.
#pragma once

#include <string>
#include <string_view>

#include "session/session.h"
#include "session/state.h"

namespace session_ui {

// Another viewer asks for control: its initial, the question, and "Allow" and "Deny" at the right.
void control_request_bar(session::Session& session, const session::ControlRequestEntry& request);
void control_request_row(session::Session& session, const session::ControlRequestEntry& request);
void control_request_text(std::string_view name);
void control_request_buttons(session::Session& session, const session::ControlRequestEntry& request);

// This viewer's request waits for `controller`: the text, and "Cancel request" at the right.
void request_pending_bar(session::Session& session, std::string_view controller);
void request_pending_row(session::Session& session, std::string_view controller);
void request_pending_text(std::string_view controller);
void cancel_request_button(session::Session& session);
// The controller's name when the host names none.
std::string_view default_controller_text();

// The toast's text.
void toast_bar(std::string_view text);
void toast_row(std::string_view text);
void toast_text(std::string_view text);

// The initial of a requester's badge: the upper-case form of the first letter or digit of the
// name (all of its characters), or "?" when there is none.
std::string requester_initial(std::string_view name);

}  // namespace session_ui
