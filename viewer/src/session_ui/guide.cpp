/*
 * Walks a window's guide through its steps and keeps the customer's screen in line with it. In a
 * frame, guide_frame first applies what the session state reports, then draws the bar from a copy
 * of the guide; a click comes back as a command word, which run_guide_command applies to the
 * window's own guide once drawing is over. Guide messages in the session's outbox carry the
 * result: one with a step puts it up, an empty one takes it down. The guide's shown flag decides
 * whether a change of step is sent at all.
 */
#include "session_ui/guide.h"

#include <algorithm>

#include <fmt/format.h>

#include "gui/frame.h"
#include "gui/look.h"
#include "session_ui/assistant.h"
#include "session_ui/look.h"

namespace session_ui {

namespace {

using protocol::Message;

constexpr gui::Rgb caption_grey = gui::colour::secondary_text;
const gui::PanelLook guide_panel_look{std::nullopt, std::nullopt, ImVec2(0, 0)};

constexpr std::string_view hidden_text = "The customer hid the guide on their screen.";
constexpr std::string_view not_visible_text = "(not visible on the screen yet)";

void take_off_customer_screen(SessionWindow& window) { window.session->outbox.send(Message::Guide{std::nullopt}); }

// Narrows both numbers as guide_wire_step does, so the bar and the message agree: index 2 of 5
// steps reads "step 3 of 5" in both.
std::string step_title(const ActiveGuide& guide) {
    return fmt::format("AI guide · step {} of {}", static_cast<unsigned>(static_cast<std::uint8_t>(guide.index + 1)),
                       static_cast<unsigned>(static_cast<std::uint8_t>(guide.steps.size())));
}

std::string_view show_label(const ActiveGuide& guide) {
    return guide.shown ? "✔ Shown to customer" : "Show to customer";
}

gui::ButtonLook frameless() {
    gui::ButtonLook look;
    look.frame = false;
    return look;
}

}  // namespace

// Indexes the steps unchecked, so the caller must have made sure that index is below the number of
// steps, as send_guide_step does.
protocol::GuideStep guide_wire_step(const ActiveGuide& guide) {
    const ai::assistant::GuideStepDraft& step = guide.steps[guide.index];
    protocol::GuideStep wire;
    wire.step_number = static_cast<std::uint8_t>(guide.index + 1);
    wire.step_count = static_cast<std::uint8_t>(guide.steps.size());
    wire.instruction = step.instruction;
    wire.type_text = step.type;
    // A step without a box is still sent, with its box left unset.
    if (step.box) wire.box = protocol::GuideBox{step.box->left, step.box->top, step.box->right, step.box->bottom};
    return wire;
}

// Does nothing while the guide isn't shown, so Next and Back can call it unconditionally. An index
// past the last step has nothing to show, and the customer's screen is cleared instead.
void SessionWindow::send_guide_step() {
    if (!guide || !guide->shown) return;
    if (guide->index < guide->steps.size()) {
        session->outbox.send(Message::Guide{guide_wire_step(*guide)});
    } else {
        take_off_customer_screen(*this);
    }
}

std::string check_again_question(std::string_view instruction) {
    return fmt::format("We are at this step: \"{}\". Look at the screen now and give the steps from here.", instruction);
}

void guide_step_view(const ActiveGuide& guide) {
    const ai::assistant::GuideStepDraft& step = guide.steps[guide.index];
    gui::text(step_title(guide), gui::FontStyle::Strong, gui::body_size, gui::colour::info_text_strong);
    ImGui::SameLine();
    gui::text(step.instruction);
    if (!step.type.empty()) {
        ImGui::SameLine();
        gui::text(fmt::format("Type: {}", step.type), gui::FontStyle::Mono, gui::body_size);
    }
    if (!step.box) {
        ImGui::SameLine();
        gui::text(not_visible_text, gui::FontStyle::Regular, 12, caption_grey);
    }
}

namespace {

// The size guide_step_view takes: its texts side by side.
ImVec2 guide_step_size(const ActiveGuide& guide) {
    // Has to mirror guide_step_view: a text, font or condition changed there must change here too,
    // or the row reserves the wrong space.
    const ai::assistant::GuideStepDraft& step = guide.steps[guide.index];
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    std::vector<ImVec2> sizes{gui::text_size(step_title(guide), gui::FontStyle::Strong, gui::body_size),
                              gui::text_size(step.instruction, gui::FontStyle::Regular, gui::body_size)};
    if (!step.type.empty()) sizes.push_back(gui::text_size(fmt::format("Type: {}", step.type), gui::FontStyle::Mono, gui::body_size));
    if (!step.box) sizes.push_back(gui::text_size(not_visible_text, gui::FontStyle::Regular, 12));
    ImVec2 total(0, 0);
    for (const ImVec2& size : sizes) {
        // The gap goes before each text except the first: widths 100 and 200 with a spacing of 8
        // give 308. The height is that of the tallest text.
        total.x += size.x + (total.x > 0 ? spacing : 0);
        total.y = std::max(total.y, size.y);
    }
    return total;
}

}  // namespace

// The callbacks refer to `guide` and `command` themselves, so both must outlive the drawing. Of 3
// steps, the first has number 1 and disables Back; the last has number 3 and disables Next.
std::vector<gui::RowItem> guide_buttons(const ActiveGuide& guide, std::optional<std::string_view>& command) {
    const std::uint8_t number = static_cast<std::uint8_t>(guide.index + 1);
    const std::uint8_t count = static_cast<std::uint8_t>(guide.steps.size());
    const auto hint = [](std::string_view text) {
        // Asks about the item drawn last, so a hint must directly follow its button.
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) gui::tooltip(text);
    };
    // The buttons are drawn after this returns: they hold copies of what they need.
    return {
        {gui::button_size("✖", frameless()), [=, &guide, &command] {
             if (gui::button("✖", frameless(), true, "close-guide")) command = "close";
             hint("Close the guide");
         }},
        {gui::button_size("Next", gui::primary_look()), [=, &guide, &command] {
             if (gui::primary_button("Next", number < count)) command = "next";
         }},
        {gui::button_size("Back"), [=, &guide, &command] {
             if (gui::button("Back", {}, number > 1)) command = "back";
         }},
        {gui::button_size("Check again"), [=, &guide, &command] {
             if (gui::button("Check again")) command = "check";
             hint("Look at the screen now and continue from here");
         }},
        {gui::button_size(show_label(guide)), [=, &guide, &command] {
             gui::ButtonLook look;
             look.selected = guide.shown;
             if (gui::button(show_label(guide), look, true, "show-guide")) command = "toggle";
             hint("Mark this step on the customer's own screen too");
         }},
    };
}

std::optional<std::string_view> guide_bar(const ActiveGuide& guide) {
    // Filled by the button callbacks while the row is drawn, and still empty afterwards when
    // nothing was clicked. The words are literals, so the view stays valid for the caller.
    std::optional<std::string_view> command;
    bar(gui::tone::highlight, [&] {
        gui::row({{guide_step_size(guide), [&] { guide_step_view(guide); }}}, guide_buttons(guide, command),
                 ImGui::GetStyle().ItemSpacing.x);
    });
    return command;
}

void run_guide_command(SessionWindow& window, std::string_view command) {
    if (!window.guide) return;
    ActiveGuide& guide = *window.guide;
    const bool was_shown = guide.shown;
    // Highest valid index, with 0 for an empty list so that the subtraction can't wrap around.
    const std::uint64_t last = guide.steps.empty() ? 0 : guide.steps.size() - 1;
    if (command == "next") {
        // Stops at the end: with 3 steps and index 2, min(3, 2) stays at 2.
        guide.index = std::min(guide.index + 1, last);
        window.send_guide_step();
    } else if (command == "back") {
        if (guide.index > 0) --guide.index;
        window.send_guide_step();
    } else if (command == "toggle") {
        // Flipped before sending, because send_guide_step returns early while shown is false.
        guide.shown = !guide.shown;
        if (was_shown) take_off_customer_screen(window);
        else window.send_guide_step();
    } else if (command == "close") {
        if (was_shown) take_off_customer_screen(window);
        // Ends the life of what `guide` refers to; nothing may use that reference after this.
        window.guide.reset();
    } else if (command == "check") {
        // The guide stays open at its step while the question is asked; the index is capped at the
        // last step.
        std::string question = check_again_question(guide.steps[std::min(guide.index, last)].instruction);
        window.request_suggestion(std::move(question));
        window.side_panel = SidePanel::Ai;
    }
}

void guide_frame(SessionWindow& window, gui::PanelLayout& panels) {
    const auto [hidden, permission] = window.session->state->with([](session::SessionState& s) {
        // Reading the flag also clears it, so one hiding by the customer gives one toast rather
        // than one in each frame.
        return std::pair(std::exchange(s.guide_hidden, false), s.ai_permission);
    });
    // A customer who turned AI off sees no guide; nothing more needs saying to the host.
    if (permission && !permission->allowed) {
        window.guide.reset();
        return;
    }
    if (hidden) {
        // Set directly, without a message: the customer's side has already hidden the guide. The
        // step stays current here and can be shown again.
        if (window.guide) window.guide->shown = false;
        set_toast(window.session->state, std::string(hidden_text));
    }
    // Guards the unchecked indexing in the drawing functions; an empty list of steps draws no bar
    // either.
    if (!window.guide || window.guide->index >= window.guide->steps.size()) return;
    // The bar draws from this copy, and the command runs after it, so a click can move or close
    // the window's guide without changing what is being drawn.
    const ActiveGuide current = *window.guide;
    std::optional<std::string_view> command;
    panels.top("ai-guide", guide_panel_look, 20, [&] { command = guide_bar(current); });
    if (command) run_guide_command(window, *command);
}

void load_guide(SessionWindow& window, std::vector<ai::assistant::GuideStepDraft> steps) {
    // Must come before the replacement, since the new guide starts with shown false and would no
    // longer tell that the old step is still up.
    if (window.guide && window.guide->shown) take_off_customer_screen(window);
    window.guide = ActiveGuide{std::move(steps), 0, false};
}

}  // namespace session_ui
