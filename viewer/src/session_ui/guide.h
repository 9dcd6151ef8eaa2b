// The on-screen guide: the steps of an assistant answer walked through one at a time in the
// "ai-guide" bar under the toolbar, the current step shown on the customer's own screen on
// request, and what happens when the customer hides it or turns AI off.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/assistant.h"
#include "gui/panels.h"
#include "message.h"
#include "session_ui/look.h"
#include "session_ui/window.h"

namespace session_ui {

// The wire form of the current step: number and count as their low 8 bits, the box unchanged.
protocol::GuideStep guide_wire_step(const ActiveGuide& guide);

// The frame's guide handling, run by `show` after the bars under the toolbar: the customer's
// hiding of the guide and a refused permission, the "ai-guide" bar while a step is current, and
// the command of its buttons.
void guide_frame(SessionWindow& window, gui::PanelLayout& panels);

// The body of the "ai-guide" panel; the command of the button clicked in this frame ("next",
// "back", "toggle", "close", "check"), or none.
std::optional<std::string_view> guide_bar(const ActiveGuide& guide);
// The row's left part: the step's number, instruction, text to type and whether it has a box.
void guide_step_view(const ActiveGuide& guide);
// The buttons at the row's right end, rightmost first: close, Next, Back, Check again, Show; the
// command of the one clicked goes into `command`.
std::vector<gui::RowItem> guide_buttons(const ActiveGuide& guide, std::optional<std::string_view>& command);

// Carries out one command of the bar.
void run_guide_command(SessionWindow& window, std::string_view command);

// The question "Check again" asks about the current step.
std::string check_again_question(std::string_view instruction);

// Loads new steps (from "Guide me on screen"): a guide shown on the customer's screen is taken
// off it first; the new one starts at its first step, not shown.
void load_guide(SessionWindow& window, std::vector<ai::assistant::GuideStepDraft> steps);

}  // namespace session_ui
