/*
 * Cleans and cuts text for display and chat, and turns a chat line into JSON and back. limit_text
 * builds on truncate_chars and reports when only white space is left. ChatLine writes its fields
 * in a fixed order and reads them through json_read, passing on the first error as text.
 */
#include "message.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "json_read.h"
#include "unicode.h"

namespace protocol {

namespace {

constexpr std::size_t chat_text_limit = 2000;

// Tab and carriage return are dropped too, so "a\r\nb" becomes "a\nb".
bool is_dropped_control(char32_t c) {
    return c != U'\n' && (c <= 0x1F || (c >= 0x7F && c <= 0x9F));
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t max) {
    std::string out;
    out.reserve(std::min(text.size(), max * 4));
    std::size_t kept = 0;
    std::size_t pos = 0;
    while (pos < text.size() && kept < max) {
        const std::size_t start = pos;
        // decode_at moves pos past what it read, which advances the loop and makes start..pos the
        // character's own bytes.
        const std::optional<char32_t> c = unicode::decode_at(text, pos);
        if (!c) {
            // A malformed byte becomes U+FFFD, so that the result is always valid UTF-8.
            unicode::append(out, U'\uFFFD');
            ++kept;
        } else if (!is_dropped_control(*c)) {
            out.append(text.substr(start, pos - start));
            ++kept;
        }
    }
    return out;
}

std::string peer_text(std::string_view text) { return unicode::shorten(text, max_peer_text_chars); }

std::optional<std::string> limit_text(std::string_view text) {
    std::string cleaned = truncate_chars(unicode::trim(text), chat_text_limit);
    // Cleaning can leave only white space: U+0001, blank, U+0001 survives the first trim but is
    // cleaned to a single blank.
    if (unicode::trim(cleaned).empty()) return std::nullopt;
    return cleaned;
}

std::string ChatLine::write_json() const {
    nlohmann::ordered_json object;
    object["time"] = time;
    object["from"] = from;
    object["text"] = text;
    object["mine"] = mine;
    // Compact, UTF-8 as it stands; a malformed byte (never made by the session) becomes U+FFFD
    // instead of failing.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<ChatLine, std::string> ChatLine::read_json(std::string_view json) {
    auto line = json_read::read<ChatLine>(json, [](ChatLine& target) {
        using json_read::Need;
        // The array form is accepted too, with the values in this order:
        // ["14:05","Host","Hi",false].
        return json_read::record("ChatLine", {
            {"time", Need::Required, [&target] { return json_read::string(target.time); }},
            {"from", Need::Required, [&target] { return json_read::string(target.from); }},
            {"text", Need::Required, [&target] { return json_read::string(target.text); }},
            {"mine", Need::Required, [&target] { return json_read::boolean(target.mine); }},
        });
    });
    if (!line) return std::unexpected(line.error().text());
    return std::move(*line);
}

}  // namespace protocol
