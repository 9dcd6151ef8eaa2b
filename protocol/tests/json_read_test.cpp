/*
 * Pins down how JSON text becomes typed values and which exact message, with line and column, a
 * bad text gives. The record readers built here write straight into the object they were given,
 * and the outer one hands its list elements to the inner one. Most cases go through one table that
 * compares either the whole value or the whole error text. The remaining tests cover the refused
 * array form, very deep nesting, the wording for single values and the counting of positions.
 */
#include "json_read.h"

#include <gtest/gtest.h>

#include <limits>

namespace json_read {
namespace {

enum class Colour { Red, Green, Blue };
// Must stay in the order of Colour: the reader gets only this list and the target, so a name's
// index is its value, as "Blue" at index 2 is Colour::Blue. The unknown-variant message lists the
// names in this order too.
constexpr std::array<std::string_view, 3> colour_names = {"Red", "Green", "Blue"};

struct Item {
    std::string name;
    std::uint32_t count = 0;
    bool operator==(const Item&) const = default;
};

// Two defaults, "untitled" and 7, differ from the empty string and zero, so a field that was
// wrongly reset can be told from one left alone. Equality covers every field, which makes each
// expected value also check the fields its text doesn't mention.
struct Sample {
    bool on = false;
    std::string title = "untitled";
    std::optional<std::string> note;
    std::uint64_t big = 7;
    Colour colour = Colour::Red;
    std::vector<Item> items;
    bool operator==(const Sample&) const = default;
};

// Makes the reader for one element of the list. The lambdas hold a reference to the item, so it
// must stay in place while the reader is in use.
ReaderPtr item_reader(Item& item) {
    return record("Item", {
                              {"name", Need::Required, [&item] { return string(item.name); }},
                              {"count", Need::Optional, [&item] { return u32(item.count); }},
                          });
}

// The order of the fields is part of the behaviour: the array form fills them by place, so
// [true,"t"] sets on and title. Moving one changes what such a text means. Only on is required,
// and forms says whether the array form is accepted at all.
ReaderPtr sample_reader(Sample& s, Forms forms = Forms::ObjectOrArray) {
    return record("Sample",
                  {
                      {"on", Need::Required, [&s] { return boolean(s.on); }},
                      {"title", Need::Optional, [&s] { return string(s.title); }},
                      {"note", Need::Optional, [&s] { return optional_string(s.note); }},
                      {"big", Need::Optional, [&s] { return u64(s.big); }},
                      {"colour", Need::Optional, [&s] { return enumeration(s.colour, colour_names); }},
                      {"items", Need::Optional, [&s] { return list(s.items, item_reader); }},
                  },
                  forms);
}

// The lambda is needed because a function passed by name loses its default argument, and the
// reader is asked for with the sample alone.
Result<Sample> read_sample(std::string_view text) { return read<Sample>(text, [](Sample& s) { return sample_reader(s); }); }

// Starts from the defaults and applies one change, so a case names only the fields its text
// alters.
Sample with(auto change) {
    Sample s;
    change(s);
    return s;
}

// A column is the number of bytes of the line taken so far. In {"on":-12} the number ends at byte
// 9, so the type error says column 9. A wrong container is reported before its bracket is taken:
// in {"on":true,"title":{}} the brace is byte 20 and the message says 19.
TEST(JsonRead, ReadsRecordsAndReportsTheFirstProblemWithItsPosition) {
    struct Case {
        std::string_view text;
        std::optional<Sample> value;  // absent: the error below
        std::string_view error;
    };
    // A duplicate key is reported just before its colon, hence column 15 without a blank there and
    // 16 with one. A missing field is reported at the closing brace of its own object, so the item
    // without a name gives column 31, not the end of the text. A number that is an integer but out
    // of range is an invalid value, while -0 and integers beyond 64 bits are treated as floating
    // point and are an invalid type.
    const Case cases[] = {
        // Values, defaults and skipped keys.
        {R"({"on":true})", with([](Sample& s) { s.on = true; }), ""},
        {R"( {"on" : false , "title":"t"}  )", with([](Sample& s) { s.title = "t"; }), ""},
        {R"({"on":true,"note":null,"big":18446744073709551615})",
         with([](Sample& s) {
             // The null for note leaves the optional empty, just as an absent key would, so it
             // isn't listed here.
             s.on = true;
             // The largest value that fits. One more, 18446744073709551616, stands further down
             // and is refused as a floating point number.
             s.big = std::numeric_limits<std::uint64_t>::max();
         }),
         ""},
        {R"({"on":true,"note":"n","big":0})", with([](Sample& s) {
             s.on = true;
             s.note = "n";
             // An explicit 0 has to replace the default 7.
             s.big = 0;
         }),
         ""},
        {R"({"x":{"a":[1,{"b":2}]},"on":false,"x":3,"x":null})", Sample{}, ""},
        {R"({"on":true,"colour":"Blue"})", with([](Sample& s) {
             s.on = true;
             s.colour = Colour::Blue;
         }),
         ""},
        {R"({"on":true,"colour":{"Green":null}})", with([](Sample& s) {
             s.on = true;
             // A map with the variant as its key and null as its value means the same as the bare
             // name; with 1 instead of null it is refused below.
             s.colour = Colour::Green;
         }),
         ""},
        {R"({"on":true,"items":[{"name":"a"},{"count":4294967295,"name":"\u00e9\ud83d\ude00"}]})",
         with([](Sample& s) {
             s.on = true;
             s.items = {{"a", 0}, {"\xc3\xa9\xf0\x9f\x98\x80", 4294967295u}};
         }),
         ""},
        // The array form: values in field order, defaults may be left off the end.
        {R"([true,"t"])", with([](Sample& s) {
             s.on = true;
             s.title = "t";
         }),
         ""},
        {R"([false,"t",null,1,"Green",[["x",2]]])", with([](Sample& s) {
             s.title = "t";
             s.big = 1;
             s.colour = Colour::Green;
             // The array form works at both levels: ["x",2] is an item with name x and count 2.
             // The leading false and the null equal the defaults, so they need no line here.
             s.items = {{"x", 2}};
         }),
         ""},
        {"[]", std::nullopt, "invalid length 0, expected struct Sample with 6 elements at line 1 column 2"},
        {R"([true,"t",null,1,"Red",[],1])", std::nullopt, "trailing characters at line 1 column 27"},
        // Missing, duplicate and mistyped fields.
        {"{}", std::nullopt, "missing field `on` at line 1 column 2"},
        {R"({"on":true,"items":[{"count":1}]})", std::nullopt, "missing field `name` at line 1 column 31"},
        {R"({"on":true,"on":false})", std::nullopt, "duplicate field `on` at line 1 column 15"},
        {R"({"on":true,"on" :false})", std::nullopt, "duplicate field `on` at line 1 column 16"},
        {R"({"on":"yes"})", std::nullopt, R"(invalid type: string "yes", expected a boolean at line 1 column 11)"},
        {R"({"on":"a\"b\n"})", std::nullopt,
         R"(invalid type: string "a\"b\n", expected a boolean at line 1 column 14)"},
        {R"({"on":null})", std::nullopt, "invalid type: null, expected a boolean at line 1 column 10"},
        {R"({"on":-0})", std::nullopt, "invalid type: floating point `-0.0`, expected a boolean at line 1 column 8"},
        {R"({"on":-12})", std::nullopt, "invalid type: integer `-12`, expected a boolean at line 1 column 9"},
        {R"({"on":1})", std::nullopt, "invalid type: integer `1`, expected a boolean at line 1 column 7"},
        {"{\n  \"on\": 5\n}", std::nullopt, "invalid type: integer `5`, expected a boolean at line 2 column 9"},
        {R"({"on":true,"title":{}})", std::nullopt, "invalid type: map, expected a string at line 1 column 19"},
        {R"({"on":true,"note":5})", std::nullopt, "invalid type: integer `5`, expected a string at line 1 column 19"},
        {R"({"on":true,"big":-1})", std::nullopt, "invalid value: integer `-1`, expected u64 at line 1 column 19"},
        {R"({"on":true,"big":-0})", std::nullopt,
         "invalid type: floating point `-0.0`, expected u64 at line 1 column 19"},
        {R"({"on":true,"big":1.5})", std::nullopt,
         "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
        {R"({"on":true,"big":1e2})", std::nullopt,
         "invalid type: floating point `100.0`, expected u64 at line 1 column 20"},
        {R"({"on":true,"big":18446744073709551616})", std::nullopt,
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 37"},
        {R"({"on":true,"big":"1"})", std::nullopt, R"(invalid type: string "1", expected u64 at line 1 column 20)"},
        {R"({"on":true,"items":[{"name":"a","count":4294967296}]})", std::nullopt,
         "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
        {R"({"on":true,"items":[1]})", std::nullopt,
         "invalid type: integer `1`, expected struct Item at line 1 column 21"},
        {R"({"on":true,"items":{}})", std::nullopt, "invalid type: map, expected a sequence at line 1 column 19"},
        {R"("on")", std::nullopt, R"(invalid type: string "on", expected struct Sample at line 1 column 4)"},
        // Enumerations.
        {R"({"on":true,"colour":"blue"})", std::nullopt,
         "unknown variant `blue`, expected one of `Red`, `Green`, `Blue` at line 1 column 26"},
        {R"({"on":true,"colour":3})", std::nullopt, "expected value at line 1 column 21"},
        {R"({"on":true,"colour":{"Green":1}})", std::nullopt,
         "invalid type: integer `1`, expected unit at line 1 column 30"},
        {R"({"on":true,"colour":{}})", std::nullopt, "expected value at line 1 column 22"},
        // What may stand around the value.
        {R"({"on":true} x)", std::nullopt, "trailing characters at line 1 column 13"},
        {R"({"on":true}})", std::nullopt, "trailing characters at line 1 column 12"},
        {"\xEF\xBB\xBF{\"on\":true}", std::nullopt, "expected value at line 1 column 1"},
        // Syntax.
        {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
        {"   \n ", std::nullopt, "EOF while parsing a value at line 2 column 1"},
        {R"({"on":true,})", std::nullopt, "trailing comma at line 1 column 12"},
        {R"({"on" true})", std::nullopt, "expected `:` at line 1 column 7"},
        {R"({"on":true "x":1})", std::nullopt, "expected `,` or `}` at line 1 column 12"},
        {R"({on:true})", std::nullopt, "key must be a string at line 1 column 2"},
        {R"({"on":true)", std::nullopt, "EOF while parsing an object at line 1 column 10"},
        {R"({"on":tru})", std::nullopt, "expected ident at line 1 column 10"},
        {R"({"on":x})", std::nullopt, "expected value at line 1 column 7"},
        {R"({"on":true,"x":[1 2]})", std::nullopt, "expected `,` or `]` at line 1 column 19"},
        {R"({"on":true,"title":"ab)", std::nullopt, "EOF while parsing a string at line 1 column 22"},
        {"{\"on\":\"a\x01\"}", std::nullopt,
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        {"{\"on\":\"\xff\"}", std::nullopt, "invalid unicode code point at line 1 column 8"},
        {R"({"on":"\x"})", std::nullopt, "invalid escape at line 1 column 9"},
        {R"({"on":1e999})", std::nullopt, "number out of range at line 1 column 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Result<Sample> result = read_sample(c.text);
        if (c.value) {
            // The streamed error() is evaluated only if the assertion fails, so a successful
            // result is never asked for its error. The assertion must come before the dereference
            // below, which needs a value.
            ASSERT_TRUE(result.has_value()) << result.error().text();
            EXPECT_EQ(*result, *c.value);
        } else {
            ASSERT_FALSE(result.has_value());
            // Wording and position are compared as one string, so a change to either breaks the
            // case.
            EXPECT_EQ(result.error().text(), c.error);
        }
    }
}

TEST(JsonRead, ObjectOnlyRecordsRejectTheArrayForm) {
    // The refusal comes before the bracket is taken. As it is the first byte of the text, the
    // column is 0.
    const Result<Sample> result =
        read<Sample>(R"([true])", [](Sample& s) { return sample_reader(s, Forms::ObjectOnly); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "invalid type: sequence, expected struct Sample at line 1 column 0");
}

TEST(JsonRead, SkipsDeeplyNestedUnknownValues) {
    // Deep enough that a skipper calling itself once per level would risk running out of stack.
    // The key on comes after the nested value, so reading it also proves that the matching end was
    // found.
    const std::size_t depth = 100000;
    const std::string text = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"on\":true}";
    const Result<Sample> result = read_sample(text);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_TRUE(result->on);
}

TEST(JsonRead, DescribesNumbersAndTextsAsErrorsShowThem) {
    struct Case {
        Scalar value;
        std::string_view text;
    };
    // These two helpers fill in a Scalar by hand, setting the kind and the one member that goes
    // with it, so the wording is tested without the parser.
    const auto number = [](double d) {
        Scalar s;
        s.kind = Scalar::Kind::Float;
        s.float_value = d;
        return s;
    };
    const auto text = [](std::string_view t) {
        Scalar s;
        s.kind = Scalar::Kind::String;
        s.text = t;
        return s;
    };
    // The pairs around each limit fix when an exponent is used: 1e15 is written out but 1e16
    // isn't, and 0.00001 is written out but 1e-7 isn't. Whole numbers written out get ".0", so
    // they can't be taken for integers. The text with a zero byte needs its length of 9 spelled
    // out, since a view made from the bare literal would end at "nul". A default Scalar is null.
    const Case cases[] = {
        {number(1.5), "floating point `1.5`"},
        {number(-2.25), "floating point `-2.25`"},
        {number(100), "floating point `100.0`"},
        {number(1e15), "floating point `1000000000000000.0`"},
        {number(1e16), "floating point `1e16`"},
        {number(1.5e20), "floating point `1.5e20`"},
        {number(0.001), "floating point `0.001`"},
        {number(0.00001), "floating point `0.00001`"},
        {number(1e-7), "floating point `1e-7`"},
        {number(123456.789), "floating point `123456.789`"},
        {number(0.0), "floating point `0.0`"},
        {text("plain"), R"(string "plain")"},
        {text("tab\tquote\"back\\"), R"(string "tab\tquote\"back\\")"},
        {text(std::string_view("nul\0bell\x07", 9)), R"(string "nul\0bell\u{7}")"},
        {text("caf\xc3\xa9"), "string \"caf\xc3\xa9\""},
        {Scalar{}, "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe(c.value), c.text);
}

// Lines count from 1, while a column is the number of bytes between the line's start and the
// offset, so it can be 0.
TEST(JsonRead, PositionsCountBytesOfTheirLine) {
    EXPECT_EQ(position_of("abc", 0), (std::pair<std::size_t, std::size_t>{1, 0}));
    EXPECT_EQ(position_of("abc", 3), (std::pair<std::size_t, std::size_t>{1, 3}));
    EXPECT_EQ(position_of("a\nbc\nd", 4), (std::pair<std::size_t, std::size_t>{2, 2}));
    EXPECT_EQ(position_of("a\nbc\nd", 5), (std::pair<std::size_t, std::size_t>{3, 0}));
    // The accented letter counts as two, so the column after three bytes is 3 although only two
    // characters are shown.
    EXPECT_EQ(position_of("\xc3\xa9x", 3), (std::pair<std::size_t, std::size_t>{1, 3}));
}

}  // namespace
}  // namespace json_read
