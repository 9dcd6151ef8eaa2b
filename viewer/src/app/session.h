// The App's side of a connected session: the real connect sequence behind the App's connect
// service, and the session window that takes over a connected session.
#pragma once

#include <memory>

#include "app/app.h"
#include "session/session.h"
#include "session_ui/window.h"

namespace app {

// The connect service of the real program: `session::connect` with the App's clipboard layer.
ConnectResult connect_session(ConnectRequest request, session::ConnectOptions options = {});

// Wraps a connected session so that the App can open its window; `window_options` fills what the
// App's arguments leave open (tests give the AI key check and the statistics clock).
ConnectedSession connected(std::unique_ptr<session::Session> session, session_ui::OpenArgs window_options = {});

// The session window of a connected session, as the App drives it; a window whose assistant
// listens to the call starts the voice threads (`ai::voice::start`) unless `window_options` has
// its own start.
std::unique_ptr<SessionView> open_session_window(std::unique_ptr<session::Session> session, SessionWindowArgs args,
                                                 session_ui::OpenArgs window_options = {});

}  // namespace app
