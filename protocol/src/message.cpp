#include "message.h"

#include <algorithm>

#include "unicode.h"

namespace protocol {

namespace {

constexpr std::size_t chat_text_limit = 2000;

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

std::optional<std::string> limit_text(std::string_view text) {
    std::string cleaned = truncate_chars(unicode::trim(text), chat_text_limit);
    if (unicode::trim(cleaned).empty()) return std::nullopt;
    return cleaned;
}

}  // namespace protocol
