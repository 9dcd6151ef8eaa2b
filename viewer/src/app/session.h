// The App's side of a connected session: the real connect sequence behind the App's connect
// service, and the plain session view that holds the session until the full session window takes
// its place.
#pragma once

#include <memory>

#include "app/app.h"
#include "session/session.h"

namespace app {

// The connect service of the real program: `session::connect` with the App's clipboard layer.
ConnectResult connect_session(ConnectRequest request, session::ConnectOptions options = {});

// Wraps a connected session so that the App can open its window.
ConnectedSession connected(std::unique_ptr<session::Session> session);

// A plain view of a running session: the remote picture scaled into the window and a Disconnect
// button; it hands the audio choices to the engine each frame and runs recordings.
std::unique_ptr<SessionView> open_basic_session_view(std::unique_ptr<session::Session> session,
                                                     SessionWindowArgs args);

}  // namespace app
