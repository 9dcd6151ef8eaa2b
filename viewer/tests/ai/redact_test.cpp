/*
 * Holds redact() to results written out by hand and to engine_redact, which serves as the
 * reference. The table of cases feeds three of the tests: one compares with the expected text, one
 * with the reference, and one runs the table on several threads at once. Further texts are made
 * inside the tests, from special characters, very long runs, random pieces and digit runs of
 * chosen lengths, to reach the spots where a rule starts, stops or gives up. The table is
 * constant, so the threads share it without a lock.
 */
#include "ai/redact.h"

#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "redact_reference.h"
#include "threads.h"

namespace ai::redact {
namespace {

// The expected text is the whole output, so a case also fails when something outside the secret
// changes.
struct Case {
    const char* name;
    std::string text;
    std::string redacted;
};

// Some literals are split in two because a hex escape takes in every hex digit that follows it:
// \x83 directly before 34, or \x9f before the c of code, would be read as one longer escape.
const std::vector<Case> cases = {
    // A secret after a keyword.
    {"keyword, colon, value", "password: hunter2", "password: [hidden]"},
    {"letter case and blanks kept as typed", "My PASSWORD :  s3cr3t, then more", "My PASSWORD :  [hidden], then more"},
    {"equals sign, value ends at a semicolon", "pwd=abc;def", "pwd=[hidden];def"},
    {"the word is", "the pin is 1234 now", "the pin is [hidden] now"},
    {"tabs around is", "Passcode\tis\t9999", "Passcode\tis\t[hidden]"},
    {"passwd", "passwd = x", "passwd = [hidden]"},
    {"keyword at the end of a longer word", "spin: 42", "spin: [hidden]"},
    {"no separator", "password hunter2", "password hunter2"},
    {"separator with no value", "my password:", "my password:"},
    {"separator and a blank with no value", "pin: ", "pin: "},
    {"value ends at any white space", "pin:12\xe2\x80\x83" "34", "pin:[hidden]\xe2\x80\x83" "34"},
    {"Hebrew keyword", "\xd7\xa1\xd7\x99\xd7\xa1\xd7\x9e\xd7\x94: abc", "\xd7\xa1\xd7\x99\xd7\xa1\xd7\x9e\xd7\x94: [hidden]"},
    {"Hebrew keyword and Hebrew is", "\xd7\x94\xd7\xa1\xd7\x99\xd7\xa1\xd7\x9e\xd7\x90 \xd7\x94\xd7\x99\xd7\x90 1234",
     "\xd7\x94\xd7\xa1\xd7\x99\xd7\xa1\xd7\x9e\xd7\x90 \xd7\x94\xd7\x99\xd7\x90 [hidden]"},
    {"simple case folding: long s is s", "pa\xc5\xbf\xc5\xbfword: x", "pa\xc5\xbf\xc5\xbfword: [hidden]"},
    {"simple case folding: sharp s is not ss", "pa\xc3\x9f" "code: x", "pa\xc3\x9f" "code: x"},
    {"upper-case IS", "PIN IS 77", "PIN IS [hidden]"},
    // E-mail addresses.
    {"address in a sentence", "write to anna.b+x@mail.example.org today", "write to [e-mail] today"},
    {"two addresses", "a@b.co, c_d@e-f.info", "[e-mail], [e-mail]"},
    {"one-letter top level isn't an address", "a@b.c", "a@b.c"},
    // Long numbers.
    {"16 digits in groups with blanks", "card 4111 1111 1111 1111 ok", "card [number] ok"},
    {"16 digits in groups with hyphens", "4111-1111-1111-1111", "[number]"},
    {"blanks and hyphens mixed", "4111 1111-1111 1111", "[number]"},
    {"12 digits", "123456789012", "123456789012"},
    {"13 digits", "1234567890123", "[number]"},
    {"19 digits", "1234567890123456789", "[number]"},
    {"20 digits: no boundary after the 19th", "12345678901234567890", "12345678901234567890"},
    {"two blanks break the run", "4111  1111 1111 1111", "4111  1111 1111 1111"},
    {"digits glued to a letter", "a4111111111111111", "a4111111111111111"},
    {"digits of another script",
     "\xd9\xa4\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1",
     "[number]"},
    // Order: a value already hidden is not looked at again.
    {"an address after a keyword is a secret", "password: anna@example.org", "password: [hidden]"},
    {"a number after a keyword is a secret", "pin: 4111111111111111", "pin: [hidden]"},
    {"every rule in one text", "pwd: x, mail bo@x.org, card 4111 1111 1111 1111",
     "pwd: [hidden], mail [e-mail], card [number]"},
    // Nothing to replace: the text comes back as it is, bytes that aren't UTF-8 included.
    {"no match", "Restart the router, please.", "Restart the router, please."},
    {"no match, not UTF-8", "ab\xff\xfe", "ab\xff\xfe"},
    {"empty", "", ""},
};

TEST(Redact, Rules) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact(c.text), c.redacted);
    }
    // Stops here if the count is off, since the lines below index up to 2. Order matters as well:
    // secrets come first, so pin: 4111111111111111 ends as [hidden] and not as [number].
    ASSERT_EQ(rules().size(), 3u);
    // Twelve to eighteen digits, each with at most one blank or hyphen after it, then a last
    // digit: 13 to 19 in all. A number of 16 digits is 15 repeats and the last digit.
    EXPECT_EQ(rules()[2].pattern, "\\b(?:\\d[ -]?){12,18}\\d\\b");
    // Group 1 is put back in front of the mark, which is how pwd=abc;def keeps its pwd= and
    // becomes pwd=[hidden];def.
    EXPECT_EQ(rules()[0].replacement, "${1}[hidden]");
    EXPECT_EQ(rules()[1].replacement, "[e-mail]");
    EXPECT_EQ(rules()[2].replacement, "[number]");
}

// Format characters and combining marks beside a number, a secret and an address. Only word
// characters (letters, marks, digits, connector punctuation and the joiners U+200C and U+200D)
// leave no boundary beside a number's digits; nothing is skipped. The other rules have no
// boundary: such a character after a secret is part of the value, beside an address it stays.
TEST(Redact, FormatCharactersAndCombiningMarksBesideEachRule) {
    struct Character {
        const char* name;
        std::string text;
        // True when the character counts as part of a word, so that no boundary lies between it
        // and a digit and the number must stay as typed.
        bool word;
    };
    const std::vector<Character> characters = {
        {"zero-width space", "\u200b", false},  {"byte order mark", "\ufeff", false},
        {"soft hyphen", "\u00ad", false},       {"word joiner", "\u2060", false},
        {"zero-width joiner", "\u200d", true},  {"zero-width non-joiner", "\u200c", true},
        {"combining acute", "\u0301", true},    {"combining keycap", "\u20e3", true},
        {"spacing mark", "\u0903", true},
    };
    for (const Character& x : characters) {
        SCOPED_TRACE(x.name);
        const std::string& c = x.text;
        // With a word character at one end, a match can't shrink to the next boundary instead:
        // dropping one group of four leaves 12 digits, one short of the 13 needed. So the whole
        // text is expected back unchanged.
        const std::vector<Case> around = {
            {"after a grouped number", "card 4111 1111 1111 1111" + c + ", thanks",
             x.word ? "card 4111 1111 1111 1111" + c + ", thanks" : "card [number]" + c + ", thanks"},
            {"before a grouped number", "card " + c + "4111 1111 1111 1111",
             x.word ? "card " + c + "4111 1111 1111 1111" : "card " + c + "[number]"},
            {"after a number", "card 4111111111111111" + c, x.word ? "card 4111111111111111" + c : "card [number]" + c},
            {"before a number", c + "4111111111111111", x.word ? c + "4111111111111111" : c + "[number]"},
            {"after a secret", "password: hunter2" + c + " ok", "password: [hidden] ok"},
            {"before a keyword", c + "pin: 1234", c + "pin: [hidden]"},
            {"between keyword and separator", "pwd" + c + ": x", "pwd" + c + ": x"},
            {"before a secret", "pin: " + c + "1234", "pin: [hidden]"},
            {"after an address", "mail anna@example.org" + c + " now", "mail [e-mail]" + c + " now"},
            {"before an address", "mail " + c + "anna@example.org", "mail " + c + "[e-mail]"},
            {"before the at sign", "anna" + c + "@example.org", "anna" + c + "@example.org"},
        };
        for (const Case& a : around) {
            SCOPED_TRACE(a.name);
            EXPECT_EQ(redact(a.text), a.redacted);
            // The reference is held to the written result as well, so the two agreeing on a wrong
            // answer still fails.
            EXPECT_EQ(testing_support::engine_redact(a.text), a.redacted);
        }
    }
}

// Long runs are looked at once: an address after 100,000 letters, a number of 100,000 digits,
// 50,000 blanks after a keyword.
TEST(Redact, LongRuns) {
    const std::string letters(100'000, 'a');
    EXPECT_EQ(redact(letters + "@example.org"), "[e-mail]");
    EXPECT_EQ(redact(letters + "@example"), letters + "@example");
    EXPECT_EQ(redact(letters), letters);
    // Inside an unbroken run of digits there is no word boundary, so no 19 of them can be cut out
    // as a number.
    const std::string digits(100'000, '7');
    EXPECT_EQ(redact(digits), digits);
    EXPECT_EQ(redact("x " + digits.substr(0, 19) + " y"), "x [number] y");
    const std::string blanks(50'000, ' ');
    EXPECT_EQ(redact("pin" + blanks + ":" + blanks + "1"), "pin" + blanks + ":" + blanks + "[hidden]");
    EXPECT_EQ(redact("pin" + blanks), "pin" + blanks);
    // Digits each followed by a blank: every 19 make a number, the 12 left over are too few.
    std::string spaced;
    for (int i = 0; i < 20'000; ++i) spaced += "1 ";
    std::string numbers;
    // 20,000 digits give 1,052 full matches of 19, which use up 19,988. A match ends on its last
    // digit, so the blank behind it stays and follows each mark.
    for (int i = 0; i < 20'000 / 19; ++i) numbers += "[number] ";
    for (int i = 0; i < 20'000 % 19; ++i) numbers += "1 ";
    EXPECT_EQ(redact(spaced), numbers);
}

// The scanners find what the engine finds, on every case above and on many made texts: pieces
// that start, break and end each rule, put together at random.
TEST(Redact, MatchesTheEngine) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact(c.text), testing_support::engine_redact(c.text));
    }
    // Keywords appear whole and in parts, so that they also arise across joins, as p and wd do. A
    // stray \xff and a sequence cut short, \xe2\x80, make some texts invalid UTF-8, and both sides
    // must agree on those too.
    const std::vector<std::string> pieces = {
        "p", "P", "pass", "word", "wd", "code", "pin", "PIN", "in", "s", "\xc5\xbf", "w", "o", "r", "d", "c", "e", "i", "n",
        " is ", " IS ", "is", " ", "  ", "\t", ":", "=", ",", ";", "\n", "\xe3\x80\x80", "\xc2\xa0",
        "\xd7\xa1\xd7\x99\xd7\xa1\xd7\x9e\xd7\x94", "\xd7\xa1\xd7\x99\xd7\xa1\xd7\x9e\xd7\x90",
        " \xd7\x94\xd7\x99\xd7\x90 ", "\xd7\x94",
        "@", ".", "..", "-", "_", "%", "+", "ab", "x", "Z", "org", "a.b", "@ex.co", ".c",
        "1", "4111", "0", "12345", " 1", "-1", "1-", "\xd9\xa4", "\xd9\xa1\xd9\xa1", "\xef\xbc\x91",
        "\xe2\x80\x8b", "\xe2\x80\x8d", "\xe2\x80\x8c", "\xef\xbb\xbf", "\xc2\xad", "\xe2\x81\xa0", "\xcc\x81",
        "\xc3\x9f", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff", "\xe2\x80",
    };
    // The fixed seed gives the same texts on each run with the same standard library, so a failure
    // can be repeated.
    std::mt19937 random(28);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 40);
    std::size_t differing = 0;
    for (int round = 0; round < 20'000; ++round) {
        std::string text;
        for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
        const std::string ours = redact(text);
        const std::string engine = testing_support::engine_redact(text);
        // The count goes up for each difference but only the first ten are printed, so a broad
        // failure stays readable while the check after the loop still sees the total.
        if (ours != engine && ++differing <= 10) ADD_FAILURE() << testing::PrintToString(text) << "\n ours " << ours << "\n engine " << engine;
    }
    EXPECT_EQ(differing, 0u);
    // Every run of 11 to 21 digits with each kind of separator, between each kind of neighbour.
    const std::vector<std::string> neighbours = {"", " ", "a", "_", "-", "\xe2\x80\x8b", "\xe2\x80\x8d", "\xcc\x81", "1"};
    const std::vector<std::string> separators = {"", " ", "-", "  ", " -"};
    // Two lengths below the 13 to 19 that make a number and two above, so both limits are crossed.
    // The neighbour 1 lengthens the run by a digit on its side.
    for (int digits = 11; digits <= 21; ++digits) {
        for (const std::string& separator : separators) {
            for (int every : {1, 3, 4}) {
                std::string number;
                // Thirteen digits with a hyphen every 4 come out as 0123-4567-8901-2. The test for
                // i > 0 keeps a separator from standing before the first digit.
                for (int i = 0; i < digits; ++i) number += (i > 0 && i % every == 0 ? separator : "") + std::to_string(i % 10);
                for (const std::string& left : neighbours) {
                    for (const std::string& right : neighbours) {
                        const std::string text = left + number + right;
                        EXPECT_EQ(redact(text), testing_support::engine_redact(text)) << testing::PrintToString(text);
                    }
                }
            }
        }
    }
}

TEST(Redact, ManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // The threads only add up mismatches here and leave the check to the test's own thread, so the
    // counter must take increments from all eight at once.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.push_back(protocol::spawn("", [&wrong] {
            for (int round = 0; round < 50; ++round) {
                for (const Case& c : cases) {
                    if (redact(c.text) != c.redacted) ++wrong;
                }
            }
        }));
    }
    // Joining comes before the count is read, and before wrong, which the threads hold by
    // reference, goes out of scope.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ai::redact
