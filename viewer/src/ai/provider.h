// Requests to the chat AI services: one blocking call that builds the request for the configured
// provider, sends it and gives back the answer text or one user-facing error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider_settings.h"

namespace ai::provider {

struct ChatMessage {
    std::string content;
    std::string role = "user";
};

// Where the fixed public services are and how long a request may take. The defaults are the
// real ones; tests point the addresses at a local server and shorten the time-outs.
struct Endpoints {
    std::string openai = "https://api.openai.com";
    std::string anthropic = "https://api.anthropic.com";
    std::string gemini = "https://generativelanguage.googleapis.com";
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds timeout{90'000};
};

// The texts a failed call ends with.
inline constexpr std::string_view no_key_text = "No API key is set (Settings \xe2\x80\xba AI Assistant).";
inline constexpr std::string_view empty_answer_text = "The AI service sent an empty answer.";

// Sends `system` and `messages` (oldest first) to the configured service, with the JPEG
// `snapshot` attached to the last message, and waits for the answer (at most the overall
// time-out). Redirects are not followed: they would carry the key's header to another address.
// Safe to call from several threads at once; nothing is shared between calls.
std::expected<std::string, std::string> chat(const AiConfig& config, std::string_view system,
                                             const std::vector<ChatMessage>& messages,
                                             const std::optional<std::vector<std::uint8_t>>& snapshot,
                                             const Endpoints& endpoints = {});

// Asks the service for a one-word reply: the reply trimmed and cut to 40 characters, or the
// error text of chat.
std::expected<std::string, std::string> test_connection(const AiConfig& config, const Endpoints& endpoints = {});

}  // namespace ai::provider
