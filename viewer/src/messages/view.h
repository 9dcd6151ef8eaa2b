// The view of the messages log, drawn by the home window's Messages page and the session window's
// messages panel.
#pragma once

namespace messages {

// Draws the log from a snapshot taken under its lock: the header with the count, "Clear" and
// "Copy all", then a scroll area ("messages") that sticks to the bottom, one row per entry (the
// time in monospace, the text coloured by kind). Marks every entry as seen.
void show();

}  // namespace messages
