/*
 * Checks with tables how message text is cleaned and cut. limit_text trims, drops control
 * characters, keeps at most 2000 characters and gives no value when nothing is left;
 * truncate_chars takes its limit from the caller and doesn't trim. Both keep line feeds and count
 * characters, not bytes.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "message.h"

namespace protocol {
namespace {

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(LimitText, Table) {
    struct Case {
        const char* name;
        std::string input;
        std::optional<std::string> expected;
    };
    // Trimming comes before cleaning, and cutting comes last. In "\x01 x" the control character
    // shields the blank from trimming, so " x" remains. In "a\tb\r\nc\n" the last line feed is
    // trimmed as white space, while the inner one stays.
    const Case cases[] = {
        {"blanks around a word", "  word  ", "word"},
        {"blanks only", "     ", std::nullopt},
        {"empty", "", std::nullopt},
        {"one tab", "\t", std::nullopt},
        {"2500 letters after trimming", " " + repeat("a", 2500) + " ", repeat("a", 2000)},
        {"2000 two-byte letters are all kept", repeat("\xc3\xa9", 2000), repeat("\xc3\xa9", 2000)},
        {"2001 two-byte letters", repeat("\xc3\xa9", 2001), repeat("\xc3\xa9", 2000)},
        {"tabs and carriage returns dropped, line feeds kept", "a\tb\r\nc\n", "ab\nc"},
        {"unicode white space trimmed", "\xe3\x80\x80 x\xc2\xa0\xe2\x80\xa8", "x"},
        {"next line trimmed", "\xc2\x85hi", "hi"},
        {"only controls left", "\x01\x02\x7f", std::nullopt},
        {"C1 controls dropped", "a\xc2\x80\xc2\x9f" "b", "ab"},
        {"not trimmed again after cleaning", "\x01 x", " x"},
        {"line feeds only after cleaning", "x\x01", "x"},
        {"dropped characters do not count", repeat("\x01", 10) + repeat("b", 2000), repeat("b", 2000)},
        {"four-byte characters", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(limit_text(c.input), c.expected);
    }
}

TEST(TruncateChars, Table) {
    struct Case {
        std::string input;
        std::size_t max;
        std::string expected;
    };
    // Some literals are split, as in "a\xff" "b", because a hex escape takes in every hex digit
    // that follows, and "b" is one. A cut-short sequence gives one U+FFFD for each byte: e2 82
    // becomes two.
    const Case cases[] = {
        {"hello", 3, "hel"},
        {"hello", 0, ""},
        {"h\xc3\xa9llo", 2, "h\xc3\xa9"},
        {"\ta\rb\n", 10, "ab\n"},
        {"\n\n\n", 2, "\n\n"},
        {"x\x7fy", 5, "xy"},
        {"\xc2\xa0" "a", 1, "\xc2\xa0"},  // no-break space is not a control character
        // A malformed byte becomes U+FFFD, so the result stays valid UTF-8.
        {"a\xff" "b", 5, "a\xef\xbf\xbd" "b"},
        {"\xe2\x82", 5, "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(truncate_chars(c.input, c.max), c.expected);
    }
}

}  // namespace
}  // namespace protocol
