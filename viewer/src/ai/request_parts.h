// What the requests to the AI services (the chat's and speech to text's) share: the configured
// address, Base64 for what their JSON bodies carry, and the reading of their JSON answers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ai/http.h"
#include "ai/provider_settings.h"

namespace ai::provider {

// The address as configured, trimmed and without trailing slashes.
std::string address_of(const AiConfig& config);

// The bytes in Base64, the original alphabet with padding.
std::string base64(std::span<const std::uint8_t> bytes);

// The answer's body as JSON, or "Unexpected answer from {service}: {}" with what went wrong
// (the body couldn't be read whole, or isn't JSON).
std::expected<nlohmann::json, std::string> json_answer(const http::Response& response, std::string_view service);

// The member `name` of an object; null when `value` is null, not an object or has no such member.
const nlohmann::json* member(const nlohmann::json* value, std::string_view name);
// The first element of an array; null when `value` is null, not an array or empty.
const nlohmann::json* first(const nlohmann::json* value);
// The string "text" members of the parts, joined with nothing between; absent when `parts` isn't
// an array.
std::optional<std::string> joined_texts(const nlohmann::json* parts);
// Gemini's answer: the texts of the first candidate's parts, joined.
std::optional<std::string> gemini_text(const nlohmann::json& reply);

}  // namespace ai::provider
