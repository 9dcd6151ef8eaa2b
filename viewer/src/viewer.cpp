#include "viewer.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "unicode.h"

namespace viewer {

std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t taken = 0; taken < count && end < text.size(); ++taken) (void)unicode::decode_at(text, end);
    return std::string(text.substr(0, end));
}

std::string digits_only(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c >= '0' && c <= '9') out.push_back(c);
    }
    return out;
}

bool is_letter_or_digit(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const auto code = static_cast<UChar32>(c);
    const auto category = u_charType(code);
    return u_hasBinaryProperty(code, UCHAR_ALPHABETIC) || category == U_DECIMAL_DIGIT_NUMBER ||
           category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

namespace {

icu::UnicodeString from_utf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// Text in ASCII alone is cased byte by byte: the root locale maps A-Z and a-z to each other and
// nothing else of ASCII, so the result is ICU's, without converting the text twice. The home page
// cases its search and every saved computer's name each frame, nearly always in ASCII.
using FullCasing = icu::UnicodeString& (icu::UnicodeString::*)(const icu::Locale&);

std::string cased(std::string_view text, char (*ascii)(char), FullCasing full) {
    std::string out;
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        out.resize(text.size());
        std::transform(text.begin(), text.end(), out.begin(), ascii);
        return out;
    }
    icu::UnicodeString unicode = from_utf8(text);
    (unicode.*full)(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

}  // namespace

std::string lower_case(std::string_view text) { return cased(text, ascii_lower, &icu::UnicodeString::toLower); }

std::string upper_case(std::string_view text) { return cased(text, ascii_upper, &icu::UnicodeString::toUpper); }

}  // namespace viewer
