/*
 * Prepares the configured address and binary data for requests, and picks values out of the JSON
 * answers. An answer is parsed by json_answer first; member and first then step through the tree
 * by pointer, passing null along, so a chain of lookups needs one check at its end. Those pointers
 * refer into the caller's tree and copy nothing.
 */
#include "ai/request_parts.h"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "unicode.h"

namespace ai::provider {

using nlohmann::json;

// Trimming comes first, so "host/v1// " becomes "host/v1"; an address of slashes alone becomes
// empty.
std::string address_of(const AiConfig& config) {
    std::string_view address = unicode::trim(config.endpoint);
    while (address.ends_with('/')) address.remove_suffix(1);
    return std::string(address);
}

std::string base64(std::span<const std::uint8_t> bytes) {
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    // The length macro counts the terminating zero: 3 bytes need 5 characters here, cut to 4
    // below.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

std::expected<json, std::string> json_answer(const http::Response& response, std::string_view service) {
    if (response.body_error) {
        return std::unexpected(fmt::format("Unexpected answer from {}: {}", service, response.body_error->text));
    }
    try {
        return json::parse(response.body);
    } catch (const std::exception& error) {
        return std::unexpected(fmt::format("Unexpected answer from {}: {}", service, error.what()));
    }
}

const json* member(const json* value, std::string_view name) {
    if (!value || !value->is_object()) return nullptr;
    const auto found = value->find(name);
    return found == value->end() ? nullptr : &*found;
}

const json* first(const json* value) {
    return value && value->is_array() && !value->empty() ? &(*value)[0] : nullptr;
}

std::optional<std::string> joined_texts(const json* parts) {
    if (!parts || !parts->is_array()) return std::nullopt;
    std::string out;
    for (const json& part : *parts) {
        const json* text = member(&part, "text");
        // Parts without a string "text" are skipped, so an empty array gives an empty string, not
        // an absent one.
        if (text && text->is_string()) out += text->get_ref<const std::string&>();
    }
    return out;
}

std::optional<std::string> gemini_text(const json& reply) {
    return joined_texts(member(member(first(member(&reply, "candidates")), "content"), "parts"));
}

}  // namespace ai::provider
