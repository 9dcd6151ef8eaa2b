// The App's side of the recording player: the player of a recording file as the App's player view.
#pragma once

#include <filesystem>

#include "app/app.h"
#include "player/player.h"

namespace app {

// Opens the player on `path` (the player's own error texts when it can't).
PlayerResult open_player(const std::filesystem::path& path, player::PlayerOptions options = {});

}  // namespace app
