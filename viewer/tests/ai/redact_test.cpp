#include "ai/redact.h"

#include <thread>

#include <gtest/gtest.h>

#include "threads.h"

namespace ai::redact {
namespace {

struct Case {
    const char* name;
    std::string text;
    std::string redacted;
};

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
    ASSERT_EQ(rules().size(), 3u);
    EXPECT_EQ(rules()[0].replacement, "${1}[hidden]");
    EXPECT_EQ(rules()[1].replacement, "[e-mail]");
    EXPECT_EQ(rules()[2].replacement, "[number]");
}

TEST(Redact, ManyThreadsAtOnce) {
    std::vector<std::thread> threads;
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
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ai::redact
