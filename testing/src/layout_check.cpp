/*
 * Judges a frame purely from recorded rectangles, without drawing anything. The fault search takes
 * each box that has an area, tests it against the display, its window and its direct parent, then
 * compares it with the later boxes of the same window. The search for cut names is separate and
 * reads the text and widget records instead of the boxes.
 */
#include "layout_check.h"

#include <algorithm>

#include <fmt/format.h>

namespace testing_support {

namespace {

// Less than half a point of contact is rounding, not overlap.
constexpr float slack = 0.5f;

std::string describe(const gui::DrawnBox& box) {
    return fmt::format("'{}' ({:.1f},{:.1f})-({:.1f},{:.1f})", box.frame ? "frame" : box.label, box.min.x, box.min.y,
                       box.max.x, box.max.y);
}

// Also true for an inverted box, whose max lies before its min.
bool empty(const gui::DrawnBox& box) { return box.max.x - box.min.x <= slack || box.max.y - box.min.y <= slack; }

// The shared width and height are negative when the boxes are apart. Spans 0 to 10 and 9.7 to 20
// share only 0.3, so they merely touch.
bool overlap(const gui::DrawnBox& a, const gui::DrawnBox& b) {
    const float x = std::min(a.max.x, b.max.x) - std::max(a.min.x, b.min.x);
    const float y = std::min(a.max.y, b.max.y) - std::max(a.min.y, b.min.y);
    return x > slack && y > slack;
}

// True when `outer` (a frame) holds `inner`, however deep.
bool holds(const std::vector<gui::DrawnBox>& boxes, int outer, int inner) {
    // Parents are indices into `boxes`, and a negative one ends the climb; a cycle among them
    // would loop forever.
    for (int at = boxes[static_cast<std::size_t>(inner)].parent; at >= 0; at = boxes[static_cast<std::size_t>(at)].parent) {
        if (at == outer) return true;
    }
    return false;
}

bool inside(ImVec2 min, ImVec2 max, ImVec2 room_min, ImVec2 room_max, bool vertically) {
    const bool across = min.x >= room_min.x - slack && max.x <= room_max.x + slack;
    const bool down = !vertically || (min.y >= room_min.y - slack && max.y <= room_max.y + slack);
    return across && down;
}

}  // namespace

std::vector<std::string> layout_faults(const gui::WidgetLog& log, ImVec2 display) {
    std::vector<std::string> faults;
    const std::vector<gui::DrawnBox>& boxes = log.boxes;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const gui::DrawnBox& box = boxes[i];
        if (empty(box)) continue;
        if (!inside(box.window_min, box.window_max, ImVec2(0, 0), display, true)) {
            faults.push_back(fmt::format("the window of {} leaves the display", describe(box)));
        }
        // Content of a scrolling window may lie above or below its visible part, so only its width
        // is checked.
        if (!inside(box.min, box.max, box.window_min, box.window_max, !box.window_scrolls)) {
            faults.push_back(fmt::format("{} leaves its window ({:.1f},{:.1f})-({:.1f},{:.1f})", describe(box),
                                         box.window_min.x, box.window_min.y, box.window_max.x, box.window_max.y));
        }
        if (box.parent >= 0) {
            const gui::DrawnBox& frame = boxes[static_cast<std::size_t>(box.parent)];
            if (!inside(box.min, box.max, frame.min, frame.max, true)) {
                faults.push_back(fmt::format("{} leaves its frame {}", describe(box), describe(frame)));
            }
        }
        // Starting after `i` reports each pair once, and never a box against itself.
        for (std::size_t j = i + 1; j < boxes.size(); ++j) {
            const gui::DrawnBox& other = boxes[j];
            if (other.window != box.window || empty(other) || !overlap(box, other)) continue;
            const int a = static_cast<int>(i), b = static_cast<int>(j);
            // A frame naturally overlaps what is drawn in it, at any depth; siblings get no such
            // exception.
            if (holds(boxes, a, b) || holds(boxes, b, a)) continue;
            faults.push_back(fmt::format("{} overlaps {}", describe(box), describe(other)));
        }
    }
    return faults;
}

std::vector<gui::WidgetRecord> cut_names(const gui::WidgetLog& log, ImVec2 display) {
    std::vector<gui::WidgetRecord> cut;
    for (const std::vector<gui::WidgetRecord>* records : {&log.texts, &log.widgets}) {
        for (const gui::WidgetRecord& record : *records) {
            const ImVec2 centre((record.min.x + record.max.x) * 0.5f, (record.min.y + record.max.y) * 0.5f);
            // The centre decides: a record partly beyond the display's edge still counts while its
            // middle is strictly inside.
            if (record.cut && centre.x > 0 && centre.y > 0 && centre.x < display.x && centre.y < display.y) {
                cut.push_back(record);
            }
        }
    }
    return cut;
}

}  // namespace testing_support
