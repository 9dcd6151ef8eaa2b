// The real program under a private X server: the Recordings page lists a recording made
// beforehand, "▶ Play" shows its picture in the player, and Close returns to the page.
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "h264_stream.h"
#include "program_window.h"
#include "recording_file.h"
#include "screenshot.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Picture;
using testing_support::Pixel;

const std::string program = VARNHOLT_BINARY_DIR "/viewer/varnholt";

constexpr Pixel primary{37, 99, 235};
constexpr int side_width = 220;

constexpr Pixel nav_row_selected{239, 244, 255};
constexpr int recordings_row_y = 186;

// The side navigation's Recordings row shows selected: the window draws the Recordings page.
bool recordings_row_selected(const Picture& shot) {
    for (int y = recordings_row_y - 12; y <= recordings_row_y + 12; ++y) {
        for (int x = 4; x < side_width - 4; ++x) {
            if (shot.at(x, y) == nav_row_selected) return true;
        }
    }
    return false;
}

// The middle of the first area of the main button's blue in the central panel: the first card's
// "▶ Play".
std::optional<std::pair<int, int>> play_button(const Picture& shot) {
    return testing_support::find_area(shot, primary, 40, 10, side_width + 20);
}

// The eight bars of the test picture, 320 × 240, shown at its own size in the middle of the
// player's picture area: what doesn't match, empty when all do.
std::string bar_mismatches(const Picture& shot) {
    // The area between the top bar (50 high) and the transport bar (54 high), 14 inside its edges.
    const int area_left = 14, area_top = 50 + 14, area_width = shot.width - 28, area_height = shot.height - 50 - 54 - 28;
    const int left = area_left + (area_width - 320) / 2, top = area_top + (area_height - 240) / 2;
    std::string mismatches;
    for (std::size_t bar = 0; bar < h264_stream::bar_count; ++bar) {
        const int x = left + static_cast<int>(bar) * 40 + 20, y = top + 90;
        const auto& rgb = h264_stream::bar_rgb[bar];
        const Pixel wanted{rgb[0], rgb[1], rgb[2]};
        const Pixel seen = shot.at(x, y);
        if (!seen.near(wanted, 16)) {
            std::ostringstream text;
            text << "bar " << bar << " at " << x << "," << y << " is " << seen << ", not " << wanted << "; ";
            mismatches += text.str();
        }
    }
    return mismatches;
}

TEST(RecordingsWindow, PlayShowsTheRecordedPictureAndCloseReturnsToThePage) {
    testing_support::VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    ASSERT_FALSE(testing_support::find_program("xdotool").empty());
    ASSERT_FALSE(testing_support::find_program("import").empty());

    testing_support::TempFolder home;
    auto units = h264_stream::encode_test_stream(320, 240, 3);
    ASSERT_TRUE(units) << units.error();
    recording_file::Builder file(recording_file::header("Front desk"));
    for (std::uint32_t i = 0; i < units->size(); ++i) file.video(i * 1000, (*units)[i].keyframe, 320, 240, (*units)[i].data);
    ASSERT_TRUE(file.write(home / "Varnholt Recordings" / "Front desk 2024-03-05 14-07.vhrec"));

    testing_support::ChildEnvironment environment = testing_support::graphics_environment(display.name());
    environment.unset.push_back("XDG_CONFIG_HOME");
    environment.set["HOME"] = home.path().string();
    environment.set["VARNHOLT_DATA_DIR"] = (home / "data").string();
    environment.set["SDL_AUDIODRIVER"] = "dummy";
    testing_support::RunningChild child({program}, environment, (home / "output.txt").string());
    ASSERT_TRUE(child.started());

    testing_support::ProgramWindow shown{.display = display.name(), .shot_file = home / "shot.ppm", .process = &child};
    shown.window = shown.until_window("^Varnholt$", 120s, 250ms);
    const std::string& window = shown.window;
    // Waits until a screenshot passes `check`, giving that screenshot.
    const auto until = [&](const std::function<bool(const Picture&)>& check) {
        return shown.until_seen(
            [&](const Picture& picture) { return check(picture) ? std::optional<Picture>(picture) : std::nullopt; }, 120s);
    };

    // The home window, then the Recordings row of the side navigation.
    ASSERT_TRUE(until([](const Picture& p) { return p.at(700, 420) == Pixel{244, 246, 249}; })) << child.output();
    ASSERT_TRUE(testing_support::click_window(display.name(), window, 110, recordings_row_y));
    // Only in a picture of the Recordings page: until the window has drawn the click, the home
    // page's Connect button is the central panel's blue.
    std::optional<std::pair<int, int>> play;
    ASSERT_TRUE(until([&](const Picture& p) { return recordings_row_selected(p) && (play = play_button(p)).has_value(); }))
        << child.output();

    // "▶ Play": the player shows the recording's first picture.
    ASSERT_TRUE(testing_support::click_window(display.name(), window, play->first, play->second));
    std::string mismatches;
    auto playing = until([&](const Picture& p) { return (mismatches = bar_mismatches(p)).empty(); });
    ASSERT_TRUE(playing) << mismatches << "\n" << child.output();

    // Close, at the right end of the top bar: the page again, with its card.
    ASSERT_TRUE(testing_support::click_window(display.name(), window, playing->width - 14 - 25, 25));
    ASSERT_TRUE(until([&](const Picture& p) { return play_button(p).has_value() && !bar_mismatches(p).empty(); }))
        << child.output();

    testing_support::ChildResult ended = child.stop(30s);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.exit_code, 0) << ended.output;
    EXPECT_NE(ended.output.find("playing recording "), std::string::npos) << ended.output;
}

}  // namespace
