/*
 * Holds the AI settings: the fixed tables that describe each provider, the test of whether the
 * settings are complete enough to use, and their JSON file. The tables are indexed by the
 * provider's numeric value, so their order must follow the enumeration. Loading reads the file,
 * parses it and falls back to defaults on failure; saving builds the JSON text first and then
 * replaces the file in one step. Writing and reading share one table of provider names, which
 * keeps the two in agreement.
 */
#include "ai/provider_settings.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "config.h"
#include "secret.h"
#include "storage.h"
#include "unicode.h"

namespace ai::provider {

namespace {

// These names are what the settings file stores, so changing one would stop it matching files
// already saved. The order must be that of Provider.
constexpr std::array<std::string_view, provider_count> variant_names = {"OpenAi", "Gemini", "Claude",
                                                                        "Azure",  "Ollama", "Compatible"};

// Keeps every table lookup in range: a value of provider_count or more is treated as entry 0,
// "OpenAi".
std::size_t index_of(Provider provider) {
    const auto index = static_cast<std::size_t>(provider);
    return index < provider_count ? index : 0;
}

bool is_blank(std::string_view text) { return unicode::trim(text).empty(); }

}  // namespace

std::string_view variant_name(Provider provider) { return variant_names[index_of(provider)]; }

std::string_view label(Provider provider) {
    static constexpr std::array<std::string_view, provider_count> labels = {
        "OpenAI \xc2\xb7 ChatGPT", "Google Gemini",  "Anthropic Claude",
        "Azure OpenAI",            "Local (Ollama)", "Other (OpenAI-compatible)"};
    return labels[index_of(provider)];
}

// Azure and the compatible services have no default, so their entries are empty. The user must
// name a model, since is_ready refuses a blank one.
std::string_view default_model(Provider provider) {
    static constexpr std::array<std::string_view, provider_count> models = {
        "gpt-4o", "gemini-2.0-flash", "claude-sonnet-4-5", "", "llama3.1", ""};
    return models[index_of(provider)];
}

// Claude and Ollama are the two providers left out.
bool can_transcribe(Provider provider) {
    return provider == Provider::OpenAi || provider == Provider::Gemini || provider == Provider::Azure ||
           provider == Provider::Compatible;
}

// Checks the shape only, not whether the key can be opened. "dpapi:0aF3" passes; "dpapi:" has no
// digits and "dpapi:abc" has an odd number, while whole bytes need two digits each.
bool is_protected_form(std::string_view text) {
    constexpr std::string_view prefix = "dpapi:";
    if (!text.starts_with(prefix)) return false;
    const std::string_view hex = text.substr(prefix.size());
    if (hex.empty() || hex.size() % 2 != 0) return false;
    for (char c : hex) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return false;
    }
    return true;
}

std::filesystem::path AiConfig::default_path() { return protocol::data_path("ai.json"); }

// Never reports a failure: the caller gets default settings whether the file is missing,
// unreadable or malformed.
AiConfig AiConfig::load(const std::filesystem::path& path) {
    protocol::remove_stale_temporaries(path);
    protocol::Result<std::string> text = protocol::read_text_file(path);
    if (!text) {
        // A missing file is the normal state before the first save, so nothing is set aside for
        // it. The result is ignored on purpose, as the defaults are returned either way.
        if (text.error().kind != protocol::ErrorKind::NotFound) (void)protocol::set_aside_bad(path, text.error().text);
        return {};
    }
    json_read::Result<AiConfig> read = read_json(*text);
    if (!read) {
        (void)protocol::set_aside_bad(path, read.error().text());
        return {};
    }
    return *read;
}

// The text is built before the file is touched, so a failure in to_json leaves the saved settings
// as they were.
std::expected<void, std::string> AiConfig::save(const std::filesystem::path& path) const {
    std::expected<std::string, std::string> text = to_json();
    if (!text) return std::unexpected(text.error());
    // Mode 0600 lets only the file's owner read and write it, as it holds the protected key.
    protocol::Result<void> written = protocol::write_file_atomic(path, *text, 0600);
    if (!written) return std::unexpected(written.error().text);
    return {};
}

bool AiConfig::is_ready() const {
    // The opened key is dropped at once.
    return is_ready([](std::string_view stored) { return secret::unprotect(stored).has_value(); });
}

// The opener is passed in, so the rules can be checked without the real key store. The checks that
// need no key come first, and the opener is called at most once.
bool AiConfig::is_ready(const CanUnprotect& can_unprotect) const {
    if (!enabled) return false;
    if (is_blank(model)) return false;
    // Decided before the key is looked at: a local server needs an address but no key.
    if (provider == Provider::Ollama) return !is_blank(endpoint);
    // An empty key stops here without reaching the opener.
    if (api_key.empty() || !can_unprotect(api_key)) return false;
    // These two have no fixed public address, so the user must supply one.
    if (provider == Provider::Azure || provider == Provider::Compatible) return !is_blank(endpoint);
    return true;
}

std::expected<std::string, std::string> AiConfig::to_json() const {
    // The ordered type keeps the members in the order they are added below, where plain json would
    // sort them by name.
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    root["enabled"] = enabled;
    root["provider"] = std::string(variant_name(provider));
    // Only the protected form is ever written: a key in the clear never reaches the file.
    root["api_key"] = is_protected_form(api_key) ? api_key : std::string();
    root["model"] = model;
    root["endpoint"] = endpoint;
    root["language"] = language;
    root["auto_suggest"] = auto_suggest;
    root["redact"] = redact;
    root["use_screen"] = use_screen;
    root["use_voice"] = use_voice;
    root["stt_model"] = stt_model;
    root["save_summaries"] = save_summaries;
    try {
        // A byte that isn't UTF-8 is written as U+FFFD, so the file can always be written.
        return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& error) {
        // Bad UTF-8 doesn't end here, since it is replaced; other exceptions from dump become the
        // error text.
        return std::unexpected(std::string(error.what()));
    }
}

// Each entry below ties a member name to the field it fills, and the names must match those in
// to_json. Only enabled, provider and model are required, so a file without one of them fails to
// load, and load then gives the defaults.
json_read::Result<AiConfig> AiConfig::read_json(std::string_view text) {
    return json_read::read<AiConfig>(text, [](AiConfig& c) {
        using json_read::Need;
        return json_read::record(
            "AiConfig",
            {
                {"enabled", Need::Required, [&c] { return json_read::boolean(c.enabled); }},
                {"provider", Need::Required, [&c] { return json_read::enumeration(c.provider, variant_names); }},
                {"api_key", Need::Optional, [&c] { return json_read::string(c.api_key); }},
                {"model", Need::Required, [&c] { return json_read::string(c.model); }},
                {"endpoint", Need::Optional, [&c] { return json_read::string(c.endpoint); }},
                {"language", Need::Optional, [&c] { return json_read::string(c.language); }},
                {"auto_suggest", Need::Optional, [&c] { return json_read::boolean(c.auto_suggest); }},
                {"redact", Need::Optional, [&c] { return json_read::boolean(c.redact); }},
                {"use_screen", Need::Optional, [&c] { return json_read::boolean(c.use_screen); }},
                {"use_voice", Need::Optional, [&c] { return json_read::boolean(c.use_voice); }},
                {"stt_model", Need::Optional, [&c] { return json_read::string(c.stt_model); }},
                {"save_summaries", Need::Optional, [&c] { return json_read::boolean(c.save_summaries); }},
            });
    });
}

}  // namespace ai::provider
