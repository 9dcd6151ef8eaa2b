// The pages of the home window and the pieces they are drawn from. Each draws into the current
// toolkit window during `App::update` and reads and writes the App's fields directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/connect_form.h"
#include "app/knowledge_settings.h"
#include "app/recordings_page.h"
#include "app/saved_computers.h"

namespace app {

// The Settings page: its title and the column of sections.
void settings_page(App& app);
void voice_settings(App& app);
// A device list: "Default device" (no name) and then the names; picking writes `choice` at once.
// Disabled while `names` is empty.
void device_combo(std::string_view id, std::optional<std::string>& choice, const std::vector<std::string>& names);
void recording_settings(App& app);
void about_settings(App& app);
void about_grid(App& app);
// The AI ASSISTANT section: header, card and the save of ai.json when it changed.
void ai_settings_section(App& app);
// The contents of the AI ASSISTANT card.
void ai_settings(App& app);
// The six provider buttons; choosing another provider sets its model and empties the address.
void provider_buttons(ai::provider::AiConfig& ai);
// The rows of the "ai-grid": API key (not for Ollama), Address (Azure, Ollama, compatible), Model,
// Answer language.
void ai_grid(App& app);
// Stores the typed key, trimmed, in its protected form and empties the field; a key that can't
// be protected leaves the stored one as it was (with a WARN line).
void store_typed_key(App& app);
// "Test connection", or the spinner and "Testing…" while a test runs, then its result.
void ai_test_row(App& app);
// Drops the test's result, and the result of a test still running: it was about another service
// (called when the provider changes).
void forget_test(App& app);
// The connection test's worker: the result into the slot, then a repaint.
void ai_test_thread_main(ai::provider::AiConfig config, gui::ResultSlot<std::expected<std::string, std::string>> slot,
                         gui::ContextHandle context, ai::provider::Endpoints endpoints);
inline constexpr std::string_view test_not_started_text = "Couldn't start the connection test. Please try again.";

}  // namespace app
