// The central view of the session window: the remote screen scaled to fit, the current guide
// step, the host's notice and the file-drop overlay; and, while this viewer has control, the
// supporter's keyboard, mouse and wheel turned into input messages for the host.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/frame.h"
#include "gui/input.h"
#include "gui/window.h"
#include "ai/assistant.h"
#include "message.h"
#include "session_ui/input.h"
#include "session_ui/window.h"

namespace session_ui {

// The body of the central panel.
void remote_screen_view(SessionWindow& window, gui::Frame& frame);
// "Waiting for the remote screen…", centred in the available area.
void waiting_for_screen();
// The paths of the files dropped onto the native window in this frame, in the order given.
std::vector<std::string> collect_dropped_paths(const gui::Frame& frame);

// The frame of fw × fh scaled by the smaller of the two ratios (a NaN ratio gives way to the other,
// no cap at 1) and centred in `area`.
gui::Rect fit_rect(const gui::Rect& area, std::uint64_t frame_width, std::uint64_t frame_height);

// Where a guide step's card goes: the step's box mapped into the image and grown by 4 (or the
// 10 × 10 square at the image's centre), and the card below it, else above it, kept on the image.
struct GuidePlacement {
    gui::Rect box;
    gui::Rect card;
};
GuidePlacement place_guide_card(const gui::Rect& image, const std::optional<ai::assistant::GuideBox>& box,
                                ImVec2 card_size);

}  // namespace session_ui
