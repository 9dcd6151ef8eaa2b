// The real program under a private X server with the desktop's real file picker: "Add files…" in
// the KNOWLEDGE BASE section opens zenity, xdotool picks a document fixture in it, and the section
// then lists the new source (its name and its Remove button on screen) and knowledge.json holds it.
// The companion library that reads the PDF is loaded for the import, not before.
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "ai/io_library.h"
#include "ai/provider_settings.h"
#include "app/app.h"
#include "child_process.h"
#include "mapped_libraries.h"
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
const std::filesystem::path fixture =
    std::filesystem::path(VARNHOLT_SOURCE_DIR) / "viewer/tests/ai/fixtures/manual.pdf";
// The window is made this tall, so the whole Settings column is in view.
constexpr int window_width = 1120, window_height = 1500;

const Pixel primary{0x25, 0x63, 0xEB};
const Pixel row_selected{0xEF, 0xF4, 0xFF};
const Pixel white{255, 255, 255};

// Where the home window draws its widgets with the assistant on, on the Settings page, with the
// given sources and status: found by drawing it headless at the window's size.
struct Layout {
    ImVec2 home_row, settings_row;
    gui::WidgetRecord add_files, remove, name;
};
Layout layout_of(std::vector<ai::knowledge::Source> sources, std::optional<std::string> status) {
    testing_support::UiHarness ui(ImVec2(window_width, window_height));
    app::App state;
    app::apply_style();
    messages::mark_seen();
    state.ai.enabled = true;
    state.knowledge->store = ai::knowledge::Knowledge(std::move(sources), {}, 1);
    if (status) state.knowledge_page.status.put(*status);
    Layout layout;
    auto centre = [&](std::string_view label) {
        const gui::WidgetRecord* widget = ui.widgets().find(label);
        return widget ? ImVec2((widget->min.x + widget->max.x) * 0.5f, (widget->min.y + widget->max.y) * 0.5f)
                      : ImVec2(-1, -1);
    };
    for (int i = 0; i < 2; ++i) ui.frame([&](gui::Frame& frame) { app::home_window(state, frame); });
    layout.home_row = centre("Home");
    layout.settings_row = centre("Settings");
    state.home.page = app::HomePage::Settings;
    for (int i = 0; i < 2; ++i) ui.frame([&](gui::Frame& frame) { app::home_window(state, frame); });
    if (const gui::WidgetRecord* add_files = ui.widgets().find("Add files…")) layout.add_files = *add_files;
    if (const gui::WidgetRecord* remove = ui.widgets().find("Remove")) layout.remove = *remove;
    if (const gui::WidgetRecord* name = ui.widgets().find_text("manual.pdf")) layout.name = *name;
    return layout;
}

class KnowledgePicker : public ::testing::Test, protected testing_support::ProgramWindow {
protected:
    void SetUp() override {
        if (server.name().empty()) GTEST_SKIP() << "Xvfb is not available";
        for (const char* needed : {"xdotool", "import", "zenity"})
            ASSERT_FALSE(testing_support::find_program(needed).empty()) << needed;
        display = server.name();
        shot_file = folder / "shot.ppm";
    }
    void TearDown() override {
        if (child) {
            testing_support::ChildResult ended = child->stop(30s);
            EXPECT_EQ(ended.exit_code, 0) << ended.output;
        }
    }

    // The program with the assistant switched on, in folders of the test's own: the picker it
    // starts inherits them, so nothing of the real user's is read or written.
    void start() {
        ai::provider::AiConfig ai;
        ai.enabled = true;
        ASSERT_TRUE(ai.save(folder / "data" / "ai.json").has_value());
        ChildEnvironment environment = testing_support::graphics_environment(display);
        environment.unset.insert(environment.unset.end(), {"SDL_VIDEO_X11_WMCLASS", "DBUS_SESSION_BUS_ADDRESS"});
        environment.set["VARNHOLT_DATA_DIR"] = (folder / "data").string();
        environment.set["HOME"] = (folder / "home").string();
        environment.set["XDG_CONFIG_HOME"] = (folder / "config").string();
        environment.set["XDG_DATA_HOME"] = (folder / "share").string();
        environment.set["XDG_CACHE_HOME"] = (folder / "cache").string();
        // The picker keeps its settings in memory and looks for no accessibility bus.
        environment.set["GSETTINGS_BACKEND"] = "memory";
        environment.set["NO_AT_BRIDGE"] = "1";
        child = std::make_unique<testing_support::RunningChild>(std::vector<std::string>{program}, environment,
                                                                (folder / "output.txt").string());
        ASSERT_TRUE(child->started());
        process = child.get();
        window = until_window("^Varnholt$", 120s);
        ASSERT_FALSE(window.empty()) << "no window appeared\n" << child->output();
        // Taller than it opens (it stays wholly on the screen, which centred it), so the whole
        // Settings column is in view. Moving it would leave the program's idea of where it stands
        // behind, so it is only resized.
        xdotool({"windowsize", "--sync", window, std::to_string(window_width), std::to_string(window_height)});
    }

    testing_support::VirtualDisplay server{"1280x2400x24"};
    testing_support::TempFolder folder;
    std::unique_ptr<testing_support::RunningChild> child;
};

TEST_F(KnowledgePicker, AddFilesOpensThePickerAndTheChosenDocumentIsListed) {
    const Layout before = layout_of({}, std::nullopt);
    const Layout after = layout_of({{1, "manual.pdf", "PDF", 0, 1, 100}}, "Added manual.pdf (1 passages)");
    ASSERT_GT(before.add_files.min.y, 0.0f);
    ASSERT_LT(before.add_files.max.y, window_height);
    ASSERT_GT(after.remove.max.y, 0.0f);
    ASSERT_GT(after.name.max.y, 0.0f);
    start();
    // A point of a button's fill: beside its left edge, half-way down.
    auto fill_point = [](const gui::WidgetRecord& button) {
        return ImVec2(button.min.x + 3, (button.min.y + button.max.y) * 0.5f);
    };
    auto centre = [](const gui::WidgetRecord& button) {
        return ImVec2((button.min.x + button.max.x) * 0.5f, (button.min.y + button.max.y) * 0.5f);
    };
    // The Settings page at the window's new size, with the button of the section drawn.
    const auto add_files_shown = [&](const Picture& picture) {
        const ImVec2 at = fill_point(before.add_files);
        return picture.at(static_cast<int>(at.x), static_cast<int>(at.y)) == primary
                   ? std::string()
                   : std::string("\"Add files…\" not drawn yet");
    };
    // The new source's row: the name's dark strokes, and the Remove button's border on the card.
    const auto row_shown = [&](const Picture& picture) {
        int strokes = 0;
        for (int y = static_cast<int>(after.name.min.y); y < static_cast<int>(after.name.max.y); ++y) {
            for (int x = static_cast<int>(after.name.min.x); x < static_cast<int>(after.name.max.x); ++x) {
                const Pixel p = picture.at(x, y);
                if (p.r < 80 && p.g < 80 && p.b < 80) ++strokes;
            }
        }
        if (strokes < 40) return std::string("no source name yet");
        const Pixel edge = picture.at(static_cast<int>(after.remove.min.x),
                                      static_cast<int>((after.remove.min.y + after.remove.max.y) * 0.5f));
        return edge.near(white, 8) ? std::string("no Remove button yet") : std::string();
    };
    // Input is taken once the home window is drawn at its new size: its Home row shows selected.
    ASSERT_EQ(until_shown([&](const Picture& picture) {
                  if (picture.height != window_height) return std::string("the window isn't tall yet");
                  return picture.at(190, static_cast<int>(before.home_row.y)) == row_selected
                             ? std::string()
                             : std::string("not drawn yet");
              }),
              "")
        << child->output();
    click(before.settings_row);
    ASSERT_EQ(until_shown(add_files_shown), "") << child->output();
    const std::optional<Picture> empty_base = shot();
    ASSERT_TRUE(empty_base.has_value());
    EXPECT_NE(row_shown(*empty_base), "");
    // With the assistant on, nothing has needed the companion library yet.
    EXPECT_EQ(testing_support::mapped_libraries_named(child->pid(), {ai::io::library_file()}), std::vector<std::string>{});

    click(centre(before.add_files));
    const std::string picker = until_window("^Add documents to the knowledge base$", 120s);
    ASSERT_FALSE(picker.empty()) << "the picker didn't open\n" << child->output();
    std::this_thread::sleep_for(1s);  // the dialog takes keys once it is drawn
    xdotool({"windowfocus", "--sync", picker});
    xdotool({"key", "--window", picker, "ctrl+l"});
    std::this_thread::sleep_for(1s);
    xdotool({"type", "--delay", "20", fixture.string()});
    std::this_thread::sleep_for(500ms);
    xdotool({"key", "Return"});

    // The new source's row where the headless drawing puts it, for certain not there before.
    EXPECT_EQ(until_shown(row_shown), "") << child->output();
    const std::optional<std::string> saved = testing_support::read_bytes(folder / "data" / "knowledge.json");
    ASSERT_TRUE(saved.has_value());
    EXPECT_NE(saved->find("\"name\":\"manual.pdf\",\"kind\":\"PDF\""), std::string::npos) << *saved;
    // The PDF was read by the companion library, which the program loaded for it.
    for (std::string_view loaded : {ai::io::library_file(), std::string_view("libpoppler-cpp.so")})
        EXPECT_FALSE(testing_support::mapped_libraries_named(child->pid(), {loaded}).empty()) << loaded;
}

}  // namespace
