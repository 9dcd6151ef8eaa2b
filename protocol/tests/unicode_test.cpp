#include "unicode.h"

#include <gtest/gtest.h>

namespace unicode {
namespace {

TEST(Unicode, ValidityAndCount) {
    struct Case {
        std::string_view text;
        bool valid;
        std::size_t chars;
    };
    const Case cases[] = {
        {"", true, 0},
        {"abc", true, 3},
        {"\xc3\xa9t\xc3\xa9", true, 3},            // été
        {"\xe2\x82\xac", true, 1},                  // euro sign
        {"\xf0\x9f\x98\x80", true, 1},              // emoji above U+FFFF
        {std::string_view("a\0b", 3), true, 3},     // NUL is a character
        {"\xff", false, 1},
        {"\xc3", false, 1},                         // cut short
        {"\xc0\xaf", false, 2},                     // overlong slash
        {"\xed\xa0\x80", false, 3},                 // surrogate
        {"\xf4\x90\x80\x80", false, 4},             // above U+10FFFF
        {"a\x80z", false, 3},                       // stray continuation byte
        // Past runs of eight ASCII bytes, which are checked together.
        {"12345678\xe2\x82\xac" "abcdefgh", true, 17},
        {"1234567\xc3\xa9" "abcdefghijklmnop", true, 24},
        {"abcdefghijklmno\x80", false, 16},
        {"abcdefgh\xc3", false, 9},
        {"abcdefgh12345678\xed\xa0\x80xyz", false, 22},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid(c.text), c.valid) << testing::PrintToString(c.text);
        EXPECT_EQ(count_chars(c.text), c.chars) << testing::PrintToString(c.text);
    }
}

TEST(Unicode, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n a b \v\f", "a b"},
        {"\xc2\xa0x\xe3\x80\x80", "x"},             // no-break space, ideographic space
        {"\xe2\x80\x83x\xe2\x80\xa8", "x"},         // em space, line separator
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},         // zero-width space is not white space
        {" \xff ", "\xff"},                         // an invalid byte is kept
    };
    for (const Case& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << testing::PrintToString(c.text);
}

TEST(Unicode, LossyReplacesEachIllFormedSequenceOnce) {
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    const Case cases[] = {
        {"", ""},
        {"plain \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", "plain \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"},
        {"a\xffz", "a\xef\xbf\xbdz"},
        {"\xe2\x82z", "\xef\xbf\xbdz"},                     // a cut-short euro sign is one sequence
        {"\xe2\x82", "\xef\xbf\xbd"},                       // also at the end
        {"\xf0\x9f\x98", "\xef\xbf\xbd"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},         // an overlong form: two stray bytes
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd"},          // stray continuation bytes, one each
        {"\xc3\xc3\xa9", "\xef\xbf\xbd\xc3\xa9"},          // a lead byte cut short by the next one
    };
    for (const Case& c : cases) {
        const std::string text = lossy(c.bytes);
        EXPECT_EQ(text, c.text) << testing::PrintToString(c.bytes);
        EXPECT_TRUE(is_valid(text));
    }
}

TEST(Unicode, AppendRoundTrips) {
    for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
        std::string out;
        append(out, c);
        std::size_t pos = 0;
        EXPECT_EQ(decode_at(out, pos), c);
        EXPECT_EQ(pos, out.size());
    }
}

TEST(Unicode, ShortenAndMakeValid) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string shortened;
    };
    const Case cases[] = {
        {"hello", 5, "hello"},
        {"hello", 4, "hell\u2026"},
        {"hello", 0, "\u2026"},
        {"", 0, ""},
        {"h\xc3\xa9llo", 2, "h\xc3\xa9\u2026"},                          // characters, not bytes
        {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 1, "\xf0\x9f\x98\x80\u2026"},
        {"a\xff" "b", 3, "a\xef\xbf\xbd" "b"},                            // a bad byte is one U+FFFD
        {"a\xe2\x82", 5, "a\xef\xbf\xbd\xef\xbf\xbd"},
        {"line\nbreak", 20, "line\nbreak"},                               // controls are kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shorten(c.text, c.max), c.shortened);
    }
}

}  // namespace
}  // namespace unicode
