// The body of the "ai" side panel: which service the assistant uses and what it may see, the
// customer's answer about AI, the call transcript, the assistant's answers with their suggested
// replies, sources and guide steps, and the question box with its row of ask buttons.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "ai/assistant.h"
#include "ai/provider_settings.h"
#include "ai/voice.h"
#include "gui/look.h"
#include "session_ui/ask_box.h"
#include "session_ui/assistant.h"
#include "session_ui/window.h"

namespace session_ui {

// What the answers asked for in this frame, carried out after the list is drawn.
struct AiPanelRequests {
    std::optional<std::string> send_reply;
    std::optional<std::string> edit_reply;
    std::optional<std::vector<ai::assistant::GuideStepDraft>> load_steps;
};

void ai_panel(SessionWindow& window);

// "AI Assistant", the service and model, the close button.
void ai_panel_header(SessionWindow& window, const ai::provider::AiConfig& config);
// What the assistant reads, as green pills, and the number of knowledge documents.
void ai_privacy_badges(const ai::provider::AiConfig& config, std::size_t knowledge_sources);
// The card shown while the customer refuses AI.
void ai_off_notice(std::string_view text);
// The call transcript's lines, oldest first, in a scroll area kept at its bottom.
void transcript_lines(const std::vector<ai::voice::TranscriptLine>& lines);
// The list of questions and answers.
void ai_suggestions(const std::vector<AiItem>& items, gui::Context* repaint, AiPanelRequests& requests);
// One answer: the advice, its sources, its steps and "Guide me on screen".
void ai_answer_view(const ai::assistant::AssistantAnswer& answer, std::size_t item, AiPanelRequests& requests);
// One suggested reply with its buttons.
void suggested_reply_view(const std::string& reply, std::size_t item, AiPanelRequests& requests);
void suggested_reply_buttons(const std::string& reply, std::size_t item, AiPanelRequests& requests);
// The single-line question box.
AskField ask_text_edit(SessionWindow& window);

// "{n} knowledge document{s}".
std::string knowledge_pill_text(std::size_t sources);
// "{marker} {n}. {instruction}" with "◎" for a step with a box and "·" for one without.
std::string step_line(const ai::assistant::GuideStepDraft& step, std::size_t number);

}  // namespace session_ui
