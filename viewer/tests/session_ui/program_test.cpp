// The real program under a private X server against the fake host program, driven with xdotool:
// a connect from the home page's form, the remote picture on screen, a click and a key reaching
// the host, and Disconnect back to the home window. Both programs use the built-in server address
// (127.0.0.1:21116), so they run in a network of the test's own.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "child_process.h"
#include "h264_stream.h"
#include "net_namespace.h"
#include "screenshot.h"
#include "temp_folder.h"
#include "ui_harness.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildEnvironment;
using testing_support::Picture;
using testing_support::Pixel;

const std::string viewer_program = VARNHOLT_BINARY_DIR "/viewer/varnholt";
const std::string host_program = VARNHOLT_BINARY_DIR "/testing/varnholt-fake-host";

// Where the home window draws a widget, found by drawing it headless at the window's size.
ImVec2 home_widget_centre(std::string_view label) {
    testing_support::UiHarness ui(ImVec2(1120, 720));
    auto app = std::make_unique<app::App>();
    app::apply_style();
    for (int i = 0; i < 3; ++i) ui.frame([&](gui::Frame& frame) { app->update(frame); });
    const gui::WidgetRecord* widget = ui.widgets().find(label);
    if (!widget) return ImVec2(-1, -1);
    return ImVec2((widget->min.x + widget->max.x) * 0.5f, (widget->min.y + widget->max.y) * 0.5f);
}

// The test picture's bars, found on one row of the screenshot: the left edge of the white bar and
// the width of a bar, when the seven coloured bars follow each other there.
struct Bars {
    int left = 0, bar_width = 0, y = 0;
};
std::optional<Bars> find_bars(const Picture& picture) {
    for (int y = 0; y < picture.height; y += 4) {
        // Runs of pixels near one bar colour.
        struct Run {
            std::size_t bar;
            int start, length;
        };
        std::vector<Run> runs;
        for (int x = 0; x < picture.width; ++x) {
            const Pixel seen = picture.at(x, y);
            std::optional<std::size_t> bar;
            for (std::size_t b = 0; b + 1 < h264_stream::bar_count; ++b) {
                const auto& rgb = h264_stream::bar_rgb[b];
                if (seen.near(Pixel{rgb[0], rgb[1], rgb[2]}, 40)) bar = b;
            }
            if (bar && !runs.empty() && runs.back().bar == *bar && runs.back().start + runs.back().length == x) {
                ++runs.back().length;
            } else if (bar) {
                runs.push_back({*bar, x, 1});
            }
        }
        std::erase_if(runs, [](const Run& run) { return run.length < 8; });
        for (std::size_t i = 0; i + 7 <= runs.size(); ++i) {
            bool ordered = true;
            for (std::size_t b = 0; b < 7; ++b) ordered = ordered && runs[i + b].bar == b;
            if (ordered) return Bars{runs[i].start, runs[i].length, y};
        }
    }
    return std::nullopt;
}

struct Programs {
    std::string display;
    testing_support::TempFolder folder;
    std::unique_ptr<testing_support::RunningChild> host;
    std::unique_ptr<testing_support::RunningChild> viewer;
    std::string window;

    ChildEnvironment on_display() const {
        ChildEnvironment environment;
        environment.set["DISPLAY"] = display;
        return environment;
    }
    testing_support::ChildResult xdotool(std::vector<std::string> args) const {
        args.insert(args.begin(), testing_support::find_program("xdotool"));
        return testing_support::run_child(args, on_display(), 20s);
    }
    void click_at(ImVec2 at) const {
        xdotool({"mousemove", "--window", window, std::to_string(int(at.x)), std::to_string(int(at.y))});
        xdotool({"click", "1"});
    }
    std::optional<Picture> shot() const {
        return testing_support::window_shot(display, window, (folder / "shot.ppm").string());
    }
    // Waits until the output of a program holds `text`.
    static bool wait_output(testing_support::RunningChild& child, const std::string& text, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (child.output().find(text) != std::string::npos) return true;
            if (!child.running()) return false;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
};

// The home window as a screenshot shows it: the side navigation's white and the header badge's
// blue, and no test picture.
bool shows_home(const Picture& picture) {
    return picture.at(100, 420) == (Pixel{255, 255, 255}) && picture.at(16, 30) == (Pixel{37, 99, 235}) &&
           !find_bars(picture);
}

// Waits until the window shows the home window.
bool wait_home(const Programs& p, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::optional<Picture> picture = p.shot();
        if (picture && shows_home(*picture)) return true;
        std::this_thread::sleep_for(500ms);
    }
    return false;
}

void run_session(Programs& p) {
    // The fake host first, on the built-in server's port of this private network.
    ChildEnvironment quiet;
    p.host = std::make_unique<testing_support::RunningChild>(std::vector<std::string>{host_program, "--port", "21116"},
                                                            quiet, (p.folder / "host.txt").string());
    ASSERT_TRUE(Programs::wait_output(*p.host, "fake host: listening on 127.0.0.1:21116", 20s)) << p.host->output();

    ChildEnvironment environment = p.on_display();
    environment.unset = {"WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "VARNHOLT_RENDERER"};
    environment.set["VARNHOLT_DATA_DIR"] = (p.folder / "data").string();
    environment.set["LSAN_OPTIONS"] = "suppressions=" VARNHOLT_SOURCE_DIR "/testing/lsan-graphics.supp:print_suppressions=0";
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment.set["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
    p.viewer = std::make_unique<testing_support::RunningChild>(std::vector<std::string>{viewer_program}, environment,
                                                              (p.folder / "viewer.txt").string());
    ASSERT_TRUE(p.viewer->started());
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (p.window.empty() && std::chrono::steady_clock::now() < deadline && p.viewer->running()) {
        p.window = testing_support::find_window(p.display, "^Varnholt$");
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_FALSE(p.window.empty()) << p.viewer->output();
    ASSERT_TRUE(Programs::wait_output(*p.viewer, "renderer: ", 60s)) << p.viewer->output();
    // Input sent before the window draws would all arrive in one frame, too early for the form.
    ASSERT_TRUE(wait_home(p, 60s)) << p.viewer->output();
    std::this_thread::sleep_for(500ms);  // the first frames lay the page out
    p.xdotool({"windowfocus", "--sync", p.window});

    // The connect form, where the home window draws it.
    const ImVec2 id_field = home_widget_centre("remote-id");
    const ImVec2 code_field = home_widget_centre("code");
    ASSERT_GT(id_field.x, 0);
    ASSERT_GT(code_field.x, 0);
    // Each field takes the keyboard in the frame of its click; the typing follows in later frames.
    p.click_at(id_field);
    std::this_thread::sleep_for(500ms);
    p.xdotool({"type", "--delay", "40", "123456789"});
    p.click_at(code_field);
    std::this_thread::sleep_for(500ms);
    p.xdotool({"type", "--delay", "40", "123456"});
    p.xdotool({"key", "Return"});
    ASSERT_TRUE(Programs::wait_output(*p.host, "fake host: session started", 30s)) << p.host->output() << p.viewer->output();

    // The remote picture shows.
    std::optional<Bars> bars;
    std::optional<Picture> picture;
    const auto shown_by = std::chrono::steady_clock::now() + 60s;
    while (!bars && std::chrono::steady_clock::now() < shown_by) {
        picture = p.shot();
        if (picture) bars = find_bars(*picture);
        if (!bars) std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(bars) << "the test picture's bars never showed\n" << p.viewer->output();
    EXPECT_GE(bars->bar_width, 30);  // 1280 / 8 bars, fitted into the view

    // A click and a key in the picture reach the host.
    const ImVec2 in_picture(float(bars->left + bars->bar_width * 4), float(bars->y));
    p.click_at(in_picture);
    p.xdotool({"key", "a"});
    EXPECT_TRUE(Programs::wait_output(*p.host, "fake host: mouse button 0 down", 20s)) << p.host->output();
    EXPECT_TRUE(Programs::wait_output(*p.host, "fake host: mouse button 0 up", 20s)) << p.host->output();
    EXPECT_TRUE(Programs::wait_output(*p.host, "fake host: key a down", 20s)) << p.host->output();
    EXPECT_TRUE(Programs::wait_output(*p.host, "fake host: key a up", 20s)) << p.host->output();

    // Disconnect, at the right end of the toolbar, brings the home window back.
    ASSERT_TRUE(picture);
    p.click_at(ImVec2(float(picture->width - 14 - 52), 6 + 23));
    EXPECT_TRUE(Programs::wait_output(*p.viewer, "session ended: You ended the session.", 20s)) << p.viewer->output();
    EXPECT_TRUE(Programs::wait_output(*p.host, "fake host: connection closed", 20s)) << p.host->output();
    EXPECT_TRUE(wait_home(p, 30s)) << p.viewer->output();

    testing_support::ChildResult ended = p.viewer->stop(30s);
    EXPECT_EQ(ended.exit_code, 0) << ended.output;
    p.host->stop(10s);
}

TEST(Program, ConnectsFromTheFormShowsThePictureSendsInputAndDisconnects) {
    testing_support::VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    ASSERT_FALSE(testing_support::find_program("xdotool").empty());
    ASSERT_FALSE(testing_support::find_program("import").empty());
    Programs programs;
    programs.display = display.name();
    std::string skip;
    // The programs are started from a thread in a network of its own.
    std::thread inside([&] {
        skip = testing_support::enter_private_network();
        if (skip.empty()) run_session(programs);
    });
    inside.join();
    if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
