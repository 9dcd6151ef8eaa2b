// The player in the real window and event loop on a private X server, dragged with xdotool at a
// person's pace and at machine pace: the seek handle seeks exactly to where it was let go, and the
// chat column's edge resizes it by as much as it moved.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "fake_audio.h"
#include "live_window.h"
#include "player/clip.h"
#include "player/player.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LiveDriver;

using testing_support::Pace;
using testing_support::paces;

// The window showing one player, paused.
class PlayerApplication final : public gui::Application {
public:
    explicit PlayerApplication(player::Player& player) : player_(player) {}
    void update(gui::Frame& frame) override { player_.show(frame); }

private:
    player::Player& player_;
};

// Runs `drive` with the player open on the test clip (with chat when `chat`), paused at 0.
void with_player(bool chat, const std::function<void(LiveDriver&, player::Player&)>& drive) {
    testing_support::TempFolder dir;
    testing_support::ScopedEnv data("VARNHOLT_DATA_DIR", dir.path().string());
    const auto path = dir / "Front desk 2024-03-05 14-07.vhrec";
    ASSERT_TRUE(player_clip::clip_recording(chat).write(path));
    auto audio_host = std::make_shared<fake_audio::FakeHost>(std::vector<fake_audio::DeviceSpec>{fake_audio::speaker("Speaker")});
    audio_host->set_default_output("Speaker");
    player::PlayerOptions options;
    options.audio.host = audio_host;
    auto opened = player::Player::open(path, options);
    ASSERT_TRUE(opened) << opened.error();
    player::Player& player = **opened;
    player.playing = false;
    const std::string skipped = testing_support::run_live_window(
        gui::WindowOptions{},
        [&](const gui::CreationContext&) { return std::make_unique<PlayerApplication>(player); },
        [&](LiveDriver& d) { drive(d, player); });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(LivePlayer, DraggingTheHandleSeeksExactlyWhereItWasLetGo) {
    with_player(false, [](LiveDriver& d, player::Player& player) {
        const auto slider = d.until_widget("seek");
        ASSERT_TRUE(slider) << "no seek slider";
        const float y = std::floor(testing_support::centre(*slider).y);
        const float width = slider->max.x - slider->min.x;
        float from = slider->min.x + 2;
        int round = 0;
        for (const Pace& pace : paces) {
            // The handle starts where the last round left it, at the position sought then.
            const float to = std::floor(slider->min.x + width * (round++ == 0 ? 0.7f : 0.35f));
            // The value at the pointer, as the toolkit's slider works it out (the handle's middle
            // runs between its half widths from the rail's ends, the rail keeping 2 points free).
            double expected = 0;
            ASSERT_TRUE(d.on_ui([&] {
                const float rail = width - 4;
                const float grab = std::min(ImGui::GetStyle().GrabMinSize, rail);
                const float low = slider->min.x + 2 + grab * 0.5f;
                const float t = std::clamp((to - low) / (rail - grab), 0.0f, 1.0f);
                const double high = std::max(static_cast<double>(player.duration_ms()), 1.0);
                expected = std::floor(0.0 + (high - 0.0) * t);
            }));
            d.x.xdotool(testing_support::drag(d.x, ImVec2(from, y), ImVec2(to, y), 6, pace));
            double position = -1;
            d.until(
                [&] {
                    position = player.position_ms;
                    return !player.slider_drag && position == expected;
                },
                20s);
            EXPECT_EQ(position, expected) << pace.name;
            EXPECT_GT(expected, 0) << pace.name;
            from = to;
        }
    });
}

TEST(LivePlayer, TheChatColumnsEdgeResizesItByTheDrag) {
    with_player(true, [](LiveDriver& d, player::Player& player) {
        for (const Pace& pace : paces) {
            const auto edge = d.until_widget("resize chat");
            ASSERT_TRUE(edge) << "no chat column";
            float before = 0;
            ASSERT_TRUE(d.on_ui([&] { before = player.chat_width; }));
            const ImVec2 grip(std::floor(testing_support::centre(*edge).x), std::floor(testing_support::centre(*edge).y));
            d.x.xdotool(testing_support::drag(d.x, grip, ImVec2(grip.x - 100, grip.y), 5, pace));
            float after = 0;
            d.until(
                [&] {
                    after = player.chat_width;
                    return after == before + 100;
                },
                20s);
            EXPECT_EQ(after, before + 100) << pace.name;
        }
    });
}

}  // namespace
