// The AI assistant's settings (ai.json): whether it is on, which service it uses, the protected
// key, model and address for it, and the behaviour switches.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "json_read.h"

namespace ai::provider {

enum class Provider : std::uint8_t { OpenAi = 0, Gemini = 1, Claude = 2, Azure = 3, Ollama = 4, Compatible = 5 };

inline constexpr std::size_t provider_count = 6;
inline constexpr std::array<Provider, provider_count> providers = {
    Provider::OpenAi, Provider::Gemini, Provider::Claude, Provider::Azure, Provider::Ollama, Provider::Compatible};

// The name ai.json stores: "OpenAi", "Gemini", "Claude", "Azure", "Ollama", "Compatible".
std::string_view variant_name(Provider provider);
// The settings page's label: "OpenAI · ChatGPT", "Google Gemini", "Anthropic Claude", "Azure OpenAI",
// "Local (Ollama)", "Other (OpenAI-compatible)".
std::string_view label(Provider provider);
// The model set when the user switches to the provider ("gpt-4o", "gemini-2.0-flash",
// "claude-sonnet-4-5", "", "llama3.1", "").
std::string_view default_model(Provider provider);
// True for OpenAi, Gemini, Azure and Compatible.
bool can_transcribe(Provider provider);

// Whether a stored key can be opened (`secret::unprotect` gives a value).
using CanUnprotect = std::function<bool(std::string_view stored)>;

struct AiConfig {
    bool enabled = false;
    Provider provider = Provider::OpenAi;
    std::string api_key;  // the protected form "dpapi:" + hex, or empty
    std::string model = "gpt-4o";
    std::string endpoint;
    std::string language;
    bool auto_suggest = true;
    bool redact = true;
    bool use_screen = true;
    bool use_voice = true;
    std::string stt_model;
    bool save_summaries = true;

    // The data folder's ai.json.
    static std::filesystem::path default_path();

    // Reads the file; a missing or invalid one gives the defaults. A file that exists but can't
    // be read or parsed is kept beside it ("ai.json.bad", then "ai.json.bad.2" and so on, with a
    // WARN line) before the defaults are used.
    static AiConfig load(const std::filesystem::path& path = default_path());
    // Writes the file whole (mode 0600), atomically; the error text on failure.
    std::expected<void, std::string> save(const std::filesystem::path& path = default_path()) const;

    // An independent copy of every field.
    AiConfig clone() const { return *this; }

    // Whether the assistant can be used: on, a model, an endpoint where the provider needs one,
    // and (for every provider but Ollama) a key that can be opened.
    bool is_ready() const;
    bool is_ready(const CanUnprotect& can_unprotect) const;

    // Pretty JSON, the twelve keys in field order, no line feed at the end. A key that isn't in
    // the protected form ("dpapi:" and an even number of hex digits) is written as "", so the
    // file never holds a key in the clear.
    std::expected<std::string, std::string> to_json() const;
    // Reads the text strictly: `enabled`, `provider` and `model` required, unknown keys skipped,
    // a field twice rejected; also an array of at least the first four values in field order.
    static json_read::Result<AiConfig> read_json(std::string_view text);

    bool operator==(const AiConfig&) const = default;
};

// True when the text has the protected form: "dpapi:" followed by an even, non-zero number of
// hexadecimal digits.
bool is_protected_form(std::string_view text);

}  // namespace ai::provider
