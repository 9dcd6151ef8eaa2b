// The wire names of keys: what Message::Key carries for a key the supporter presses.
#pragma once

#include <optional>
#include <string_view>

#include <SDL2/SDL_keycode.h>

namespace session {

// The wire name of the key with this SDL key code ("Down", "Enter", "a", "F1", ...), or none for
// a key the host is not sent (Insert, the Copy, Cut and Paste keys, F13 and later and every other
// key outside the table). The keypad's Enter, digits, minus, period, divide and plus give the
// names of their main-block keys; its asterisk gives none.
std::optional<std::string_view> key_name(SDL_Keycode key);

}  // namespace session
