// The AI ASSISTANT section of the Settings page: the switch, the provider, the fields that
// provider needs, what the assistant may read, the connection test and the readiness note.
// ai.json is written in every frame in which anything of the record changed.
#include "app/ai_settings.h"

#include <array>

#include <fmt/format.h>
#include <imgui.h>

#include "ai/provider.h"
#include "ai/provider_settings.h"
#include "applog.h"
#include "gui/frame.h"
#include "gui/look.h"
#include "gui/row.h"
#include "gui/widgets.h"
#include "unicode.h"

namespace app {

namespace {

using ai::provider::AiConfig;
using ai::provider::Provider;

// What the page shows for each provider, in the order of `Provider`.
struct ProviderPage {
    // Only the hint of the Model field; the value written on a provider change comes from
    // ai::provider::default_model.
    std::string_view model_hint;
    std::string_view address_hint;  // empty: the provider has no "Address" row
    std::string_view speech_hint;   // empty: it can't transcribe
};
// Indexed by the numeric value of Provider, so an entry must move whenever its enumerator does, or
// a provider gets another's hints. Too many entries for provider_count fail to compile; too few
// leave empty hints at the end, which also hides the Address row.
constexpr std::array<ProviderPage, ai::provider::provider_count> provider_pages = {{
    {"gpt-4o", "", "whisper-1"},
    {"gemini-2.0-flash", "", "uses the model above"},
    {"claude-sonnet-4-5", "", ""},
    {"your deployment name", "https://YOUR-RESOURCE.openai.azure.com", "your speech deployment name"},
    {"llama3.1", "http://localhost:11434", ""},
    {"model name", "https://api.example.com/v1", "whisper-1"},
}};

const ProviderPage& page_of(Provider provider) { return provider_pages[static_cast<std::size_t>(provider)]; }

constexpr float grid_field_width = 320;
constexpr float grid_field_height = 32;
constexpr float caption_size = 12;
constexpr float field_frame = 20;  // a text field's frame: 10 on each side
constexpr float least_caption_width = 160;

// True when a key is stored and unprotect can open it now. A stored text that unprotect rejects
// counts as no key, and so does an absent unprotect function. The opened key is dropped at once;
// only the yes or no is used.
bool key_opens(const AiConfig& ai, const Services& services) {
    return !ai.api_key.empty() && services.unprotect && services.unprotect(ai.api_key).has_value();
}

// A label in the grid's first column and the field beside it, centred on it; where the card is
// too narrow for both, the label above a field as wide as the card.
gui::TextFieldResponse grid_row(std::string_view label, float field_left, std::string_view id, std::string& text,
                           std::string_view hint, ImGuiInputTextFlags flags = 0) {
    const float left = ImGui::GetCursorPosX();
    const float room = ImGui::GetContentRegionAvail().x;
    // With left 20 and field_left 150, label and field need 130 + 320 + 20 = 470. A room of 460
    // stacks them with the field still 320 wide; a room of 300 shrinks it to 280. The lower bound
    // of 1 keeps the width positive in a tiny card.
    if (field_left - left + grid_field_width + field_frame > room) {
        gui::text(label);
        return gui::text_field(id, text, hint, std::max(1.0f, std::min(grid_field_width, room - field_frame)),
                          grid_field_height, flags);
    }
    const float top = ImGui::GetCursorPosY();
    const float line = gui::text_size(label, gui::FontStyle::Regular, gui::body_size).y;
    // A label 18 high starts 7 below the top of the 32 high field. SameLine keeps that lowered
    // position, so the cursor goes back to `top` before the field is drawn.
    ImGui::SetCursorPosY(top + (grid_field_height - line) * 0.5f);
    gui::text(label);
    ImGui::SameLine(field_left);
    ImGui::SetCursorPosY(top);
    return gui::text_field(id, text, hint, grid_field_width, grid_field_height, flags);
}

}  // namespace

// Compares the record after drawing with a copy taken before, so the widgets needn't report their
// edits. Text typed into the API key field isn't part of the record; it counts as a change only
// once store_typed_key has put the protected key there.
bool ai_settings_section(AiPage& page, AiConfig& ai, const Services& services, const gui::ContextHandle& context) {
    const AiConfig before = ai.clone();
    gui::section_header("AI ASSISTANT");
    gui::card(gui::card_margin, [&] { ai_settings(page, ai, services, context); });
    return ai != before;
}

// Edits `ai` in place from top to bottom, so later rows already see what earlier ones changed in
// this frame: a click on a provider decides which fields, hints and voice options are drawn below
// it.
void ai_settings(AiPage& page, AiConfig& ai, const Services& services, const gui::ContextHandle& context) {
    gui::min_width(ImGui::GetContentRegionAvail().x);
    // The title block on the left (its line wraps where the card is narrow), the switch
    // right-aligned and centred on it.
    const float width = ImGui::GetContentRegionAvail().x;
    const std::string_view title = "AI support assistant";
    const std::string_view caption = "Optional. When it's off or not set up, Varnholt works exactly as before.";
    const ImVec2 title_size = gui::text_size(title, gui::FontStyle::Strong, gui::body_size);
    gui::RowItem block = gui::wrapped_item(std::string(caption), gui::FontStyle::Regular, caption_size,
                                           gui::colour::secondary_text, least_caption_width);
    // The item measured only the caption; the title's width and height are added so that the row
    // places the whole block.
    block.size = ImVec2(std::max(title_size.x, block.size.x), title_size.y + block.size.y);
    // The caption's own height function is copied into the capture before it is replaced; calling
    // block.height_at inside would recurse. A title 18 high over a caption that wraps to 30 gives
    // 48.
    block.height_at = [title_size, wrapped = block.height_at](float w) { return title_size.y + wrapped(w); };
    block.draw = [&] {
        // No vertical spacing between title and caption, because the height computed above is just
        // their sum. The group makes both lines one item for the layout.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
        ImGui::BeginGroup();
        gui::text(title, gui::FontStyle::Strong, gui::body_size);
        gui::text_wrapped(caption, gui::FontStyle::Regular, caption_size, gui::colour::secondary_text);
        ImGui::EndGroup();
        ImGui::PopStyleVar();
    };
    // The row needs the checkbox's size before drawing it, so it is added up here: the square box,
    // the inner gap and the label.
    const float checkbox_width = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x +
                                 gui::text_size("Enabled", gui::FontStyle::Regular, gui::body_size).x;
    gui::row({block}, {{ImVec2(checkbox_width, ImGui::GetFrameHeight()), [&] { gui::checkbox("Enabled", ai.enabled); }}},
             ImGui::GetStyle().ItemSpacing.x);
    if (!ai.enabled) return;

    // The divider: the whole width, one point high.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Drawing into the draw list doesn't move the cursor; the Dummy after it reserves the
    // divider's space.
    ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + width, at.y + 1), gui::to_u32(gui::colour::divider));
    ImGui::Dummy(ImVec2(width, 1));

    gui::text("AI provider (your own account)", gui::FontStyle::Strong, gui::body_size);
    const Provider tested = ai.provider;
    provider_buttons(ai);
    // The old result, or a test still running, belongs to the provider that was just left.
    if (ai.provider != tested) forget_test(page);
    ai_grid(page, ai, services);

    gui::checkbox("Suggest automatically when the customer writes", ai.auto_suggest);
    gui::checkbox("Remove passwords, card numbers and e-mail addresses before sending", ai.redact);
    gui::checkbox("Let the AI see the remote screen (snapshots, for on-screen guides)", ai.use_screen);
    // Refers to the item drawn last, so this must stay directly after the screen checkbox.
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        gui::text("A snapshot is sent with each request. Images can't be filtered for private data.");
        ImGui::EndTooltip();
    }
    if (ai::provider::can_transcribe(ai.provider)) {
        gui::checkbox("Listen to the call (speech to text) and allow voice questions", ai.use_voice);
        if (ai.use_voice) {
            // The label centred on the field's height.
            const ImVec2 label = gui::text_size("Speech-to-text model", gui::FontStyle::Regular, gui::body_size);
            gui::row({{label, [] { gui::text("Speech-to-text model"); }},
                      {ImVec2(220 + field_frame, 30), [&] {
                           gui::text_field("ai-stt-model", ai.stt_model, page_of(ai.provider).speech_hint, 220, 30);
                       }}},
                     {}, ImGui::GetStyle().ItemSpacing.x);
        }
    } else {
        // `use_voice` keeps its value; it takes effect again with a provider that transcribes.
        gui::text_wrapped(fmt::format("{} can't transcribe speech, so voice features are off. Choose OpenAI, Azure "
                                      "OpenAI or Gemini for voice.",
                                      ai::provider::label(ai.provider)),
                          gui::FontStyle::Regular, caption_size, gui::colour::secondary_text);
    }
    gui::checkbox("After each session, save a short problem \xe2\x86\x92 solution note to the knowledge base",
                  ai.save_summaries);

    ai_test_row(page, ai, services, context);
    // Asked after the grid and the test row, so a key stored in this frame already counts. The
    // callback lets is_ready check that the stored key can be opened; without an unprotect
    // function it answers no.
    const bool ready = ai.is_ready([&](std::string_view stored) {
        return services.unprotect && services.unprotect(stored).has_value();
    });
    if (!ready) {
        gui::text_wrapped("Not complete yet: fill in the fields above.", gui::FontStyle::Regular, caption_size,
                          gui::colour::warning_text);
    }
    gui::text_wrapped("The AI only reads the session's chat (with your permission settings), and the remote computer "
                      "must allow it. Your API key is stored encrypted on this PC.",
                      gui::FontStyle::Regular, 11, gui::colour::secondary_text);
}

// Draws one button per provider, the chosen one filled. Choosing another also resets the model to
// that provider's default and empties the address, since neither would fit the new service.
void provider_buttons(AiConfig& ai) {
    const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    for (std::size_t i = 0; i < ai::provider::provider_count; ++i) {
        const Provider provider = ai::provider::providers[i];
        const std::string_view label = ai::provider::label(provider);
        const ImVec2 size = gui::button_size(label);
        // The row wraps when the next button wouldn't fit.
        if (i > 0) {
            ImGui::SameLine();
            // With the right edge at 500, a button 90 wide that would start at 430 ends at 520 and
            // goes to the next line.
            if (ImGui::GetCursorScreenPos().x + size.x > right) ImGui::NewLine();
        }
        gui::ButtonLook look;
        if (provider == ai.provider) {
            look.fill = gui::colour::primary;
            look.text = gui::colour::white;
            look.font = gui::FontStyle::Strong;
        }
        // Clicking the provider already chosen does nothing, so a model or address typed by the
        // user survives.
        if (gui::button(label, look) && provider != ai.provider) {
            ai.provider = provider;
            ai.model = std::string(ai::provider::default_model(provider));
            ai.endpoint.clear();
        }
    }
}

void ai_grid(AiPage& page, AiConfig& ai, const Services& services) {
    const Provider provider = ai.provider;
    const ProviderPage& shown = page_of(provider);
    float label_width = 0;
    // All four labels are measured even when a row is hidden, so the fields don't shift sideways
    // when the provider changes.
    for (std::string_view label : {"API key", "Address", "Model", "Answer language"})
        label_width = std::max(label_width, gui::text_size(label, gui::FontStyle::Regular, gui::body_size).x);
    const float field_left = ImGui::GetCursorPosX() + label_width + 12;
    ImGui::PushID("ai-grid");
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 8));
    ImGui::BeginGroup();
    if (provider != Provider::Ollama) {
        // The stored key is never put into the field; the hint alone tells whether a usable one
        // exists.
        const std::string_view hint = key_opens(ai, services) ? "saved (type to replace)" : "paste your API key";
        const gui::TextFieldResponse key =
            grid_row("API key", field_left, "ai-api-key", page.api_key_text, hint, ImGuiInputTextFlags_Password);
        // The typed key is taken whole when the field lets go of the keyboard (Enter included),
        // never while it is being typed.
        if (key.deactivated) store_typed_key(page.api_key_text, ai, services.protect);
    }
    // Unlike the key, these fields edit the record directly, so each change while typing reaches
    // it in the same frame.
    if (!shown.address_hint.empty()) grid_row("Address", field_left, "ai-address", ai.endpoint, shown.address_hint);
    grid_row("Model", field_left, "ai-model", ai.model, shown.model_hint);
    grid_row("Answer language", field_left, "ai-language", ai.language, "empty = same as the conversation");
    ImGui::EndGroup();
    ImGui::PopStyleVar();
    ImGui::PopID();
}

// Moves a typed key, trimmed, into the record in protected form. Blank input changes nothing, so
// leaving the field empty can't erase a stored key.
void store_typed_key(std::string& api_key_text, AiConfig& ai, const Services::Protect& protect) {
    const std::string typed(unicode::trim(api_key_text));
    if (typed.empty()) return;
    // Cleared before protecting, so the plain key leaves the field even on failure and has to be
    // typed again.
    api_key_text.clear();
    std::optional<std::string> stored = protect ? protect(typed) : std::nullopt;
    if (!stored) {
        // A working key stays as it was instead of being wiped.
        applog::log_warn("couldn't protect the new API key; the stored key is kept");
        return;
    }
    ai.api_key = std::move(*stored);
}

// Shows either the button or the spinner, so no second test starts while one is awaited. The
// worker reports through the result slot, which is looked at in each frame this row is drawn.
void ai_test_row(AiPage& page, AiConfig& ai, const Services& services, const gui::ContextHandle& context) {
    if (page.test_running) {
        gui::spinner(16, context.get());
        ImGui::SameLine();
        gui::text("Testing\xe2\x80\xa6");
    } else if (gui::button("Test connection")) {
        // Takes over a key still in the field before the record is cloned for the worker; if the
        // grid has stored it already, the text is empty and this does nothing.
        store_typed_key(page.api_key_text, ai, services.protect);
        page.test_running = true;
        (void)page.test_result.take();
        // The worker keeps its own copy of the slot, so forget_test can give the page a new one
        // without touching the running test. It gets a clone of the record too, since the user may
        // go on editing.
        const gui::ResultSlot<std::expected<std::string, std::string>> slot = page.test_result;
        const bool started = services.start_worker &&
                             services.start_worker([config = ai.clone(), slot, context,
                                                    endpoints = services.ai_endpoints] {
                                 ai_test_thread_main(config, slot, context, endpoints);
                             });
        // A test that didn't start reports like a failed one: the check below finds the error in
        // the same frame and ends the waiting state.
        if (!started) slot.put(std::unexpected(std::string(test_not_started_text)));
    }
    // Peeking leaves the result in place, so its message stays until the next test or a provider
    // change. That is why a new test empties the slot first: an old result would end it at once.
    if (const std::optional<std::expected<std::string, std::string>> result = page.test_result.peek()) {
        page.test_running = false;
        if (*result) {
            gui::text(fmt::format("\xe2\x9c\x94 Connected \xc2\xb7 {} answered \xe2\x80\x9c{}\xe2\x80\x9d", ai.model, **result),
                      gui::FontStyle::Regular, caption_size, gui::colour::success_text);
        } else {
            gui::text_wrapped(result->error(), gui::FontStyle::Regular, caption_size, gui::colour::error_text);
        }
    }
}

// Drops the shown result and stops waiting for a running test without cancelling it. The button
// comes back at once, so a new test may overlap the old one.
void forget_test(AiPage& page) {
    // A test still running reports into the slot given up here, where nobody looks any more.
    page.test_result = {};
    page.test_running = false;
}

// Runs on the worker thread and touches only its own copies and the slot, never the page. The
// result is stored before the repaint is requested; the other way round, the woken frame could
// find the slot still empty and keep showing the spinner.
void ai_test_thread_main(ai::provider::AiConfig config, gui::ResultSlot<std::expected<std::string, std::string>> slot,
                         gui::ContextHandle context, ai::provider::Endpoints endpoints) {
    slot.put(ai::provider::test_connection(config, endpoints));
    if (context) context->request_repaint();
}

}  // namespace app
