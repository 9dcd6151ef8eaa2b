// The panel layout drawn headless: panels fitted to their bodies along the top and bottom edges,
// and a right panel whose width the caller keeps, dragged by a grip over its edge.
#include "gui/panels.h"

#include <optional>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ui_harness.h"

namespace {

using testing_support::UiHarness;

const ImVec2 display{800, 600};
const gui::PanelLook look{gui::Rgb{255, 255, 255}, gui::Rgb{0, 0, 0}, ImVec2(10, 6)};

// A body that takes `height` points of its panel's room.
std::function<void()> body_of(float height) {
    return [height] { ImGui::Dummy(ImVec2(20, height)); };
}

struct Placed {
    gui::Rect top, bottom, central;
};

TEST(PanelLayout, TopAndBottomPanelsAreAsHighAsTheirBodies) {
    struct Case {
        const char* what;
        float top_body, bottom_body;
        std::optional<float> first;                    // the bodies' height before they are measured
        float first_top_height, first_bottom_height;   // outer, margins included, in the first frame
        float top_height, bottom_height;               // and once fitted
    };
    const Case cases[] = {
        {"hidden in their first frame", 20, 30, std::nullopt, 12, 12, 32, 42},
        {"shown in their first frame at the height given for it", 20, 30, 25, 37, 37, 32, 42},
        {"a bottom body taller than the room under the top panel", 20, 700, std::nullopt, 12, 12, 32, 568},
    };
    for (const Case& c : cases) {
        UiHarness ui(display);
        Placed placed;
        auto draw = [&](gui::Frame&) {
            gui::PanelLayout panels;
            placed.top = panels.top("top", look, {0, c.first}, body_of(c.top_body));
            placed.bottom = panels.bottom("bottom", look, {0, c.first}, body_of(c.bottom_body));
            placed.central = panels.central("central", look, [] {});
        };
        ui.frame(draw);
        EXPECT_EQ(placed.top.max.y, c.first_top_height) << c.what;
        EXPECT_EQ(placed.bottom.max.y - placed.bottom.min.y, c.first_bottom_height) << c.what;
        for (const char* name : {"top", "bottom"}) {
            const ImGuiWindow* window = ImGui::FindWindowByName(name);
            ASSERT_NE(window, nullptr) << c.what;
            EXPECT_EQ(window->Hidden, !c.first) << c.what << ", " << name;
        }
        // The toolkit fits a window to what its body drew in the frame before.
        for (int i = 0; i < 2; ++i) ui.frame(draw);
        EXPECT_EQ(placed.top.min.y, 0) << c.what;
        EXPECT_EQ(placed.top.max.y, c.top_height) << c.what;
        EXPECT_EQ(placed.bottom.max.y, display.y) << c.what;
        EXPECT_EQ(placed.bottom.max.y - placed.bottom.min.y, c.bottom_height) << c.what;
        EXPECT_EQ(placed.central.min.y, placed.top.max.y) << c.what;
        EXPECT_EQ(placed.central.max.y, placed.bottom.min.y) << c.what;
        // The bottom panel's window lies where the layout says.
        const ImGuiWindow* window = ImGui::FindWindowByName("bottom");
        EXPECT_EQ(window->Pos.y, placed.bottom.min.y) << c.what;
        EXPECT_EQ(window->Size.y, c.bottom_height) << c.what;
    }
}

TEST(PanelLayout, ARightPanelKeepsTheCallersWidthAndItsGripDragsIt) {
    struct Case {
        const char* what;
        float width;         // the caller's, before the frames
        float press;         // where the pointer presses, from the panel's left edge
        float moved;         // how far it is dragged then, to the right
        float shown, after;  // the panel's width as first shown, and the caller's after the drag
    };
    const Case cases[] = {
        {"dragged to the left on the panel's half of the grip", 200, 2, -50, 200, 250},
        {"dragged to the right on the central panel's half of the grip", 200, -2, 30, 200, 170},
        {"a press beside the grip", 200, -5, -50, 200, 200},
        {"never narrower than the least width", 200, 0, 180, 200, 96},
        {"never wider than the room", 200, 0, -900, 200, 800},
        {"a width wider than the room is cut to it", 1000, 0, 0, 800, 800},
    };
    for (const Case& c : cases) {
        UiHarness ui(display);
        float width = c.width;
        gui::Rect right{}, central{};
        auto draw = [&](gui::Frame&) {
            gui::PanelLayout panels;
            right = panels.right("side", look, width, 96, "resize side", [] {});
            central = panels.central("central", look, [] {});
        };
        ui.frame(draw);
        EXPECT_EQ(right.max.x - right.min.x, c.shown) << c.what;
        EXPECT_EQ(central.max.x, right.min.x) << c.what;
        const gui::WidgetRecord* grip = ui.widgets().find("resize side");
        ASSERT_NE(grip, nullptr) << c.what;
        EXPECT_EQ(grip->min.x, right.min.x - gui::panel_grip / 2) << c.what;
        EXPECT_EQ(grip->max.x, right.min.x + gui::panel_grip / 2) << c.what;

        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(right.min.x + c.press, display.y / 2);
        ui.frame(draw);
        io.MouseDown[0] = true;
        ui.frame(draw);
        io.MousePos.x += c.moved;
        ui.frame(draw);
        io.MouseDown[0] = false;
        ui.frame(draw);
        EXPECT_EQ(width, c.after) << c.what;
        EXPECT_EQ(right.max.x - right.min.x, c.after) << c.what;
    }
}

}  // namespace
