// Small text helpers of the application that the home pages, the session window, the recordings
// and the assistant share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace viewer {

// The first `count` characters (Unicode scalar values, not bytes) of `text`, or the whole text
// when it is shorter. A byte that isn't part of a well-formed sequence counts as one character.
std::string first_chars(std::string_view text, std::size_t count);

// The ASCII digits 0 to 9 of `text` in their order; everything else (blanks, dashes, letters,
// other scripts' digits) is dropped.
std::string digits_only(std::string_view text);

// A letter or digit of any script: the Alphabetic property, or a numeric category (Nd, Nl, No).
bool is_letter_or_digit(char32_t c);

// Full Unicode lower- and upper-casing of the whole text (one character may become several; a
// final capital sigma becomes the final sigma), independent of the user's locale. Bytes that
// aren't UTF-8 become U+FFFD.
std::string lower_case(std::string_view text);
std::string upper_case(std::string_view text);

// A to Z as a to z, every other byte as it is: for texts compared as ASCII only (tags, keywords).
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace viewer
