#include "viewer.h"

#include <gtest/gtest.h>

namespace {

TEST(FirstChars, CountsCharactersNotBytes) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string kept;
    };
    const Case cases[] = {
        {"", 0, ""},
        {"", 5, ""},
        {"OK", 0, ""},
        {"OK", 40, "OK"},
        {"hello world", 5, "hello"},
        {"h\xc3\xa9llo", 2, "h\xc3\xa9"},                  // é is two bytes, one character
        {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 2, "\xe2\x82\xac\xe2\x82\xac"},  // €€€
        {"\xf0\x9f\x98\x80x", 1, "\xf0\x9f\x98\x80"},      // a four-byte character stays whole
        {"ab\xff" "cd", 3, "ab\xff"},                       // a stray byte counts as one
        {"exactly", 7, "exactly"},
    };
    for (const Case& c : cases) EXPECT_EQ(viewer::first_chars(c.text, c.count), c.kept) << c.text << " " << c.count;
}

TEST(DigitsOnly, KeepsTheAsciiDigitsInOrder) {
    struct Case {
        std::string typed, digits;
    };
    const Case cases[] = {
        {"123 456 789", "123456789"}, {"123-456-789", "123456789"}, {" 12a3\t", "123"},
        {"١٢٣", ""},  // other scripts' digits are dropped
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(viewer::digits_only(c.typed), c.digits) << c.typed;
}

}  // namespace
