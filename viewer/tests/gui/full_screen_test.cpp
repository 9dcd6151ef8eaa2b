// Full screen gives the window back as it was before: maximised, or at its size and place.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gui/full_screen.h"

namespace {

// A window that records what it is asked to do and answers with `now` for its placement.
struct FakeWindow {
    gui::WindowPlacement now;
    std::vector<std::string> calls;

    gui::WindowOps ops() {
        return {[this] { return now; },
                [this](bool on) { calls.push_back(on ? "full screen" : "windowed"); },
                [this] { calls.push_back("maximise"); },
                [this](const gui::WindowPlacement& p) {
                    calls.push_back(fmt::format("place {},{} {}x{}", p.x, p.y, p.width, p.height));
                }};
    }
};

TEST(FullScreen, LeavingGivesTheWindowBackAsItWas) {
    struct Case {
        const char* what;
        gui::WindowPlacement before;
        std::vector<bool> switches;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"maximised", {true, 0, 0, 1920, 1050}, {true, false}, {"full screen", "windowed", "maximise"}},
        {"at its size and place", {false, 40, 30, 1120, 720}, {true, false}, {"full screen", "windowed", "place 40,30 1120x720"}},
        // Asked twice, it keeps the placement of before the first time.
        {"full screen asked twice", {false, 5, 6, 800, 500}, {true, true, false},
         {"full screen", "full screen", "windowed", "place 5,6 800x500"}},
        // Leaving without having entered restores nothing.
        {"never full", {true, 0, 0, 640, 480}, {false}, {"windowed"}},
        // Each time anew: the second time's placement is the one restored.
        {"twice in a row", {false, 1, 2, 700, 500}, {true, false, true, false},
         {"full screen", "windowed", "place 1,2 700x500", "full screen", "windowed", "place 1,2 700x500"}},
    };
    for (const Case& c : cases) {
        FakeWindow window;
        window.now = c.before;
        gui::FullScreen full(window.ops());
        for (bool on : c.switches) {
            full.set(on);
            // While full, the window reports the screen's size, which is never restored.
            if (on) window.now = gui::WindowPlacement{false, 0, 0, 1920, 1080};
            else window.now = c.before;
        }
        EXPECT_EQ(window.calls, c.calls) << c.what;
    }
}

}  // namespace
