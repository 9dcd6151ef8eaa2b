// The real program's home window under a private X server, checked by screenshot pixels: the side
// panel's border column, a card's one-pixel border, a long message wrapped inside its card, the
// clicked navigation row (and only it) highlighted after one xdotool click, and the application
// name the window system is given (read with xprop).
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "child_process.h"
#include "messages/log.h"
#include "program_window.h"
#include "screenshot.h"
#include "temp_folder.h"
#include "ui_harness.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildEnvironment;
using testing_support::Picture;
using testing_support::Pixel;

const std::string program = VARNHOLT_BINARY_DIR "/viewer/varnholt";

const Pixel white{255, 255, 255};
const Pixel panel_fill{0xF4, 0xF6, 0xF9};
const Pixel border{0xE3, 0xE8, 0xEF};
const Pixel row_selected{0xEF, 0xF4, 0xFF};

// A pixel of a WARN message's text (210, 130, 30), also where its edges fade into the white card:
// clearly orange, which nothing else on the page is.
bool warn_coloured(const Pixel& p) { return p.r > p.g + 30 && p.g > p.b + 30; }

// The centre of a home-window widget, found by drawing the window headless at the same size.
ImVec2 widget_centre(std::string_view label) {
    testing_support::UiHarness ui(ImVec2(1120, 720));
    app::App state;
    app::apply_style();
    messages::mark_seen();
    for (int i = 0; i < 2; ++i) ui.frame([&](gui::Frame& frame) { app::home_window(state, frame); });
    const gui::WidgetRecord* widget = ui.widgets().find(label);
    if (!widget) return ImVec2(-1, -1);
    return ImVec2((widget->min.x + widget->max.x) * 0.5f, (widget->min.y + widget->max.y) * 0.5f);
}

// The program on its own X server with a data folder of its own.
class HomeWindow : public ::testing::Test, protected testing_support::ProgramWindow {
protected:
    void SetUp() override {
        if (server.name().empty()) GTEST_SKIP() << "Xvfb is not available";
        ASSERT_FALSE(testing_support::find_program("xdotool").empty());
        ASSERT_FALSE(testing_support::find_program("import").empty());
        display = server.name();
        shot_file = folder / "shot.ppm";
    }

    // Starts the program and waits for its window.
    void start() {
        ChildEnvironment environment = testing_support::graphics_environment(display);
        environment.unset.push_back("SDL_VIDEO_X11_WMCLASS");
        environment.set["VARNHOLT_DATA_DIR"] = data_folder.string();
        environment.set["XDG_CONFIG_HOME"] = (folder / "config").string();
        environment.set["XDG_DATA_HOME"] = (folder / "share").string();
        child = std::make_unique<testing_support::RunningChild>(std::vector<std::string>{program}, environment,
                                                                (folder / "output.txt").string());
        ASSERT_TRUE(child->started());
        process = child.get();
        window = until_window("^Varnholt$", 120s);
        ASSERT_FALSE(window.empty()) << "no window appeared\n" << child->output();
        // Input is taken once the home window is drawn: its Home row shows selected.
        const int home_row = static_cast<int>(widget_centre("Home").y);
        ASSERT_EQ(until_shown([&](const Picture& picture) {
                      return picture.at(190, home_row) == row_selected ? std::string() : std::string("not drawn yet");
                  }),
                  "")
            << child->output();
    }
    void TearDown() override {
        if (child) {
            testing_support::ChildResult ended = child->stop(30s);
            EXPECT_EQ(ended.exit_code, 0) << ended.output;
        }
    }

    testing_support::VirtualDisplay server;
    testing_support::TempFolder folder;
    std::filesystem::path data_folder = folder / "data";
    std::unique_ptr<testing_support::RunningChild> child;
};

TEST_F(HomeWindow, OnePointBordersAreOnePixelOfTheirColour) {
    start();
    // The connect card starts at the central panel's margin: 220 + 28 across, 22 down.
    const std::vector<testing_support::PixelCheck> checks = {
        {"side panel", 218, 400, white},
        {"side panel's border", 219, 400, border},
        {"side panel's border beside the foot card", 219, 690, border},
        {"central panel", 220, 400, panel_fill},
        {"outside the connect card", 247, 120, panel_fill},
        {"connect card's left border", 248, 120, border},
        {"inside the connect card", 249, 120, white},
        {"above the connect card", 500, 21, panel_fill},
        {"connect card's top border", 500, 22, border},
        {"below the connect card's top border", 500, 23, white},
    };
    EXPECT_EQ(until_shown([&](const Picture& picture) { return testing_support::pixel_failures(picture, checks); }), "")
        << child->output();
}

TEST_F(HomeWindow, OneClickOnANavigationRowHighlightsThatRowAlone) {
    start();
    const ImVec2 home = widget_centre("Home");
    const ImVec2 settings = widget_centre("Settings");
    ASSERT_GT(home.x, 0);
    click(settings);
    // Press and release came in one batch; the frames after it show the new selection whole.
    std::this_thread::sleep_for(1s);
    const std::vector<testing_support::PixelCheck> checks = {
        {"selected Settings row", 190, static_cast<int>(settings.y), row_selected},
        {"Home row", 190, static_cast<int>(home.y), white},
        {"Saved computers row", 190, static_cast<int>(widget_centre("Saved computers").y), white},
    };
    EXPECT_EQ(until_shown([&](const Picture& picture) { return testing_support::pixel_failures(picture, checks); }), "")
        << child->output();
}

TEST_F(HomeWindow, ALongMessageWrapsInsideItsCard) {
    // A damaged connections.json under a long folder name: its WARN line names the file twice.
    data_folder = folder / std::string(60, 'd') / std::string(60, 'e') / "data";
    testing_support::write_bytes(data_folder / "connections.json", "{ damaged");
    start();
    click(widget_centre("Messages"));  // the row stands there whatever its count
    // The card's inner edges: the central panel's margin (28) and the card's (16).
    const int inner_left = 220 + 28 + 16, inner_right = 1120 - 28 - 16;
    std::string result = until_shown([&](const Picture& picture) -> std::string {
        // Rows of the message's colour, and text lines that run most of the card's width.
        int outside = 0;
        std::vector<int> long_rows;
        for (int y = 0; y < picture.height; ++y) {
            int first = -1, last = -1;
            for (int x = 0; x < picture.width; ++x) {
                if (!warn_coloured(picture.at(x, y))) continue;
                if (x < inner_left || x >= inner_right) ++outside;
                if (first < 0) first = x;
                last = x;
            }
            if (first >= 0 && last - first > (inner_right - inner_left) / 2) long_rows.push_back(y);
        }
        // Distinct text lines among those rows (a line is at most about 17 rows high).
        int lines = 0;
        for (std::size_t i = 0; i < long_rows.size(); ++i) {
            if (i == 0 || long_rows[i] - long_rows[i - 1] > 4) ++lines;
        }
        if (outside > 0) return std::to_string(outside) + " pixels of the message outside its card";
        if (lines < 2) return "the message takes " + std::to_string(lines) + " long line(s)";
        return {};
    });
    EXPECT_EQ(result, "") << child->output();
}

TEST_F(HomeWindow, TheWindowSystemKnowsTheApplicationAsVarnholt) {
    start();
    const std::string xprop = testing_support::find_program("xprop");
    ASSERT_FALSE(xprop.empty());
    testing_support::ChildResult found =
        testing_support::run_child({xprop, "-id", window, "WM_CLASS"}, testing_support::on_display(display), 20s);
    // Instance and class name, exactly (the executable is "varnholt").
    EXPECT_NE(found.output.find("WM_CLASS(STRING) = \"Varnholt\", \"Varnholt\""), std::string::npos) << found.output;
}

}  // namespace
