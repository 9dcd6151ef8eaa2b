// The row of ask buttons under the assistant's question box: the typed question, the request for
// the next step, and the spoken question.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "ai/provider_settings.h"
#include "gui/look.h"
#include "session_ui/assistant.h"
#include "session_ui/window.h"

namespace session_ui {

// The question box as the ask row sees it: the field's response in this frame and its name (to give
// it the keyboard back).
struct AskField {
    gui::TextFieldResponse response;
    std::string_view name;
};

// A spoken question must hold at least this much audio (0.5 s).
inline constexpr std::size_t shortest_question_samples = 8'000;

// What the worker of one spoken question works from: its own copies of the settings, the recorded
// audio and the conversation at the moment of the click, and shared references to the store it
// searches, the list it answers into and the frame it shows the service.
struct VoiceQuestion {
    ai::provider::AiConfig config;
    std::vector<std::int16_t> samples;  // 16 kHz mono
    std::vector<protocol::ChatLine> chat;
    std::vector<ai::voice::TranscriptLine> transcript;
    ai::knowledge::KnowledgeHandle knowledge;
    AiItems items;
    std::size_t index = 0;  // of its item in `items`
    std::optional<AiFrame> frame;
    gui::ContextHandle context;
};

// The worker of one spoken question: the recording turned into text (the item's title then shows
// it), the assistant asked with that text, the answer or the error put into its own item (dropped
// when the list has no such item), and a repaint. It writes no log lines.
void voice_question_thread_main(VoiceQuestion request);

// Drawn right after the question box. `busy`: an answer is still pending; `submitted`: Enter left
// the box in this frame; `provider`: the service of the panel's settings.
void ask_box(bool busy, bool submitted, SessionWindow& window, const AskField& field, ai::provider::Provider provider);

}  // namespace session_ui
