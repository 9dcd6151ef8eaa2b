// The App's side of the recording player: player::Player behind the App's player view.
#include "app/player.h"

namespace app {

namespace {

class PlayerWindow final : public PlayerView {
public:
    explicit PlayerWindow(std::unique_ptr<player::Player> player) : player_(std::move(player)) {}
    bool show(gui::Frame& frame) override { return player_->show(frame); }

private:
    std::unique_ptr<player::Player> player_;
};

}  // namespace

PlayerResult open_player(const std::filesystem::path& path, player::PlayerOptions options) {
    auto opened = player::Player::open(path, std::move(options));
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::make_unique<PlayerWindow>(std::move(*opened));
}

}  // namespace app
