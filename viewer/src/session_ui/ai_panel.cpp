/*
 * Draws the assistant's side panel from copies of shared state: the settings, the customer's
 * permission, the transcript and the list of answers. ai_panel sets the order from top to bottom,
 * and a refusal ends it after the notice. The views only note clicks in AiPanelRequests, and
 * ai_panel acts on them. Workers on other threads fill in the answers, so a result appears in the
 * first frame that copies the list after it was stored. The question box comes before the ask
 * buttons, which need its response.
 */
#include "session_ui/ai_panel.h"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "gui/frame.h"
#include "session_ui/chat_panel.h"
#include "session_ui/guide.h"
#include "session_ui/look.h"
#include "unicode.h"

namespace session_ui {

namespace {

using ai::provider::AiConfig;

constexpr std::string_view empty_list_text =
    "When the customer writes, suggestions appear here. You can also ask a question below, for example "
    "\u201cHow do I reset the X200 router?\u201d";
constexpr std::string_view question_field = "ask-question";

// A vertical scroll area that follows its end: while it is scrolled to the bottom it stays there
// as lines come in. `height`: fixed; `max_height`: as tall as its content up to that.
template <class Body>
void bottom_scroll(std::string_view id, std::optional<float> height, float max_height, Body&& body) {
    // The storage and the key are taken before BeginChild, so both belong to the surrounding
    // window; inside the child, ImGui would give different ones.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID content_key = ImGui::GetID(fmt::format("{}-content", id).c_str());
    const float last_content = storage->GetFloat(content_key, 0);
    // The height comes from the content measured in the previous frame. With max_height 120,
    // content of 80 gives 80 and content of 300 gives 120. Nothing is stored before the first
    // frame, so the area starts 1 high and takes its real size in the next. The floor of 1 is
    // needed because ImGui reads a child height of 0 as all the space left.
    const float shown = height ? *height : std::min(max_height, std::max(1.0f, last_content));
    ImGui::BeginChild(std::string(id).c_str(), ImVec2(0, std::max(1.0f, shown)), false);
    // The maximum still stems from the previous frame's content, so lines added now don't make
    // this false. When everything fits, both values are 0 and the area counts as being at its
    // bottom.
    const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1;
    body();
    // The cursor position is counted from the top of the content, whatever the scroll, so after
    // the body it gives the content's full height.
    storage->SetFloat(content_key, ImGui::GetCursorPosY());
    if (at_bottom) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
}

// A horizontally wrapping row: each item goes on the line while it fits, else starts a new one.
class WrapRow {
public:
    // Members are initialized in the order they are declared, so left_ must stay above right_,
    // which is computed from it.
    WrapRow() : left_(ImGui::GetCursorScreenPos().x), right_(left_ + ImGui::GetContentRegionAvail().x) {}
    void item(ImVec2 size, const std::function<void()>& draw) {
        if (!first_) {
            ImGui::SameLine();
            // SameLine has put the cursor after the previous item, so this tests where the new
            // item's right edge would fall. With right_ at 300, an item 90 wide stays on the line
            // at 200 and wraps at 220. One wider than the row is still drawn, on its own line.
            if (ImGui::GetCursorScreenPos().x + size.x > right_) ImGui::NewLine();
        }
        first_ = false;
        draw();
    }

private:
    float left_;
    float right_;
    bool first_ = true;
};

void divider() { rule(gui::colour::divider); }

}  // namespace

std::string knowledge_pill_text(std::size_t sources) {
    return fmt::format("{} knowledge document{}", sources, sources == 1 ? "" : "s");
}

std::string step_line(const ai::assistant::GuideStepDraft& step, std::size_t number) {
    return fmt::format("{} {}. {}", step.box ? "◎" : "·", number, step.instruction);
}

void ai_panel_header(SessionWindow& window, const AiConfig& config) {
    const std::string service = fmt::format("{} · {}", ai::provider::label(config.provider), config.model);
    gui::row({{gui::text_size("AI Assistant", gui::FontStyle::Strong, 15),
               [] { gui::text("AI Assistant", gui::FontStyle::Strong, 15); }},
              {gui::text_size(service, gui::FontStyle::Regular, 11),
               [&] { gui::text(service, gui::FontStyle::Regular, 11, gui::colour::secondary_text); }}},
             {{close_button_size(), [&] {
                   if (close_button("close-ai", "Close")) window.side_panel = SidePanel::None;
               }}},
             ImGui::GetStyle().ItemSpacing.x);
}

void ai_privacy_badges(const AiConfig& config, std::size_t knowledge_sources) {
    std::vector<std::string_view> reads{"Reads the chat"};
    if (config.use_screen) reads.push_back("Sees the screen");
    if (config.use_voice && ai::provider::can_transcribe(config.provider)) reads.push_back("Listens to the call");
    if (config.redact) reads.push_back("Private data removed");
    WrapRow wrap;
    for (std::string_view label : reads) {
        wrap.item(pill_size(label), [&] { pill(label, gui::colour::success_fill, gui::colour::success_text); });
    }
    const std::string documents = knowledge_pill_text(knowledge_sources);
    wrap.item(pill_size(documents), [&] { pill(documents, gui::colour::neutral_fill, gui::colour::info_text); });
}

void ai_off_notice(std::string_view text) {
    gui::card(gui::tone::warning_light, 12, [&] {
        gui::text("AI is off for this session", gui::FontStyle::Strong, gui::body_size, gui::colour::warning_text);
        gui::text_wrapped(text, gui::FontStyle::Regular, 12, gui::colour::warning_text);
    });
}

void transcript_lines(const std::vector<ai::voice::TranscriptLine>& lines) {
    bottom_scroll("transcript-lines", std::nullopt, 120, [&] {
        for (const ai::voice::TranscriptLine& line : lines) {
            const std::string speaker = fmt::format("{}:", line.speaker);
            WrapRow wrap;
            wrap.item(gui::text_size(line.time, gui::FontStyle::Mono, 11),
                      [&] { gui::text(line.time, gui::FontStyle::Mono, 11, gui::colour::secondary_text); });
            wrap.item(gui::text_size(speaker, gui::FontStyle::Strong, 12),
                      [&] { gui::text(speaker, gui::FontStyle::Strong, 12); });
            // The size is that of the unwrapped text, so a line too long for the space beside the
            // speaker starts below and wraps there over the full width.
            wrap.item(gui::text_size(line.text, gui::FontStyle::Regular, 12),
                      [&] { gui::text_wrapped(line.text, gui::FontStyle::Regular, 12); });
        }
    });
}

// A click is only noted here, with a copy of the reply. The item number goes into the button ids
// because several answers show the same labels and ImGui tells widgets apart by id.
void suggested_reply_buttons(const std::string& reply, std::size_t item, AiPanelRequests& requests) {
    if (gui::button("Send in chat", gui::primary_look(), true, fmt::format("send-reply-{}", item))) {
        requests.send_reply = reply;
    }
    ImGui::SameLine();
    if (gui::button("Edit", {}, true, fmt::format("edit-reply-{}", item))) requests.edit_reply = reply;
    if (ImGui::IsItemHovered()) gui::tooltip("Put it in the chat box to change it first");
}

void suggested_reply_view(const std::string& reply, std::size_t item, AiPanelRequests& requests) {
    gui::text("Suggested reply to the customer", gui::FontStyle::Strong, 12, gui::colour::info_text);
    gui::text_wrapped(reply, gui::FontStyle::Regular, 13);
    suggested_reply_buttons(reply, item, requests);
}

void ai_answer_view(const ai::assistant::AssistantAnswer& answer, std::size_t item, AiPanelRequests& requests) {
    gui::text_wrapped(answer.answer, gui::FontStyle::Regular, 13);
    if (!answer.sources.empty()) {
        gui::text_wrapped(fmt::format("Source: {}", fmt::join(answer.sources, ", ")), gui::FontStyle::Regular, 11,
                          gui::colour::secondary_text);
    }
    if (answer.steps.empty()) return;
    for (std::size_t i = 0; i < answer.steps.size(); ++i) {
        gui::text_wrapped(step_line(answer.steps[i], i + 1), gui::FontStyle::Regular, 12, gui::colour::info_text);
    }
    if (gui::button("Guide me on screen", gui::primary_look(), true, fmt::format("guide-me-{}", item))) {
        requests.load_steps = answer.steps;
    }
    if (ImGui::IsItemHovered()) gui::tooltip("Mark each step on the remote screen");
}

void ai_suggestions(const std::vector<AiItem>& items, gui::Context* repaint, AiPanelRequests& requests) {
    // The 96 is kept free for the divider, the question box and the ask buttons that ai_panel
    // draws below. With 500 left the list gets 404; with less than 97 it keeps a height of 1.
    const float height = std::max(1.0f, ImGui::GetContentRegionAvail().y - 96);
    bottom_scroll("ai-items", height, height, [&] {
        if (items.empty()) {
            gui::text_wrapped(empty_list_text, gui::FontStyle::Regular, 13, gui::colour::secondary_text);
            return;
        }
        // The index is part of the button ids, so it has to stay the same between frames: ImGui
        // matches the press and the release of a click by id.
        for (std::size_t i = 0; i < items.size(); ++i) {
            const AiItem& item = items[i];
            gui::text_wrapped(fmt::format("❓ {}", item.title), gui::FontStyle::Regular, 12,
                              gui::colour::secondary_text);
            if (item.pending()) {
                gui::spinner(16, repaint);
                ImGui::SameLine();
                gui::text("Thinking…", gui::FontStyle::Regular, gui::body_size, gui::colour::secondary_text);
            } else if (const auto* failed = std::get_if<AiFailed>(&item.result)) {
                gui::card(gui::tone::error, 10, [&] {
                    gui::text_wrapped(failed->text, gui::FontStyle::Regular, 12, gui::colour::error_text);
                });
            } else if (const auto* answer = std::get_if<ai::assistant::AssistantAnswer>(&item.result)) {
                gui::card(gui::tone::info_light, 12, [&] { ai_answer_view(*answer, i, requests); });
                if (!answer->reply.empty()) {
                    gui::card(16, [&] { suggested_reply_view(answer->reply, i, requests); });
                }
            }
            ImGui::Dummy(ImVec2(0, 6));
        }
    });
}

AskField ask_text_edit(SessionWindow& window) {
    // An area of the whole width, 38 points high, holding the field.
    AskField field;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    field.name = question_field;
    field.response = gui::text_field(question_field, window.question_draft, "Ask the assistant…",
                                     std::max(1.0f, width - 22), 36);
    // The cursor now stands below the field and the item spacing. A used height of 30 with a
    // spacing of 4 gets a dummy 4 high, whose own trailing spacing of 4 brings the total to 38.
    const float used = ImGui::GetCursorScreenPos().y - start.y;
    if (used < 38) ImGui::Dummy(ImVec2(width, 38 - used - ImGui::GetStyle().ItemSpacing.y));
    return field;
}

void ai_panel(SessionWindow& window) {
    if (!window.ai) return;
    const AiConfig config = window.ai->clone();
    ai_panel_header(window, config);

    // The customer's answer about AI.
    const std::optional<session::AiPermissionAnswer> permission =
        window.session->state->with([](const session::SessionState& s) { return s.ai_permission; });
    // No answer yet is not a refusal: the transcript, the list and the question box are still
    // drawn. Asking goes through request_suggestion, which refuses unless ai_status() is 1, and a
    // refused question keeps its text in the box.
    if (!permission) {
        pill("Asking the remote computer…", gui::colour::neutral_fill, gui::colour::info_text);
    } else if (!permission->allowed) {
        ai_off_notice(permission->text);
        return;
    } else {
        // The lock lives only inside this lambda, so the store is free again before the badges are
        // drawn.
        const std::size_t sources = [&] {
            std::lock_guard lock(window.knowledge->mutex);
            return window.knowledge->store.sources().size();
        }();
        ai_privacy_badges(config, sources);
    }

    // What speech to text heard, and what went wrong with it.
    const std::vector<ai::voice::TranscriptLine> transcript = window.session->voice->transcript();
    if (std::optional<std::string> error = window.session->voice->last_error()) {
        gui::text_wrapped(fmt::format("Voice: {}", *error), gui::FontStyle::Regular, 11, gui::colour::error_text);
    }
    if (!transcript.empty()) {
        // ImGui builds the id from the "###" part alone, so the header keeps its open state when
        // the count in its title goes from 3 to 4.
        const std::string title = gui::display_text(fmt::format("Call transcript ({})###transcript", transcript.size()));
        gui::push_font(gui::font_for(gui::FontStyle::Regular, 12, title));
        const bool open = ImGui::CollapsingHeader(title.c_str());
        gui::record_last_item(fmt::format("Call transcript ({})", transcript.size()));
        gui::pop_font();
        if (open) transcript_lines(transcript);
    }
    divider();

    // The answers.
    const std::vector<AiItem> items = window.ai_items->with([](const std::vector<AiItem>& list) { return list; });
    AiPanelRequests requests;
    ai_suggestions(items, window.gui_context.get(), requests);
    if (requests.send_reply) {
        window.session->send_chat(*requests.send_reply);
        // The supporter's own line is no news for the automatic suggestion.
        ++window.seen_chat;
    }
    if (requests.edit_reply) {
        // The keyboard goes with it, the cursor after its last character.
        window.chat_draft = *requests.edit_reply;
        window.side_panel = SidePanel::Chat;
        gui::focus_field(chat_input_field);
    }
    if (requests.load_steps) load_guide(window, std::move(*requests.load_steps));
    divider();

    // The question.
    const bool busy = std::ranges::any_of(items, &AiItem::pending);
    const AskField field = ask_text_edit(window);
    ask_box(busy, field.response.submitted, window, field, config.provider);
}

}  // namespace session_ui
