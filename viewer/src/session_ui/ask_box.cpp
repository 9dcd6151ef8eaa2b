#include "session_ui/ask_box.h"

#include <imgui_internal.h>

#include "unicode.h"

namespace session_ui {

void ask_box(bool busy, bool submitted, SessionWindow& window, const AskField& field, ai::provider::Provider provider) {
    // The typed question, as typed (blanks and all); it leaves the box only when it is asked, so
    // a question the customer's answer doesn't let through yet stays for later.
    const bool ask_clicked = app::primary_button("Ask", !busy);
    if ((ask_clicked || (submitted && !busy)) && !unicode::trim(window.question_draft).empty() &&
        window.request_suggestion(window.question_draft)) {
        window.question_draft.clear();
        ImGui::ActivateItem(field.id);
    }
    ImGui::SameLine();
    if (gui::button("What should I do next?", {}, !busy)) window.request_suggestion(std::nullopt);

    // The spoken question: where the service can transcribe and there is a microphone. Until it
    // records, its button stands disabled in its place.
    if (ai::provider::can_transcribe(provider) && !window.mic_devices.empty()) {
        ImGui::SameLine();
        gui::button("🎤 Ask by voice", {}, false);
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
            gui::tooltip("Speak your question; the customer won't hear it");
        }
    }
}

}  // namespace session_ui
