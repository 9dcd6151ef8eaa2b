/*
 * Walks UTF-8 by byte offset and keeps no state between calls. decode_at is the common step: it
 * consumes one whole well-formed sequence or exactly one byte, so the loops built on it always
 * advance. lossy scans by itself, because it turns a broken start of several bytes into one mark
 * where decode_at would step through it byte by byte. append is the encoder and also supplies the
 * replacement characters.
 */
#include "unicode.h"

#include <cstdint>
#include <cstring>

namespace unicode {

// `pos` must be below text.size(), since the first byte is read without a check.
std::optional<char32_t> decode_at(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t first = byte(pos);
    if (first < 0x80) {
        ++pos;
        return first;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // 0xC0 and 0xC1 could only start overlong forms and 0xF5 upwards only values above U+10FFFF,
    // so these fall to the last branch together with stray continuation bytes.
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        value = first & 0x1F;
        minimum = 0x80;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        value = first & 0x0F;
        minimum = 0x800;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        value = first & 0x07;
        minimum = 0x10000;
    } else {
        ++pos;
        return std::nullopt;
    }
    // Written as a subtraction, which can't wrap because pos is inside the text.
    if (text.size() - pos < length) {
        ++pos;
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte(pos + i);
        if ((next & 0xC0) != 0x80) {
            ++pos;
            return std::nullopt;
        }
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    // The lead and continuation bytes can look right and the value still be wrong: E0 80 80 gives
    // 0, below 0x800; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++pos;
        return std::nullopt;
    }
    pos += length;
    return value;
}

bool is_valid(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Eight bytes of ASCII at a time: none has its high bit set.
        if (pos + 8 <= text.size()) {
            std::uint64_t eight = 0;
            // Copied because the position may not be aligned for a 64-bit read. Byte order doesn't
            // matter, as the mask is the same in every byte.
            std::memcpy(&eight, text.data() + pos, 8);
            if ((eight & 0x8080808080808080ull) == 0) {
                pos += 8;
                continue;
            }
        }
        if (static_cast<std::uint8_t>(text[pos]) < 0x80) {
            ++pos;
        } else if (!decode_at(text, pos)) {
            return false;
        }
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::string out;
    // A first guess only: a stray byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Runs of ASCII are copied as they stand.
        std::size_t ascii_end = pos;
        while (ascii_end < bytes.size() && byte(ascii_end) < 0x80) ++ascii_end;
        out.append(bytes.substr(pos, ascii_end - pos));
        pos = ascii_end;
        if (pos == bytes.size()) break;

        const std::uint8_t first = byte(pos);
        // Stays 0 for a byte that can't start a sequence; the loop below is then skipped and that
        // one byte is replaced.
        std::size_t length = 0;
        std::uint8_t second_low = 0x80, second_high = 0xBF;
        if (first >= 0xC2 && first <= 0xDF) {
            length = 2;
        } else if (first >= 0xE0 && first <= 0xEF) {
            length = 3;
            if (first == 0xE0) second_low = 0xA0;   // no overlong forms
            if (first == 0xED) second_high = 0x9F;  // no surrogates
        } else if (first >= 0xF0 && first <= 0xF4) {
            length = 4;
            if (first == 0xF0) second_low = 0x90;   // no overlong forms
            if (first == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
        }
        // How many bytes of the sequence are well-formed so far.
        std::size_t good = 1;
        // F0 9F 98 followed by "a" stops with good at 3, so three bytes become one U+FFFD and the
        // scan goes on at "a". For E0 80 the second byte is below 0xA0, so E0 is replaced alone
        // and 80 gets a mark of its own.
        while (length > 0 && good < length && pos + good < bytes.size()) {
            const std::uint8_t next = byte(pos + good);
            const std::uint8_t low = good == 1 ? second_low : 0x80;
            const std::uint8_t high = good == 1 ? second_high : 0xBF;
            if (next < low || next > high) break;
            ++good;
        }
        if (length > 0 && good == length) {
            out.append(bytes.substr(pos, length));
        } else {
            append(out, U'\uFFFD');
        }
        pos += good;
    }
    return out;
}

std::size_t count_chars(std::string_view text) {
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < text.size()) {
        if (static_cast<std::uint8_t>(text[pos]) < 0x80) {
            ++pos;
        } else {
            // The result isn't needed, only the step. A cut-off E2 82 at the end counts as two
            // here, although lossy makes one U+FFFD of it.
            decode_at(text, pos);
        }
        ++count;
    }
    return count;
}

bool is_white_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim(std::string_view text) {
    // Forward: skip leading white space.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        auto c = decode_at(text, next);
        // An ill-formed byte isn't white space, so trimming stops at it and keeps it.
        if (!c || !is_white_space(*c)) break;
        start = next;
    }
    // Then find the end of the last character that isn't white space.
    std::size_t end = start;
    std::size_t pos = start;
    while (pos < text.size()) {
        auto c = decode_at(text, pos);
        // `pos` is already past the character, so `end` takes it in. For " a b " start is 1 and
        // end finishes at 4, giving "a b"; for white space alone both stay at the text's size and
        // the result is empty.
        if (!c || !is_white_space(*c)) end = pos;
    }
    return text.substr(start, end - start);
}

// `c` must be a scalar value; surrogates and values above U+10FFFF aren't refused. U+FFFD takes
// the three-byte branch and gives EF BF BD.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string shorten(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t pos = 0;
    std::size_t kept = 0;
    while (pos < text.size() && kept < max_chars) {
        const std::size_t start = pos;
        if (decode_at(text, pos)) out.append(text.substr(start, pos - start));
        else append(out, U'\uFFFD');
        ++kept;
    }
    // The mark comes on top of the limit: "abc" with a limit of 2 gives "ab…", while a limit of 3
    // leaves it as it is.
    if (pos < text.size()) out += "\u2026";
    return out;
}

}  // namespace unicode
