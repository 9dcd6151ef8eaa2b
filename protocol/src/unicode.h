// Small UTF-8 helpers shared by the text-handling modules: decoding one scalar value at a time,
// validity, counting and Unicode white space.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace unicode {

// Decodes the scalar value that starts at `pos` and moves `pos` past it. A byte that doesn't
// start a well-formed sequence (overlong forms, surrogates and values above U+10FFFF included)
// gives absent and moves `pos` by one byte.
std::optional<char32_t> decode_at(std::string_view text, std::size_t& pos);

// True when the whole text is well-formed UTF-8.
bool is_valid(std::string_view text);

// The bytes as well-formed UTF-8: each ill-formed sequence (the longest start of a sequence that
// can't be completed, or a single stray byte) becomes one U+FFFD, as the Unicode Standard
// recommends.
std::string lossy(std::string_view bytes);

// Number of scalar values; each byte that isn't part of a well-formed sequence counts as one.
std::size_t count_chars(std::string_view text);

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);

// Appends the UTF-8 form of `c`.
void append(std::string& out, char32_t c);

// At most the first `max_chars` characters of the text, with "…" appended when anything was cut;
// bytes that aren't part of a well-formed sequence become U+FFFD and count as one character each.
// Only the kept part of the text is read.
std::string shorten(std::string_view text, std::size_t max_chars);

}  // namespace unicode
