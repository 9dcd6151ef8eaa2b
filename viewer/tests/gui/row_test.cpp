// The row rule drawn headless: at each width of the room, which items keep their own sizes, which
// give up their labels or room, and where the row goes on in another line. Plain items give up
// before those showing live state, which the row keeps whole by going on in another line.
#include "gui/row.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "ui_harness.h"

namespace {

using testing_support::UiHarness;

// How the row placed an item: its slot's width, whether it gave up its label, and its top.
struct Placed {
    float width = 0;
    bool compact = false;
    float top = 0;
};
using Placement = std::map<std::string, Placed>;

// An item `width` × 40 that notes where the row put it; `compact` and `least` as RowItem has them.
gui::RowItem noted(Placement& placed, std::string name, float width, float compact, float least, gui::Keep keep) {
    gui::RowItem item{ImVec2(width, 40), [&placed, name] {
                          const gui::RowSlot slot = gui::row_slot();
                          placed[name] = {slot.width, slot.compact, ImGui::GetCursorScreenPos().y};
                          ImGui::Dummy(ImVec2(slot.width, 40));
                      },
                      compact, least};
    item.keep = keep;
    return item;
}

// The row laid out in a window `room` wide (its inner width).
Placement lay_out(float room, const std::function<void(Placement&)>& row) {
    UiHarness ui(ImVec2(1200, 600));
    Placement placed;
    ui.frame([&](gui::Frame&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(room + 2 * ImGui::GetStyle().WindowPadding.x, 500));
        ImGui::Begin("row", nullptr, ImGuiWindowFlags_NoDecoration);
        row(placed);
        ImGui::End();
    });
    return placed;
}

TEST(Row, PlainItemsGiveUpFirstAndLiveOnesAreKeptByAnotherLine) {
    // Left: a name (300, down to 60). Right, from the far right: a plain tile, a live tile, a plain
    // tile (each 80, 36 without its label).
    const auto toolbar = [](Placement& placed) {
        const float spacing = 8;
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing, 4));
        gui::row({noted(placed, "name", 300, 0, 60, gui::Keep::Plain)},
                 {noted(placed, "outer", 80, 36, 0, gui::Keep::Plain), noted(placed, "live", 80, 36, 0, gui::Keep::Live),
                  noted(placed, "inner", 80, 36, 0, gui::Keep::Plain)},
                 spacing);
        ImGui::PopStyleVar();
    };
    struct Case {
        const char* what;
        float room;
        float name;                       // the name's width
        bool outer_compact, inner_compact;
        bool two_lines;                   // the right end under the name
    };
    const Case cases[] = {
        {"room for all", 600, 300, false, false, false},
        {"the innermost plain tile gives up its label", 560, 300, false, true, false},
        {"both plain tiles give up theirs", 500, 300, true, true, false},
        {"then the name gives up room", 420, 420 - 3 * 8 - 36 - 80 - 36, true, true, false},
        {"the name at its least: another line before the live label goes", 200, 200, true, true, true},
    };
    for (const Case& c : cases) {
        const Placement placed = lay_out(c.room, toolbar);
        ASSERT_EQ(placed.size(), 4u) << c.what;
        EXPECT_FLOAT_EQ(placed.at("name").width, c.name) << c.what;
        EXPECT_EQ(placed.at("outer").compact, c.outer_compact) << c.what;
        EXPECT_EQ(placed.at("inner").compact, c.inner_compact) << c.what;
        EXPECT_FALSE(placed.at("live").compact) << c.what;
        EXPECT_FLOAT_EQ(placed.at("live").width, 80) << c.what;
        EXPECT_EQ(placed.at("live").top > placed.at("name").top, c.two_lines) << c.what;
    }
}

TEST(Row, ARightEndTooLongForALineOfItsOwnStartsBesideTheLeftEnd) {
    // A short left end and a right end of six tiles, two of them live, that a line holds only with
    // its plain tiles given up... or not at all.
    const auto toolbar = [](Placement& placed) {
        const float spacing = 8;
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing, 4));
        std::vector<gui::RowItem> right;
        for (int i = 0; i < 6; ++i) {
            right.push_back(noted(placed, "tile " + std::to_string(i), 80, 36, 0,
                                  i % 3 == 1 ? gui::Keep::Live : gui::Keep::Plain));
        }
        gui::row({noted(placed, "name", 200, 0, 60, gui::Keep::Plain)}, right, spacing);
        ImGui::PopStyleVar();
    };
    // Six tiles given up: 4 × 36 + 2 × 80 + 5 × 8 = 344 wide.
    {
        SCOPED_TRACE("the right end has a line of its own");
        const Placement placed = lay_out(360, toolbar);
        for (int i = 0; i < 6; ++i) EXPECT_GT(placed.at("tile " + std::to_string(i)).top, placed.at("name").top) << i;
    }
    {
        SCOPED_TRACE("its innermost tiles go on beside the name, the live ones whole");
        const Placement placed = lay_out(300, toolbar);
        const float first = placed.at("name").top;
        // The name at 60 and tiles 5, 4 (live), 3 and 2 take 60 + 36 + 80 + 36 + 36 + 4 × 8 = 280;
        // the live tile 1 no longer fits beside them.
        for (int i : {5, 4, 3, 2}) EXPECT_EQ(placed.at("tile " + std::to_string(i)).top, first) << i;
        for (int i : {1, 0}) EXPECT_GT(placed.at("tile " + std::to_string(i)).top, first) << i;
        for (int i : {1, 4}) EXPECT_FALSE(placed.at("tile " + std::to_string(i)).compact) << i;
    }
}

}  // namespace
