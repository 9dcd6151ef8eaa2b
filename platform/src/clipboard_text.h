// The text on the desktop's clipboard, read in any size. SDL 2 reads an X11 selection only when its
// owner hands it over in one piece, and gives nothing for the incremental transfers (INCR) in which
// owners hand over large texts; so on X11 the selection is read here, through an X connection of
// its own (Xlib, from the library SDL's X11 driver loads, opened the first time it is needed),
// piece by piece when the owner sends it so. Elsewhere (Wayland) SDL's clipboard is read.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace platform::clipboard {

// The clipboard's text (UTF-8); absent when it holds none, or its owner gave no answer, or no
// further piece of it, within `patience`. Runs on the thread that started SDL's video: SDL's events
// are pumped while the owner answers, so that a text this program owns (which SDL hands over) is
// read too.
std::optional<std::string> read_text(std::chrono::milliseconds patience = std::chrono::milliseconds(1000));

// Puts `text` on the clipboard through SDL, which hands it to other programs; SDL's error text when
// it can't. Until another program takes the clipboard, read_text gives this text from SDL at once.
// On the thread that started SDL's video.
std::expected<void, std::string> write_text(const std::string& text);

}  // namespace platform::clipboard
