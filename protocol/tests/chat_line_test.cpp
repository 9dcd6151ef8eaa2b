/*
 * Pins the JSON form of ChatLine from both sides: the exact text write_json produces, and what
 * read_json accepts or refuses. Written lines are read back and compared with the original, so the
 * two methods must stay in step. Refused input is checked down to the wording and position of the
 * error, so rewording a message breaks these tests.
 */
#include <string>

#include <gtest/gtest.h>

#include "message.h"

namespace protocol {
namespace {

TEST(ChatLineJson, WritesCompactObjectInKeyOrder) {
    struct Case {
        ChatLine line;
        const char* json;
    };
    const Case cases[] = {
        {{"09:05", "You", "hello", true}, R"({"time":"09:05","from":"You","text":"hello","mine":true})"},
        {{"23:59", "Ann \"A\"", "a\\b\nc\t\x01", false},
         R"({"time":"23:59","from":"Ann \"A\"","text":"a\\b\nc\t\u0001","mine":false})"},
        {{"", "", "", false}, R"({"time":"","from":"","text":"","mine":false})"},
        {{"10:00", "J\xc3\xb6rg", "\xf0\x9f\x98\x80", false},
         "{\"time\":\"10:00\",\"from\":\"J\xc3\xb6rg\",\"text\":\"\xf0\x9f\x98\x80\",\"mine\":false}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(c.line.write_json(), c.json);
        auto back = ChatLine::read_json(c.line.write_json());
        // A failed read ends the test here, before back is dereferenced.
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.line);
    }
}

TEST(ChatLineJson, ReadsTheAcceptedForms) {
    const ChatLine expected{"08:15", "Bo", "hi", true};
    // Key order and surrounding whitespace don't matter, and an unknown key is skipped even when
    // nested or repeated. The array form has no keys, so its elements must come in the order time,
    // from, text, mine.
    const char* accepted[] = {
        R"({"time":"08:15","from":"Bo","text":"hi","mine":true})",
        R"({"mine":true,"text":"hi","from":"Bo","time":"08:15"})",
        R"( {"time":"08:15","extra":[1,{"a":null}],"from":"Bo","text":"hi","mine":true,"extra":2} )",
        R"(["08:15","Bo","hi",true])",
        "{\"time\":\"08:15\",\n\"from\":\"Bo\",\"text\":\"hi\",\"mine\":true}\n",
    };
    for (const char* json : accepted) {
        SCOPED_TRACE(json);
        auto line = ChatLine::read_json(json);
        ASSERT_TRUE(line) << line.error();
        EXPECT_EQ(*line, expected);
    }
}

TEST(ChatLineJson, ErrorTexts) {
    struct Case {
        const char* json;
        const char* error;
    };
    // Columns count from 1 and point at the last character read: in {"mine":true} the closing
    // brace is character 13, and only there is `time` known to be missing. Empty input gives
    // column 0.
    const Case cases[] = {
        {R"({"time":"08:15","from":"Bo","text":"hi"})", "missing field `mine` at line 1 column 40"},
        {R"({"mine":true})", "missing field `time` at line 1 column 13"},
        {R"({"time":"a","time":"b","from":"Bo","text":"hi","mine":true})", "duplicate field `time` at line 1 column 18"},
        {R"({"time":"08:15","from":"Bo","text":"hi","mine":1})", "invalid type: integer `1`, expected a boolean at line 1 column 48"},
        {R"({"time":5,"from":"Bo","text":"hi","mine":true})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"(["08:15","Bo","hi"])", "invalid length 3, expected struct ChatLine with 4 elements at line 1 column 19"},
        {R"(["08:15","Bo","hi",true,1])", "trailing characters at line 1 column 25"},
        {R"("text")", "invalid type: string \"text\", expected struct ChatLine at line 1 column 6"},
        {R"({"time":"08:15","from":"Bo","text":"hi","mine":true} x)", "trailing characters at line 1 column 54"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto line = ChatLine::read_json(c.json);
        ASSERT_FALSE(line);
        EXPECT_EQ(line.error(), c.error);
    }
}

}  // namespace
}  // namespace protocol
