// The real program under a private X server against the fake host program, driven with xdotool:
// a connect from the home page's form, the remote picture on screen, a click and a key reaching
// the host, and Disconnect back to the home window; a wrong code and its access-denied notice; files
// sent through the desktop's own file picker; a question typed in the AI panel answered by the fake
// AI service, with its guide step on the picture. Both programs use the built-in server address
// (127.0.0.1:21116), so they run in a network of the test's own.
#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/book.h"
#include "gui/fonts.h"
#include "audio_engine.h"
#include "config.h"
#include "messages/log.h"
#include "child_process.h"
#include "fake_ai.h"
#include "gui/frame.h"
#include "h264_stream.h"
#include "live_window.h"
#include "home_widgets.h"
#include "net_namespace.h"
#include "program_window.h"
#include "screenshot.h"
#include "session_ui/support.h"
#include "temp_folder.h"
#include "ui_harness.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildEnvironment;
using testing_support::home_widget_centre;
using testing_support::keep_shot;
using testing_support::Picture;
using testing_support::Pixel;
using testing_support::wait_output;

const std::string viewer_program = VARNHOLT_BINARY_DIR "/viewer/varnholt";
const std::string host_program = VARNHOLT_BINARY_DIR "/testing/varnholt-fake-host";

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

// The viewer's window (the waits end with the viewer) and the fake host beside it.
struct Programs : testing_support::ProgramWindow {
    testing_support::TempFolder folder;
    std::unique_ptr<testing_support::RunningChild> host;
    std::unique_ptr<testing_support::RunningChild> viewer;
};

// The home window as a screenshot shows it: the side navigation's white and the header badge's
// blue, and no test picture.
bool shows_home(const Picture& picture) {
    return picture.at(100, 420) == (Pixel{255, 255, 255}) && picture.at(16, 30) == (Pixel{37, 99, 235}) &&
           !find_bars(picture);
}

// Waits until the window shows the home window.
bool wait_home(const Programs& p, std::chrono::seconds limit) { return p.until_seen(shows_home, limit, 500ms); }

// Starts the fake host program on the built-in server's port of this private network, then the
// viewer, and waits until the home window is drawn and has the keyboard.
void start_programs(Programs& p, const ChildEnvironment& extra = {}, const std::vector<std::string>& host_options = {}) {
    ChildEnvironment quiet;
    std::vector<std::string> host_args{host_program, "--port", "21116"};
    host_args.insert(host_args.end(), host_options.begin(), host_options.end());
    p.host = std::make_unique<testing_support::RunningChild>(host_args, quiet, (p.folder / "host.txt").string());
    ASSERT_TRUE(wait_output(*p.host, "fake host: listening on 127.0.0.1:21116", 20s)) << p.host->output();

    ChildEnvironment environment = testing_support::graphics_environment(p.display);
    environment.set["VARNHOLT_DATA_DIR"] = (p.folder / "data").string();
    environment.set["LSAN_OPTIONS"] = "suppressions=" VARNHOLT_SOURCE_DIR "/testing/lsan-graphics.supp:print_suppressions=0";
    for (const auto& [name, value] : extra.set) environment.set[name] = value;
    environment.unset.insert(environment.unset.end(), extra.unset.begin(), extra.unset.end());
    p.viewer = std::make_unique<testing_support::RunningChild>(std::vector<std::string>{viewer_program}, environment,
                                                              (p.folder / "viewer.txt").string());
    ASSERT_TRUE(p.viewer->started());
    p.process = p.viewer.get();
    p.window = p.until_window("^Varnholt$", 120s, 250ms);
    ASSERT_FALSE(p.window.empty()) << p.viewer->output();
    ASSERT_TRUE(wait_output(*p.viewer, "renderer: ", 60s)) << p.viewer->output();
    // Input sent before the window draws would all arrive in one frame, too early for the form.
    ASSERT_TRUE(wait_home(p, 60s)) << p.viewer->output();
    std::this_thread::sleep_for(500ms);  // the first frames lay the page out
    p.xdotool({"windowfocus", "--sync", p.window});
}

// Types the host's ID and `code` into the connect form, where the home window draws it, and
// presses Enter.
void connect_from_form(Programs& p, const std::string& code) {
    const ImVec2 id_field = home_widget_centre("remote-id");
    const ImVec2 code_field = home_widget_centre("code");
    ASSERT_GT(id_field.x, 0);
    ASSERT_GT(code_field.x, 0);
    // Each field takes the keyboard in the frame of its click; the typing follows in later frames.
    p.click(id_field);
    std::this_thread::sleep_for(500ms);
    p.xdotool({"type", "--delay", "40", "123456789"});
    p.click(code_field);
    std::this_thread::sleep_for(500ms);
    p.xdotool({"type", "--delay", "40", code});
    p.xdotool({"key", "Return"});
}

void stop_programs(Programs& p) {
    testing_support::ChildResult ended = p.viewer->stop(30s);
    EXPECT_EQ(ended.exit_code, 0) << ended.output;
    p.host->stop(10s);
}

// Runs `body` on a private X server, with the programs started from a thread in a network of its own.
void in_private_network(const std::function<void(Programs&)>& body) {
    testing_support::VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    ASSERT_FALSE(testing_support::find_program("xdotool").empty());
    ASSERT_FALSE(testing_support::find_program("import").empty());
    Programs programs;
    programs.display = display.name();
    programs.shot_file = programs.folder / "shot.ppm";
    std::string skip;
    std::thread inside([&] {
        skip = testing_support::enter_private_network();
        if (skip.empty()) body(programs);
    });
    inside.join();
    if (!skip.empty()) GTEST_SKIP() << skip;
}

// Screenshots until the test picture's bars show (at most 60 s): the last one, or absent.
std::optional<Picture> until_bars(const Programs& p, std::optional<Bars>* found = nullptr) {
    return p.until_seen(
        [&](const Picture& picture) -> std::optional<Picture> {
            std::optional<Bars> bars = find_bars(picture);
            if (!bars) return std::nullopt;
            if (found) *found = bars;
            return picture;
        },
        60s, 500ms);
}

void run_session(Programs& p) {
    ASSERT_NO_FATAL_FAILURE(start_programs(p));
    ASSERT_NO_FATAL_FAILURE(connect_from_form(p, "123456"));
    ASSERT_TRUE(wait_output(*p.host, "fake host: session started", 30s)) << p.host->output() << p.viewer->output();
    // The remote picture shows.
    std::optional<Bars> bars;
    std::optional<Picture> picture = until_bars(p, &bars);
    ASSERT_TRUE(bars) << "the test picture's bars never showed\n" << p.viewer->output();
    EXPECT_GE(bars->bar_width, 30);  // 1280 / 8 bars, fitted into the view

    // A click and a key in the picture reach the host.
    const ImVec2 in_picture(float(bars->left + bars->bar_width * 4), float(bars->y));
    p.click(in_picture);
    p.xdotool({"key", "a"});
    EXPECT_TRUE(wait_output(*p.host, "fake host: mouse button 0 down", 20s)) << p.host->output();
    EXPECT_TRUE(wait_output(*p.host, "fake host: mouse button 0 up", 20s)) << p.host->output();
    EXPECT_TRUE(wait_output(*p.host, "fake host: key a down", 20s)) << p.host->output();
    EXPECT_TRUE(wait_output(*p.host, "fake host: key a up", 20s)) << p.host->output();

    // Disconnect, at the right end of the toolbar, brings the home window back.
    ASSERT_TRUE(picture);
    p.click(ImVec2(float(picture->width - 14 - 52), 6 + 23));
    EXPECT_TRUE(wait_output(*p.viewer, "session ended: You ended the session.", 20s)) << p.viewer->output();
    EXPECT_TRUE(wait_output(*p.host, "fake host: connection closed", 20s)) << p.host->output();
    EXPECT_TRUE(wait_home(p, 30s)) << p.viewer->output();

    stop_programs(p);
}

TEST(Program, ConnectsFromTheFormShowsThePictureSendsInputAndDisconnects) { in_private_network(run_session); }

// SIGTERM while a session streams its picture: the program ends as on a close, at once (it used
// to take the graphics down first, waiting for the frames on their way), and the host sees the
// connection closed.
void quit_during_session(Programs& p) {
    ASSERT_NO_FATAL_FAILURE(start_programs(p));
    ASSERT_NO_FATAL_FAILURE(connect_from_form(p, "123456"));
    ASSERT_TRUE(wait_output(*p.host, "fake host: session started", 30s)) << p.host->output() << p.viewer->output();
    ASSERT_TRUE(until_bars(p)) << "the test picture's bars never showed\n" << p.viewer->output();
    const auto sent = std::chrono::steady_clock::now();
    const testing_support::ChildResult ended = p.viewer->stop(30s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    std::printf("[ figures ] SIGTERM during a session: the program ended after %.3f s\n", took);
    EXPECT_FALSE(ended.timed_out) << ended.output;
    EXPECT_EQ(ended.exit_code, 0) << ended.output;
    EXPECT_LT(took, 1.0);  // half a second is the aim; twice that leaves room for a loaded machine
    EXPECT_TRUE(wait_output(*p.host, "fake host: connection closed", 20s)) << p.host->output();
    p.host->stop(10s);
}

TEST(Program, AQuitSignalDuringASessionEndsTheProgramAtOnce) { in_private_network(quit_during_session); }

// A wrong code: the host refuses the key exchange, the home window shows the access-denied notice.
void wrong_code(Programs& p) {
    ASSERT_NO_FATAL_FAILURE(start_programs(p));
    ASSERT_NO_FATAL_FAILURE(connect_from_form(p, "654321"));
    // The host sees the connect, and the viewer's hello can't be opened with the code it knows.
    ASSERT_TRUE(wait_output(*p.host, "fake host: ConnectTo 123456789 (access code)", 30s)) << p.host->output();
    EXPECT_TRUE(wait_output(*p.host, "fake host: hello unreadable", 30s)) << p.host->output();
    const std::filesystem::path log = p.folder / "data" / "viewer.log";
    const std::string failed = "connect to 123456789 failed: Access denied: wrong access code.";
    bool logged = false;
    const auto logged_by = std::chrono::steady_clock::now() + 30s;
    while (!logged && std::chrono::steady_clock::now() < logged_by) {
        logged = testing_support::read_bytes(log).value_or("").find(failed) != std::string::npos;
        if (!logged) std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(logged) << testing_support::read_bytes(log).value_or("(no viewer.log)");
    EXPECT_EQ(p.host->output().find("fake host: session started"), std::string::npos);

    // The notice card: its fill, which nothing else on the home page has, over a good part of a row.
    const Pixel notice_fill{0xFE, 0xE2, 0xE2};
    int filled = 0;
    p.until_seen(
        [&](const Picture& picture) {
            filled = 0;
            for (int y = 0; y < picture.height; ++y) {
                for (int x = 0; x < picture.width; ++x) filled += picture.at(x, y) == notice_fill ? 1 : 0;
            }
            return filled >= 2000;
        },
        30s, 500ms);
    EXPECT_GE(filled, 2000) << "no access-denied notice on screen\n" << p.viewer->output();
    stop_programs(p);
}

TEST(Program, AWrongCodeShowsTheAccessDeniedNotice) { in_private_network(wrong_code); }

// Where the session window draws the Files tile and, with the files panel open, its "Send files…",
// found by drawing the window headless at the real window's size against a host in this process
// that gives control as the fake host program does (one monitor, nothing unseen, the same devices
// and audio choices).
struct FilesPlaces {
    ImVec2 files_tile{-1, -1}, send_files{-1, -1};
};

// The session window headless at `size` with the program's audio choices and devices, drawn for
// its first frames; its `window` is empty when it couldn't be opened.
std::unique_ptr<session_ui_support::OpenWindow> headless_session(ImVec2 size, const audio::DeviceLists& devices) {
    session_ui::OpenArgs args;
    const app::AudioChoices audio = app::audio_choices(protocol::Config{});
    args.audio = audio::AudioSettings{audio.audio_input, audio.audio_output, audio.mic_on, audio.speaker_on};
    args.mic_devices = devices.microphones;
    args.speaker_devices = devices.speakers;
    auto open = std::make_unique<session_ui_support::OpenWindow>(fake_host::Options{}, std::move(args), size);
    if (!open->window) return open;
    app::apply_style();
    messages::mark_seen();
    open->frames(3);
    return open;
}

FilesPlaces files_places(ImVec2 size, const audio::DeviceLists& devices) {
    FilesPlaces places;
    std::unique_ptr<session_ui_support::OpenWindow> session = headless_session(size, devices);
    session_ui_support::OpenWindow& open = *session;
    if (!open.window) return places;
    auto centre = [&](std::string_view label) {
        const gui::WidgetRecord* widget = open.ui.widgets().find(label);
        return widget ? ImVec2((widget->min.x + widget->max.x) * 0.5f, (widget->min.y + widget->max.y) * 0.5f)
                      : ImVec2(-1, -1);
    };
    places.files_tile = centre("Files");
    if (!open.click("Files")) return places;
    open.frames(2);
    places.send_files = centre("Send files…");
    return places;
}

// Files sent through the desktop's own file picker: the Files tile, "Send files…", zenity's dialog
// typed into with xdotool, and the host receiving the file under its own name.
void send_through_the_picker(Programs& p) {
    // A name that a shell would split, quote or read as an option.
    const std::filesystem::path file = p.folder / "local" / "-a \"quoted\" 'name' with blanks.txt";
    std::string content;
    for (int i = 0; i < 2000; ++i) content += fmt::format("line {} of the picked file\n", i);
    testing_support::write_bytes(file, content);

    // The dialog keeps its settings in memory and its recent files in the test's folders.
    ChildEnvironment extra;
    extra.set["GSETTINGS_BACKEND"] = "memory";
    extra.set["NO_AT_BRIDGE"] = "1";
    extra.set["HOME"] = (p.folder / "home").string();
    extra.set["XDG_CONFIG_HOME"] = (p.folder / "home" / "config").string();
    extra.set["XDG_DATA_HOME"] = (p.folder / "home" / "share").string();
    extra.set["XDG_CACHE_HOME"] = (p.folder / "home" / "cache").string();
    // The program lists the devices this process finds: its toolbar has the same tiles.
    const audio::DeviceLists devices = audio::list_devices();
    ASSERT_NO_FATAL_FAILURE(start_programs(p, extra));
    ASSERT_NO_FATAL_FAILURE(connect_from_form(p, "123456"));
    ASSERT_TRUE(wait_output(*p.host, "fake host: session started", 30s)) << p.host->output() << p.viewer->output();
    std::optional<Picture> picture = until_bars(p);
    ASSERT_TRUE(picture) << "the test picture's bars never showed\n" << p.viewer->output();

    const FilesPlaces places = files_places(ImVec2(float(picture->width), float(picture->height)), devices);
    ASSERT_GT(places.files_tile.x, 0);
    ASSERT_GT(places.send_files.x, 0);
    p.click(places.files_tile);
    std::this_thread::sleep_for(1s);  // the panel opens in the frames after the click
    p.click(places.send_files);

    const std::string dialog = p.until_window("^Send files to the remote computer$", 60s, 250ms);
    ASSERT_FALSE(dialog.empty()) << "the file picker never opened\n" << p.viewer->output();
    // The dialog's location field (Ctrl+L) takes the path; Enter chooses the file named there. A
    // dialog still laying itself out may miss keys, so the path is typed again while it stays open.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::this_thread::sleep_for(1s);
        p.xdotool({"windowfocus", "--sync", dialog});
        p.xdotool({"key", "ctrl+l"});
        std::this_thread::sleep_for(500ms);
        p.xdotool({"key", "ctrl+a"});
        p.xdotool({"type", "--delay", "30", file.string()});
        std::this_thread::sleep_for(1s);
        p.xdotool({"key", "Return"});
        bool closed = false;
        for (int i = 0; i < 20 && !closed; ++i) {
            std::this_thread::sleep_for(250ms);
            closed = testing_support::find_window(p.display, "^Send files to the remote computer$").empty();
        }
        if (closed) break;
    }

    const std::string name = file.filename().string();
    EXPECT_TRUE(wait_output(*p.host, fmt::format("fake host: upload #1: {} ({} bytes)", name, content.size()), 30s))
        << p.host->output() << p.viewer->output();
    EXPECT_TRUE(wait_output(*p.host, fmt::format("fake host: upload #1: saved {}", name), 30s))
        << p.host->output();

    // Disconnect, at the right end of the toolbar.
    p.click(ImVec2(float(picture->width - 14 - 52), 6 + 23));
    EXPECT_TRUE(wait_output(*p.viewer, "session ended: You ended the session.", 20s)) << p.viewer->output();
    stop_programs(p);
}

// The rectangles of the toolbar's items as the session window draws them headless at `size`, with
// the devices the program finds and `viewers` sharing the session, the viewer in control, and
// messages unseen as in the program after connecting (the Messages tile keeps its count's label,
// as wide for any count under 100).
std::vector<gui::WidgetRecord> toolbar_widgets(ImVec2 size, const audio::DeviceLists& devices, std::uint32_t viewers) {
    std::unique_ptr<session_ui_support::OpenWindow> session = headless_session(size, devices);
    session_ui_support::OpenWindow& open = *session;
    if (!open.window) return {};
    messages::push("00:00:00", "INFO", "connected", 0);
    open.session().state->with([&](session::SessionState& s) {
        s.you_control = true;
        s.viewers = viewers;
    });
    open.frames(3);
    std::vector<gui::WidgetRecord> items;
    for (const gui::WidgetRecord& record : open.ui.widgets().widgets) {
        if (record.max.y < 130) items.push_back(record);
    }
    // The control badge, with the pill's margins around its text.
    if (const gui::WidgetRecord* badge = open.text("✔ You have control")) {
        gui::WidgetRecord pill = *badge;
        pill.min.x -= 10;
        pill.max.x += 10;
        items.push_back(pill);
    }
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.min.x < b.min.x; });
    return items;
}

// What a screenshot shows against the toolbar's items as the headless layout placed them: between
// each two items of a line, the toolbar's white; the control badge's fill in its margins; the
// button's border. Empty when all is as it should be (screenshots are taken until it is).
std::string toolbar_failures(const Programs& p, const std::vector<gui::WidgetRecord>& items) {
    if (std::find_if(items.begin(), items.end(), [](const auto& w) { return w.label == "Give up control"; }) ==
        items.end()) {
        return "no Give up control in the layout";
    }
    const Pixel white{255, 255, 255};
    return p.until_shown([&](const Picture& shot) {
        std::string found;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const gui::WidgetRecord& a = items[i];
            // The next item to the right on the same line.
            const gui::WidgetRecord* b = nullptr;
            for (std::size_t j = i + 1; j < items.size() && !b; ++j) {
                if (items[j].min.y < a.max.y && items[j].max.y > a.min.y) b = &items[j];
            }
            if (!b) continue;
            if (b->min.x < a.max.x) {
                found += fmt::format("'{}' and '{}' overlap in the layout; ", a.label, b->label);
                continue;
            }
            // Just past the one and just before the other (the separator may stand between).
            const int y = static_cast<int>((std::max(a.min.y, b->min.y) + std::min(a.max.y, b->max.y)) * 0.5f);
            if (b->min.x - a.max.x < 4) continue;
            for (const int x : {static_cast<int>(a.max.x) + 1, static_cast<int>(b->min.x) - 2}) {
                if (shot.at(x, y) != white) {
                    found += fmt::format("between '{}' and '{}' at {},{}: {}; ", a.label, b->label, x, y,
                                         fmt::streamed(shot.at(x, y)));
                }
            }
        }
        const Pixel badge_fill{231, 246, 236};
        for (const gui::WidgetRecord& item : items) {
            const int y = static_cast<int>((item.min.y + item.max.y) * 0.5f);
            if (item.label == "✔ You have control") {
                for (const int x : {static_cast<int>(item.min.x) + 5, static_cast<int>(item.max.x) - 5}) {
                    if (shot.at(x, y) != badge_fill) {
                        found += fmt::format("badge at {},{}: {}; ", x, y, fmt::streamed(shot.at(x, y)));
                    }
                }
            }
            if (item.label == "Give up control" && shot.at(static_cast<int>(item.min.x), y) == white &&
                shot.at(static_cast<int>(item.min.x) + 1, y) == white) {
                found += "no button at Give up control's left end; ";
            }
        }
        return found;
    });
}

// The toolbar with two viewers at the window's default size and at its smallest: between each two
// of its items, the toolbar's white shows through on the items' middle line, so none covers another.
void toolbar_with_two_viewers(Programs& p) {
    const audio::DeviceLists devices = audio::list_devices();
    ASSERT_NO_FATAL_FAILURE(start_programs(p, {}, {"--viewers", "2"}));
    ASSERT_NO_FATAL_FAILURE(connect_from_form(p, "123456"));
    ASSERT_TRUE(wait_output(*p.host, "fake host: session started", 30s)) << p.host->output() << p.viewer->output();
    std::optional<Picture> picture = until_bars(p);
    ASSERT_TRUE(picture) << "the test picture's bars never showed\n" << p.viewer->output();
    ASSERT_EQ(picture->width, 1120);
    ASSERT_EQ(picture->height, 720);
    EXPECT_EQ(toolbar_failures(p, toolbar_widgets(ImVec2(1120, 720), devices, 2)), "") << p.viewer->output();
    keep_shot(p, "toolbar-1120x720-two-viewers.png");
    // At the smallest size the window allows, the row goes on in a second line.
    p.xdotool({"windowsize", "--sync", p.window, "640", "480"});
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(toolbar_failures(p, toolbar_widgets(ImVec2(640, 480), devices, 2)), "") << p.viewer->output();
    keep_shot(p, "toolbar-640x480-two-viewers.png");
    stop_programs(p);
}

TEST(Program, TheToolbarHoldsWithTwoViewersAtTheDefaultAndTheSmallestSize) { in_private_network(toolbar_with_two_viewers); }

// The ink of a received chat bubble (near-black text on its light grey), as a mask.
struct Ink {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<bool> dark;
    bool at(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height && dark[std::size_t(y) * width + x]; }
};

// The received bubbles in the right-hand panel, top to bottom: the runs of rows whose fill is the
// bubble's, with the text inside them.
std::vector<Ink> received_bubbles(const Picture& shot, int panel_left) {
    const Pixel fill{241, 243, 246};
    std::vector<Ink> bubbles;
    int y = 70;  // below the toolbar
    while (y < shot.height) {
        auto row_fill = [&](int row) {
            int left = -1, right = -1;
            for (int x = panel_left; x < shot.width; ++x) {
                if (shot.at(x, row) == fill) {
                    if (left < 0) left = x;
                    right = x;
                }
            }
            return std::pair{left, right};
        };
        auto [left, right] = row_fill(y);
        if (right - left < 30) {
            ++y;
            continue;
        }
        const int top = y;
        while (y < shot.height && row_fill(y).second - row_fill(y).first >= 30) ++y;
        Ink ink;
        ink.left = left + 4;
        ink.top = top + 2;
        ink.width = right - left - 8;
        ink.height = y - top - 4;
        if (ink.width <= 0 || ink.height <= 0) continue;
        ink.dark.resize(std::size_t(ink.width) * ink.height);
        for (int iy = 0; iy < ink.height; ++iy) {
            for (int ix = 0; ix < ink.width; ++ix) {
                const Pixel px = shot.at(ink.left + ix, ink.top + iy);
                ink.dark[std::size_t(iy) * ink.width + ix] = px.r + px.g + px.b < 3 * 140;
            }
        }
        bubbles.push_back(std::move(ink));
    }
    return bubbles;
}

// The ink of the first glyph of a bubble: its columns up to the first empty one.
Ink first_glyph(const Ink& bubble) {
    int x0 = -1, x1 = -1, y0 = bubble.height, y1 = -1;
    for (int x = 0; x < bubble.width; ++x) {
        bool any = false;
        for (int y = 0; y < bubble.height; ++y) {
            if (bubble.at(x, y)) {
                any = true;
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
        }
        if (any && x0 < 0) x0 = x;
        if (any) x1 = x;
        if (!any && x0 >= 0) break;
    }
    Ink glyph;
    if (x0 < 0) return glyph;
    glyph.width = x1 - x0 + 1;
    glyph.height = y1 - y0 + 1;
    glyph.dark.resize(std::size_t(glyph.width) * glyph.height);
    for (int y = 0; y < glyph.height; ++y) {
        for (int x = 0; x < glyph.width; ++x) glyph.dark[std::size_t(y) * glyph.width + x] = bubble.at(x0 + x, y0 + y);
    }
    return glyph;
}

// The best share of the glyph's pixels that agree with `bubble` at any place in it.
double best_match(const Ink& bubble, const Ink& glyph) {
    double best = 0;
    for (int oy = -1; oy + glyph.height <= bubble.height + 1; ++oy) {
        for (int ox = -1; ox + glyph.width <= bubble.width + 1; ++ox) {
            int agree = 0;
            for (int y = 0; y < glyph.height; ++y) {
                for (int x = 0; x < glyph.width; ++x) agree += bubble.at(ox + x, oy + y) == glyph.at(x, y) ? 1 : 0;
            }
            best = std::max(best, double(agree) / double(glyph.width * glyph.height));
        }
    }
    return best;
}

// A chat in seven scripts and emoji: the host's lines drawn without a replacement glyph (found by
// its look, learnt from a line of replacement characters the host sends first), and a line with
// emoji typed into the chat box reaching the host byte for byte.
// Types `text` into the chat box of the 1120x720 session window (which takes the keyboard when
// clicked) and sends it. The characters of `keysyms` get key codes of their own from `first_keycode`
// on first: xdotool would map one for each and take it back at once, before the program reads the key.
void send_typed_chat(const Programs& p, const std::string& text, int first_keycode,
                     std::initializer_list<const char*> keysyms) {
    int keycode = first_keycode;
    for (const char* keysym : keysyms) {
        testing_support::run_child({testing_support::find_program("xmodmap"), "-e", fmt::format("keycode {} = {}", keycode++, keysym)},
                                   testing_support::on_display(p.display), 20s);
    }
    p.click(ImVec2(1120 - 14 - 120, 720 - 14 - 18));
    std::this_thread::sleep_for(500ms);
    p.xdotool({"type", "--delay", "60", text});
    p.xdotool({"key", "Return"});
}

void chat_in_many_scripts(Programs& p) {
    const std::vector<std::string> lines = {
        "Grüße aus Köln, bitte öffnen Sie die Datei.",
        "Ελληνικά: καλημέρα σας",
        "中文：请重新启动计算机",
        "日本語：再起動してください",
        "한국어: 다시 시작하세요",
        "עברית: נא להפעיל מחדש",
        "Emoji 😀 👍 🎉 ✅",
    };
    std::vector<std::string> host_options{"--say", "\xef\xbf\xbd\xef\xbf\xbd"};
    for (const std::string& line : lines) {
        host_options.push_back("--say");
        host_options.push_back(line);
    }
    ASSERT_NO_FATAL_FAILURE(start_programs(p, {}, host_options));
    ASSERT_NO_FATAL_FAILURE(connect_from_form(p, "123456"));
    ASSERT_TRUE(wait_output(*p.host, "fake host: session started", 30s)) << p.host->output() << p.viewer->output();
    ASSERT_TRUE(until_bars(p)) << p.viewer->output();

    // The lines opened the chat panel (320 wide at the right).
    const int panel_left = 1120 - 320;
    std::string failure;
    const std::optional<Picture> seen = p.until_seen(
        [&](const Picture& shot) -> std::optional<Picture> {
            // The hello, the replacement characters and the seven lines.
            const std::vector<Ink> bubbles = received_bubbles(shot, panel_left);
            if (bubbles.size() < 9) {
                failure = fmt::format("{} received bubbles", bubbles.size());
                return std::nullopt;
            }
            const Ink replacement = first_glyph(bubbles[1]);
            if (replacement.width < 5) {
                failure = "no replacement glyph to learn from";
                return std::nullopt;
            }
            failure.clear();
            // The matcher finds the second replacement glyph beside the first.
            if (best_match(bubbles[1], replacement) < 0.95) failure += "the matcher misses the sample; ";
            for (std::size_t i = 2; i < bubbles.size(); ++i) {
                const double match = best_match(bubbles[i], replacement);
                if (match >= 0.9) failure += fmt::format("bubble {} holds a replacement glyph ({:.2f}); ", i, match);
            }
            return shot;
        },
        60s, 500ms);
    keep_shot(p, "chat-1120x720-scripts.png");
    EXPECT_TRUE(seen) << failure << p.viewer->output();
    EXPECT_EQ(failure, "");

    // A line with emoji typed into the box and sent.
    const std::string typed = "Danke 😀👍 schön";
    send_typed_chat(p, typed, 250, {"U1F600", "U1F44D", "odiaeresis"});
    EXPECT_TRUE(wait_output(*p.host, "fake host: chat: " + typed + "\n", 20s)) << p.host->output();
    const std::string output = p.host->output();
    const std::size_t at = output.find("fake host: chat: ");
    if (at != std::string::npos) {
        const std::string got = output.substr(at + 17, output.find('\n', at) - at - 17);
        std::string hex;
        for (unsigned char c : got) hex += fmt::format("{:02x} ", c);
        std::fputs(fmt::format("the host received the chat text: {}({} bytes)\n", hex, got.size()).c_str(), stdout);
        EXPECT_EQ(got, typed);
    }
    std::this_thread::sleep_for(1s);
    if (p.shot()) keep_shot(p, "chat-1120x720-typed.png");
    stop_programs(p);
}

TEST(Program, AChatInManyScriptsIsDrawnWithoutReplacementGlyphs) { in_private_network(chat_in_many_scripts); }

TEST(Program, SendFilesOpensTheDesktopsPickerAndTheHostReceivesThePickedFile) {
    if (testing_support::find_program("zenity").empty()) GTEST_SKIP() << "zenity is not available";
    in_private_network(send_through_the_picker);
}

// --- the assistant in the real program ---

// The bounds of the pixels of `colour` in the rectangle; absent when there is none.
std::optional<gui::Rect> find_colour(const Picture& picture, int left, int top, int right, int bottom, Pixel colour,
                                     int tolerance = 0) {
    std::optional<gui::Rect> found;
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
            if (!picture.at(x, y).near(colour, tolerance)) continue;
            if (!found) found = gui::Rect{ImVec2(float(x), float(y)), ImVec2(float(x), float(y))};
            found->min.x = std::min(found->min.x, float(x));
            found->min.y = std::min(found->min.y, float(y));
            found->max.x = std::max(found->max.x, float(x));
            found->max.y = std::max(found->max.y, float(y));
        }
    }
    return found;
}

// The assistant's settings for the program: a local model at the fake AI service that may see the
// screen and asks nothing by itself.
std::string assistant_settings(const std::string& address) {
    nlohmann::ordered_json settings = {
        {"enabled", true},         {"provider", "Ollama"},   {"api_key", ""},        {"model", "llama3"},
        {"endpoint", address},     {"language", ""},         {"auto_suggest", false}, {"redact", true},
        {"use_screen", true},      {"use_voice", false},     {"stt_model", ""},      {"save_summaries", false}};
    return settings.dump(2);
}

constexpr Pixel selected_tile{239, 244, 255};
constexpr Pixel question_fill{248, 250, 252};
constexpr Pixel answer_fill{247, 250, 255};
constexpr Pixel primary_blue{37, 99, 235};
constexpr Pixel guide_bar_fill{255, 251, 235};
constexpr Pixel amber{245, 158, 11};
constexpr int ai_panel_width = 380;

void run_assistant(Programs& p, testing_support::FakeAiService& fake) {
    fake.set_reply(R"({"answer":"Hold the reset button for ten seconds.","reply":"Please hold the reset button.",)"
                   R"("sources":[],"steps":[{"instruction":"Click the router icon","type":"","box":[100,150,300,300]}]})");
    std::filesystem::create_directories(p.folder / "data");
    testing_support::write_bytes(p.folder / "data" / "ai.json", assistant_settings(fake.url()));
    ASSERT_NO_FATAL_FAILURE(start_programs(p));
    ASSERT_NO_FATAL_FAILURE(connect_from_form(p, "123456"));
    ASSERT_TRUE(wait_output(*p.host, "fake host: session started", 30s)) << p.host->output() << p.viewer->output();
    std::optional<Picture> picture = until_bars(p);
    ASSERT_TRUE(picture) << "the test picture's bars never showed\n" << p.viewer->output();
    ASSERT_TRUE(wait_output(*p.host, "fake host: assistant: a local AI model on the supporter's network reads chat, screen",
                            20s))
        << p.host->output();

    // The host's greeting opened the chat panel; the assistant's tile is the one left of its tile.
    const auto chat_tile = p.until_seen([&](const Picture& shot) {
        return find_colour(shot, shot.width / 3, 0, shot.width, 60, selected_tile);
    }, 30s, 500ms);
    ASSERT_TRUE(chat_tile) << "the chat tile never showed selected\n" << p.viewer->output();
    const int tile_top = int(chat_tile->min.y), tile_bottom = int(chat_tile->max.y) + 1;
    const int assistant_x = int(chat_tile->min.x) - 24;
    p.click(ImVec2(float(assistant_x), (chat_tile->min.y + chat_tile->max.y) * 0.5f));

    // The question box at the panel's foot, in a picture whose toolbar shows the assistant's tile
    // selected in place of the chat's: until the viewer has drawn the click, the chat panel is
    // there, and its own box at the foot has the same fill.
    const auto question = p.until_seen([&](const Picture& shot) -> std::optional<gui::Rect> {
        const bool chat_selected = find_colour(shot, int(chat_tile->min.x), tile_top, int(chat_tile->max.x) + 1,
                                               tile_bottom, selected_tile).has_value();
        const bool assistant_selected =
            find_colour(shot, assistant_x - 6, tile_top, assistant_x + 6, tile_bottom, selected_tile).has_value();
        if (chat_selected || !assistant_selected) return std::nullopt;
        return find_colour(shot, shot.width - ai_panel_width, shot.height - 160, shot.width, shot.height, question_fill);
    }, 30s, 500ms);
    ASSERT_TRUE(question) << "the AI panel's question box never showed\n" << p.viewer->output();
    p.click(ImVec2((question->min.x + question->max.x) * 0.5f - 40, (question->min.y + question->max.y) * 0.5f));
    std::this_thread::sleep_for(500ms);  // the box takes the keyboard in the frame of the click
    p.xdotool({"type", "--delay", "40", "How do I reset the router?"});
    p.xdotool({"key", "Return"});
    ASSERT_TRUE(fake.wait_for_requests(1, 30s)) << p.viewer->output();
    const std::string prompt = nlohmann::json::parse(fake.last_request()->body)["messages"][1]["content"][0]["text"];
    EXPECT_NE(prompt.find("The supporter asks: How do I reset the router?"), std::string::npos) << prompt;

    // The answer's card, and in it "Guide me on screen".
    std::optional<gui::Rect> guide_button;
    const auto answer = p.until_seen([&](const Picture& shot) -> std::optional<gui::Rect> {
        auto card = find_colour(shot, shot.width - ai_panel_width, 60, shot.width, shot.height - 100, answer_fill);
        if (!card) return std::nullopt;
        guide_button = find_colour(shot, int(card->min.x), int(card->min.y), int(card->max.x), int(card->max.y), primary_blue);
        return guide_button ? card : std::nullopt;
    }, 30s, 500ms);
    ASSERT_TRUE(answer && guide_button) << "no answer card with its guide button\n" << p.viewer->output();
    p.click(ImVec2((guide_button->min.x + guide_button->max.x) * 0.5f, (guide_button->min.y + guide_button->max.y) * 0.5f));

    // The guide bar under the toolbar and the step's amber box over the picture, beside the card.
    const auto guided = p.until_seen([&](const Picture& shot) -> std::optional<Picture> {
        const auto bar = find_colour(shot, 0, 40, shot.width - ai_panel_width, 160, guide_bar_fill);
        if (!bar) return std::nullopt;
        // Below the bar (whose border is amber too) only the step's box and card are.
        const bool box = find_colour(shot, 0, int(bar->max.y) + 4, shot.width - ai_panel_width, shot.height, amber).has_value();
        const bool card = find_colour(shot, shot.width - ai_panel_width, 60, shot.width, shot.height, answer_fill).has_value();
        return bar && box && card ? std::optional<Picture>(shot) : std::nullopt;
    }, 30s, 500ms);
    EXPECT_TRUE(guided) << "no guide bar and box beside the answer card\n" << p.viewer->output();

    // Disconnect, at the right end of the toolbar.
    p.click(ImVec2(float(picture->width - 14 - 52), 6 + 23));
    EXPECT_TRUE(wait_output(*p.viewer, "session ended: You ended the session.", 20s)) << p.viewer->output();
    stop_programs(p);
}

TEST(Program, TheAssistantAnswersATypedQuestionAndGuidesOnThePicture) {
    in_private_network([](Programs& p) {
        // The fake service listens inside the same network.
        testing_support::FakeAiService fake;
        run_assistant(p, fake);
    });
}

// --- right-to-left text in the real program ---

// Columns of `area` that hold ink, as runs: the words of one line of text, left to right, by the
// widths of their ink (words are apart where `gap` or more columns in a row hold none: a blank is 4 to 7 columns wide at these sizes, the space between two letters of a word at most 3).
std::vector<int> ink_words(const Picture& shot, const gui::Rect& area, const std::function<bool(Pixel)>& ink, int gap = 4) {
    std::vector<int> widths;
    int start = -1, last = -1;
    for (int x = int(area.min.x); x < int(area.max.x); ++x) {
        bool any = false;
        for (int y = int(area.min.y); y < int(area.max.y) && !any; ++y) any = ink(shot.at(x, y));
        if (!any) continue;
        if (start >= 0 && x - last > gap) {
            widths.push_back(last - start + 1);
            start = -1;
        }
        if (start < 0) start = x;
        last = x;
    }
    if (start >= 0) widths.push_back(last - start + 1);
    return widths;
}

// The lines of ink in `area`, top to bottom: the rows between empty rows.
std::vector<gui::Rect> ink_lines(const Picture& shot, const gui::Rect& area, const std::function<bool(Pixel)>& ink) {
    std::vector<gui::Rect> lines;
    int top = -1;
    for (int y = int(area.min.y); y <= int(area.max.y); ++y) {
        bool any = false;
        for (int x = int(area.min.x); x < int(area.max.x) && y < int(area.max.y) && !any; ++x) any = ink(shot.at(x, y));
        if (any && top < 0) top = y;
        if (!any && top >= 0) {
            lines.push_back(gui::Rect{ImVec2(area.min.x, float(top)), ImVec2(area.max.x, float(y))});
            top = -1;
        }
    }
    return lines;
}

bool dark(Pixel p) { return p.r + p.g + p.b < 3 * 140; }

// The widths the fonts give each word (its advance: the ink of a word is a point or two narrower).
std::vector<int> word_advances(const std::vector<std::string>& words, gui::FontStyle style, float size) {
    testing_support::UiHarness ui;
    std::vector<int> widths;
    // The glyphs a face lacks are baked over the first frames.
    for (int frame = 0; frame < 4; ++frame) {
        widths.clear();
        ui.frame([&](gui::Frame&) {
            for (const std::string& word : words) widths.push_back(int(std::lround(gui::text_size(word, style, size).x)));
        });
    }
    return widths;
}

// True when each word's ink is as wide as its advance, to within the side bearings and the edges
// lighter than the ink's threshold.
bool same_widths(const std::vector<int>& ink, const std::vector<int>& advances) {
    if (ink.size() != advances.size()) return false;
    for (std::size_t i = 0; i < ink.size(); ++i) {
        if (ink[i] > advances[i] + 1 || ink[i] < advances[i] - 6) return false;
    }
    return true;
}

// True when `words` hold `wanted` one after the other, from any place.
bool holds_widths(const std::vector<int>& words, const std::vector<int>& wanted) {
    for (std::size_t i = 0; i + wanted.size() <= words.size(); ++i) {
        if (same_widths(std::vector<int>(words.begin() + long(i), words.begin() + long(i + wanted.size())), wanted)) return true;
    }
    return false;
}

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t blank = std::min(text.find(' ', start), text.size());
        if (blank > start) words.push_back(text.substr(start, blank - start));
        start = blank + 1;
    }
    return words;
}

std::vector<int> reversed(std::vector<int> widths) {
    std::reverse(widths.begin(), widths.end());
    return widths;
}

std::string widths_text(const std::vector<int>& widths) { return fmt::format("{}", fmt::join(widths, ", ")); }

const std::string hebrew_line = "שלום, המדפסת לא עובדת. תודה רבה";
const std::string arabic_line = "مرحبا، الطابعة لا تعمل";
const std::string hebrew_name = "מחשב הקבלה למטה";
const std::string arabic_name = "حاسوب الاستقبال";
const std::string hebrew_description = "המחשב של דנה בקומה השנייה";

// The saved computers with Hebrew and Arabic names, favourites, as connections.json holds them.
std::vector<app::Entry> right_to_left_computers() {
    std::vector<app::Entry> entries;
    for (const auto& [id, name] : {std::pair{"111222333", hebrew_name}, std::pair{"444555666", arabic_name}}) {
        app::Entry entry;
        entry.id = id;
        entry.name = name;
        entry.favorite = true;
        entry.last_used = 1'700'000'000;
        entries.push_back(entry);
    }
    return entries;
}

// Where the home page draws the texts `labels` (the whole window, 1120 × 720), found headless.
std::vector<gui::Rect> home_text_rects(const std::vector<app::Entry>& entries, const std::vector<std::string>& labels) {
    testing_support::UiHarness ui(ImVec2(1120, 720));
    auto app = std::make_unique<app::App>();
    app::apply_style();
    app->book.entries = entries;
    for (int i = 0; i < 4; ++i) ui.frame([&](gui::Frame& frame) { app->update(frame); });
    std::vector<gui::Rect> rects;
    for (const std::string& label : labels) {
        const gui::WidgetRecord* text = ui.widgets().find_text(label);
        rects.push_back(text ? gui::Rect{text->min, text->max} : gui::Rect{ImVec2(0, 0), ImVec2(0, 0)});
    }
    return rects;
}

// Hebrew and Arabic in the saved-computer cards, the chat panel and the messages page, each word
// where a reader of the script looks for it (checked by the order of the words' widths as drawn),
// and a Hebrew line typed and one pasted into the chat box reaching the host byte for byte.
void right_to_left_texts(Programs& p) {
    std::filesystem::create_directories(p.folder / "data");
    const std::vector<app::Entry> computers = right_to_left_computers();
    app::Book book;
    book.path = p.folder / "data" / "connections.json";
    book.entries = computers;
    ASSERT_TRUE(book.save());
    ASSERT_NO_FATAL_FAILURE(start_programs(p, {}, {"--say", hebrew_line, "--say", arabic_line, "--describe", hebrew_description}));
    std::string report;

    // The cards: each name read from the right, its first word at the right end.
    const std::vector<gui::Rect> names = home_text_rects(computers, {hebrew_name, arabic_name});
    std::string failure;
    const bool cards = p.until_seen(
        [&](const Picture& shot) {
            failure.clear();
            for (std::size_t i = 0; i < names.size(); ++i) {
                const std::string& name = computers[i].name;
                const std::vector<int> advances = word_advances(split_words(name), gui::FontStyle::Strong, gui::body_size);
                const gui::Rect area{ImVec2(names[i].min.x - 2, names[i].min.y), ImVec2(names[i].max.x + 2, names[i].max.y)};
                const std::vector<int> seen = ink_words(shot, area, dark);
                if (!same_widths(seen, reversed(advances))) {
                    failure += fmt::format("card '{}' at ({}, {})-({}, {}): words {} wide as drawn, not right to left ({}); ",
                                           name, area.min.x, area.min.y, area.max.x, area.max.y, widths_text(seen),
                                           widths_text(reversed(advances)));
                } else if (report.find(name) == std::string::npos) {
                    report += fmt::format("card {:<24} stored order {:<16} drawn left to right {}\n", name,
                                          widths_text(advances), widths_text(seen));
                }
            }
            return failure.empty();
        },
        30s, 500ms);
    keep_shot(p, "rtl-home-cards.png");
    EXPECT_TRUE(cards) << failure;

    // The host's lines in the chat panel (which they open), their words right to left; Arabic
    // joined (its words as wide as their joined forms, not their letters' separate forms).
    ASSERT_NO_FATAL_FAILURE(connect_from_form(p, "123456"));
    ASSERT_TRUE(wait_output(*p.host, "fake host: session started", 30s)) << p.host->output() << p.viewer->output();
    ASSERT_TRUE(until_bars(p)) << p.viewer->output();
    const int panel_left = 1120 - 320;
    const std::vector<int> hebrew_words = word_advances(split_words(hebrew_line), gui::FontStyle::Regular, 13);
    const std::vector<int> arabic_words = word_advances(split_words(arabic_line), gui::FontStyle::Regular, 13);
    std::vector<int> arabic_unjoined;
    {
        testing_support::UiHarness ui;
        for (int frame = 0; frame < 4; ++frame) ui.frame([&](gui::Frame&) {
            arabic_unjoined.clear();
            for (const std::string& word : split_words(arabic_line)) {
                const std::string letters = gui::display_characters(word);
                ImFont* font = gui::font_for(gui::FontStyle::Regular, 13, letters);
                arabic_unjoined.push_back(int(std::lround(
                    font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, letters.data(), letters.data() + letters.size()).x)));
            }
        });
    }
    const bool chat = p.until_seen(
        [&](const Picture& shot) {
            const std::vector<Ink> bubbles = received_bubbles(shot, panel_left);
            // The hello, then the two lines.
            if (bubbles.size() < 3) {
                failure = fmt::format("{} received bubbles", bubbles.size());
                return false;
            }
            failure.clear();
            const std::pair<const Ink*, const std::vector<int>*> lines[] = {{&bubbles[1], &hebrew_words},
                                                                            {&bubbles[2], &arabic_words}};
            std::string seen_report;
            for (const auto& [bubble, advances] : lines) {
                const gui::Rect area{ImVec2(float(bubble->left), float(bubble->top)),
                                     ImVec2(float(bubble->left + bubble->width), float(bubble->top + bubble->height))};
                const std::vector<int> seen = ink_words(shot, area, dark);
                if (!same_widths(seen, reversed(*advances))) {
                    failure += fmt::format("a bubble's words are {} wide as drawn, not right to left ({}); ", widths_text(seen),
                                           widths_text(reversed(*advances)));
                }
                if (advances == &arabic_words && same_widths(seen, reversed(arabic_unjoined))) {
                    failure += fmt::format("the Arabic words are {} wide as drawn, as their letters' separate forms; ",
                                           widths_text(seen));
                }
                seen_report += fmt::format("stored order {:<22} drawn left to right {}\n", widths_text(*advances), widths_text(seen));
            }
            if (failure.empty()) report += "chat bubbles:\n" + seen_report;
            return failure.empty();
        },
        30s, 500ms);
    keep_shot(p, "rtl-chat-1120x720.png");
    EXPECT_TRUE(chat) << failure << "\n" << p.viewer->output();
    report += fmt::format("the Arabic words' separate forms, stored order: {}\n", widths_text(arabic_unjoined));

    // A Hebrew line typed into the chat box, and one pasted, reach the host as they were written.
    const std::string typed = "שלום לכם";
    send_typed_chat(p, typed, 240, {"U05E9", "U05DC", "U05D5", "U05DD", "U05DB"});
    EXPECT_TRUE(wait_output(*p.host, "fake host: chat: " + typed + "\n", 20s)) << p.host->output();
    const std::string pasted = "הקובץ נמצא ב-C:\\Users\\דנה\\Documents, תודה!";
    auto clipboard = testing_support::offer_clipboard_text(p.display, pasted, p.folder.path());
    if (!clipboard) {
        ADD_FAILURE() << "xclip couldn't offer the text";
    } else {
        p.click(ImVec2(1120 - 14 - 120, 720 - 14 - 18));
        std::this_thread::sleep_for(500ms);
        p.xdotool({"key", "ctrl+v"});
        std::this_thread::sleep_for(500ms);
        p.xdotool({"key", "Return"});
        EXPECT_TRUE(wait_output(*p.host, "fake host: chat: " + pasted + "\n", 20s)) << p.host->output();
    }
    std::this_thread::sleep_for(1s);
    if (p.shot()) keep_shot(p, "rtl-chat-typed.png");

    // Disconnect; the Messages page shows the host's description in its line, the Hebrew words
    // from the right within the line's left-to-right text.
    p.click(ImVec2(float(1120 - 14 - 52), 6 + 23));
    EXPECT_TRUE(wait_output(*p.viewer, "session ended: You ended the session.", 20s)) << p.viewer->output();
    ASSERT_TRUE(wait_home(p, 30s)) << p.viewer->output();
    p.click(home_widget_centre("Messages"));
    const std::vector<int> described = word_advances(split_words(hebrew_description), gui::FontStyle::Regular, gui::body_size);
    // The last Hebrew word carries the comma after it.
    std::vector<std::string> drawn_words = split_words(hebrew_description);
    drawn_words.front() += ",";
    std::vector<int> expected = word_advances(drawn_words, gui::FontStyle::Regular, gui::body_size);
    expected = reversed(expected);
    const bool messages = p.until_seen(
        [&](const Picture& shot) {
            const gui::Rect page{ImVec2(300, 100), ImVec2(1100, 700)};
            for (const gui::Rect& line : ink_lines(shot, page, dark)) {
                const std::vector<int> seen = ink_words(shot, line, dark);
                if (holds_widths(seen, expected)) {
                    report += fmt::format("messages line: stored order {} drawn left to right {}\n", widths_text(described),
                                          widths_text(seen));
                    return true;
                }
            }
            failure = "no line of the Messages page holds the description's words right to left";
            return false;
        },
        30s, 500ms);
    keep_shot(p, "rtl-messages-1120x720.png");
    EXPECT_TRUE(messages) << failure;
    std::fputs(("word widths (px):\n" + report).c_str(), stdout);
    stop_programs(p);
}

TEST(Program, RightToLeftTextsAreDrawnRightToLeftAndReachTheHostAsWritten) { in_private_network(right_to_left_texts); }

}  // namespace
