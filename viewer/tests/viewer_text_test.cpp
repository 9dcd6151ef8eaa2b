/*
 * Checks the viewer's helpers for cutting, filtering and casing text. Most tests compare a helper
 * with a table of expected results, which include empty text, characters of several bytes and
 * bytes that aren't UTF-8. ASCII casing is compared with ICU itself instead, through icu_cased, so
 * the expected side comes from the library.
 */
#include "viewer.h"

#include <string>

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace {

// A count past the end returns the whole text, and a stray byte is kept as it is, unlike in
// casing, where it is replaced.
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

// ICU's own casing of `text` in the root locale, as the reference.
std::string icu_cased(const std::string& text, bool lower) {
    // The root locale keeps the reference independent of the machine's language; Turkish rules,
    // for one, would lower "I" to a dotless "ı".
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    std::string out;
    (lower ? unicode.toLower(icu::Locale::getRoot()) : unicode.toUpper(icu::Locale::getRoot())).toUTF8String(out);
    return out;
}

TEST(Casing, AsciiTextIsCasedAsIcuCasesIt) {
    std::string every;
    // Starts at 0, so the text also holds a NUL in front, and a helper that stopped there would
    // return too little.
    for (int c = 0; c < 0x80; ++c) every.push_back(static_cast<char>(c));
    for (const std::string& text : {every, std::string(), std::string("Front Desk 12"), std::string("ISTANBUL istanbul")}) {
        EXPECT_EQ(viewer::lower_case(text), icu_cased(text, true)) << text;
        EXPECT_EQ(viewer::upper_case(text), icu_cased(text, false)) << text;
    }
    // Each character again on its own, so that a failure names its code.
    for (int c = 0; c < 0x80; ++c) {
        const std::string one(1, static_cast<char>(c));
        EXPECT_EQ(viewer::lower_case(one), icu_cased(one, true)) << c;
        EXPECT_EQ(viewer::upper_case(one), icu_cased(one, false)) << c;
    }
}

// Casing can change a text's length and depend on position: "ß" becomes "SS", and a capital sigma
// at a word's end gets its final form.
TEST(Casing, OtherTextIsCasedInFull) {
    struct Case {
        std::string text, lower, upper;
    };
    const Case cases[] = {
        {"Stra\xc3\x9f" "e", "stra\xc3\x9f" "e", "STRASSE"},                       // ß becomes two letters
        {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82",  // a final capital sigma
         "\xce\x9f\xce\x94\xce\x9f\xce\xa3"},
        {"Caf\xc3\x89 A", "caf\xc3\xa9 a", "CAF\xc3\x89 A"},                     // ASCII beside other letters
        {"ab\xff" "C", "ab\xef\xbf\xbd" "c", "AB\xef\xbf\xbd" "C"},               // a stray byte
    };
    for (const Case& c : cases) {
        EXPECT_EQ(viewer::lower_case(c.text), c.lower) << c.text;
        EXPECT_EQ(viewer::upper_case(c.text), c.upper) << c.text;
    }
}

}  // namespace
