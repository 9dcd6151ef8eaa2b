#include "session_ui/ask_box.h"

#include <chrono>
#include <string_view>

#include <fmt/format.h>
#include <imgui.h>

#include "ai/snapshot.h"
#include "ai/speech.h"
#include "unicode.h"

namespace session_ui {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view voice_question_title = "🎤 (voice question)";
constexpr std::string_view too_short_text = "The question was too short.";
constexpr std::string_view nothing_heard_text = "No speech was recognized in the question.";
constexpr std::string_view recording_text = "Recording… (the customer can't hear you)";
// A recording under way is told in the red of errors.
constexpr gui::Rgb recording_colour = gui::colour::error_text;
// While recording, the row is drawn again this soon, so that it stays live without other events.
constexpr std::chrono::milliseconds recording_repaint = 250ms;

// The click on "⏹ Send question": the recording ends; when it is long enough and the customer
// allows AI it gets a pending item and a worker of its own.
void send_voice_question(SessionWindow& window) {
    ai::voice::VoiceCapture& voice = *window.session->voice;
    if (!window.ai) {
        (void)voice.finish_question();
        return;
    }
    ai::provider::AiConfig config = window.ai->clone();
    std::vector<std::int16_t> samples = voice.finish_question();
    if (samples.size() < shortest_question_samples) {
        set_toast(window.session->state, std::string(too_short_text));
        return;
    }
    // As for a typed question: nothing is asked before the customer allows it.
    if (window.ai_status() != 1) return;

    VoiceQuestion request;
    request.index = window.ai_items->with([](std::vector<AiItem>& list) {
        list.push_back(AiItem{std::string(voice_question_title), AiPending{}});
        return list.size() - 1;
    });
    request.chat = chat_copy(*window.session);
    request.transcript = transcript_copy(*window.session);
    if (config.use_screen && window.ai_frame) request.frame = window.ai_frame;
    request.config = std::move(config);
    request.samples = std::move(samples);
    request.knowledge = window.knowledge;
    request.items = window.ai_items;
    request.context = window.gui_context;
    const std::size_t index = request.index;
    start_item_worker([request = std::move(request)]() mutable { voice_question_thread_main(std::move(request)); },
                      window.ai_items, index, window.gui_context);
}

// The answer to a spoken question, or why there is none.
AiResult answer_spoken(VoiceQuestion& request) {
    auto heard = ai::speech::transcribe(request.config, request.samples);
    request.samples = {};
    if (!heard) return AiFailed{std::move(heard.error())};
    if (unicode::trim(*heard).empty()) return AiFailed{std::string(nothing_heard_text)};
    const std::string& question = *heard;
    request.items->with([&](std::vector<AiItem>& list) {
        if (request.index < list.size()) list[request.index].title = fmt::format("🎤 {}", question);
    });
    const ai::knowledge::Knowledge knowledge = knowledge_copy(request.knowledge);
    // Without a snapshot the question is still asked.
    std::optional<std::vector<std::uint8_t>> snapshot;
    if (request.frame) request.frame = full_rgb(*request.frame);
    if (request.frame) {
        auto jpeg = ai::snapshot::take(request.frame->width, request.frame->height, *request.frame->rgb);
        if (jpeg) snapshot = std::move(*jpeg);
        request.frame.reset();
    }
    auto answer = ai::assistant::ask(request.config, knowledge, request.chat, request.transcript, question, snapshot);
    if (!answer) return AiFailed{std::move(answer.error())};
    return std::move(*answer);
}

}  // namespace

void voice_question_thread_main(VoiceQuestion request) {
    AiResult result = answer_spoken(request);
    store_result(request.items, request.index, std::move(result));
    if (request.context) request.context->request_repaint();
}

void ask_box(bool busy, bool submitted, SessionWindow& window, const AskField& field, ai::provider::Provider provider) {
    // The typed question, as typed (blanks and all); it leaves the box only when it is asked, so
    // a question the customer's answer doesn't let through yet stays for later.
    const bool ask_clicked = gui::primary_button("Ask", !busy);
    if ((ask_clicked || (submitted && !busy)) && !unicode::trim(window.question_draft).empty() &&
        window.request_suggestion(window.question_draft)) {
        window.question_draft.clear();
        gui::focus_field(field.name);
    }
    ImGui::SameLine();
    if (gui::button("What should I do next?", {}, !busy)) window.request_suggestion(std::nullopt);

    // The spoken question: where the service can transcribe and there is a microphone. A
    // recording can always be stopped, even while an answer is pending.
    if (!ai::provider::can_transcribe(provider) || window.mic_devices.empty()) return;
    ImGui::SameLine();
    const bool asking = window.session->voice->asking.load();
    gui::ButtonLook look;
    look.selected = asking;
    const bool clicked = gui::button(asking ? "⏹ Send question" : "🎤 Ask by voice", look, asking || !busy, "ask-by-voice");
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        gui::tooltip(asking ? "Click to stop and ask" : "Speak your question; the customer won't hear it");
    }
    if (clicked && !asking) {
        window.session->voice->start_question();
        return;
    }
    if (clicked) send_voice_question(window);
    if (asking) {
        ImGui::SameLine();
        gui::text(recording_text, gui::FontStyle::Regular, 11, recording_colour);
        if (window.gui_context) window.gui_context->request_repaint_after(recording_repaint);
    }
}

}  // namespace session_ui
