// The AI ASSISTANT section of the Settings page and the state it keeps: the typed key not yet
// stored and the connection test.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ai/provider.h"
#include "app/services.h"
#include "gui/context.h"
#include "gui/result_slot.h"

namespace app {

struct AiPage {
    // The typed, not yet stored API key.
    std::string api_key_text;
    // Filled by the test's worker: the reply's start, or the error text.
    gui::ResultSlot<std::expected<std::string, std::string>> test_result;
    // A connection test is under way.
    bool test_running = false;
};

// The section: header and card; true when the record changed in this frame (the Settings page
// saves ai.json then).
bool ai_settings_section(AiPage& page, ai::provider::AiConfig& ai, const Services& services,
                         const gui::ContextHandle& context);
// The contents of the AI ASSISTANT card, editing `ai` in place.
void ai_settings(AiPage& page, ai::provider::AiConfig& ai, const Services& services, const gui::ContextHandle& context);
// The six provider buttons; choosing another provider sets its model and empties the address.
void provider_buttons(ai::provider::AiConfig& ai);
// The rows of the "ai-grid": API key (not for Ollama), Address (Azure, Ollama, compatible), Model,
// Answer language.
void ai_grid(AiPage& page, ai::provider::AiConfig& ai, const Services& services);
// Stores the typed key, trimmed, in its protected form and empties the field; a key that can't
// be protected leaves the stored one as it was (with a WARN line).
void store_typed_key(std::string& api_key_text, ai::provider::AiConfig& ai, const Services::Protect& protect);
// "Test connection", or the spinner and "Testing…" while a test runs, then its result.
// The typed key is stored first.
void ai_test_row(AiPage& page, ai::provider::AiConfig& ai, const Services& services, const gui::ContextHandle& context);
// Drops the test's result, and the result of a test still running: it was about another service
// (called when the provider changes).
void forget_test(AiPage& page);
// The connection test's worker: the result into the slot, then a repaint.
void ai_test_thread_main(ai::provider::AiConfig config, gui::ResultSlot<std::expected<std::string, std::string>> slot,
                         gui::ContextHandle context, ai::provider::Endpoints endpoints);
inline constexpr std::string_view test_not_started_text = "Couldn't start the connection test. Please try again.";

}  // namespace app
