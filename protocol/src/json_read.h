// Strict reading of JSON text into records, shared by every settings file, store and JSON
// payload of the program.
//
// The text is tokenised by nlohmann's SAX parser; a tree of small readers, one per expected
// value, takes the events and writes straight into the target record. The first problem stops
// the reading and gives an `Error` whose text has the shape
//     "<message> at line <line> column <column>"
// where the position is the byte where reading stopped (line from 1, column counting bytes of
// that line). The messages are:
//     missing field `x`                   after the object that lacks the required key x
//     duplicate field `x`                 a known key given twice in one object
//     invalid type: <what>, expected <e>  a value of the wrong JSON type; <what> is null,
//                                         boolean `true`, integer `5`, floating point `1.5`,
//                                         string "text", map or sequence; <e> is a boolean,
//                                         a string, u32, u64, a sequence, struct Name, unit
//     invalid value: integer `-1`, expected u32   a number out of the target's range
//     invalid length 3, expected struct Name with 5 elements   a record in array form that
//                                         lacks a required value
//     unknown variant `x`, expected one of `A`, `B`   an enumeration name that isn't one
//     trailing characters                 anything but white space after the value, or more
//                                         values than a record has fields in array form
//     expected value, EOF while parsing a value / an object / a list / a string,
//     expected `:`, expected `,` or `}`, expected `,` or `]`, key must be a string,
//     trailing comma, invalid number, expected ident, invalid escape,
//     invalid unicode code point, control character (\u0000-\u001F) found while parsing a
//     string, number out of range         syntax errors
//
// Rules shared by every reader: keys are matched byte for byte; keys a record doesn't know are
// skipped with their values (and may repeat); white space is space, tab, CR and LF only (a
// byte-order mark is not); strings must be valid UTF-8. A record may also be given as an array
// of its values in field order unless it is read with `Forms::ObjectOnly`; in that form a field
// with a default may be left off the end.
//
// Example:
//     Result<Entry> entry = json_read::read<Entry>(text, [](Entry& e) {
//         return json_read::record("Entry", {
//             {"id", json_read::Need::Required, [&e] { return json_read::string(e.id); }},
//             {"favorite", json_read::Need::Optional, [&e] { return json_read::boolean(e.favorite); }},
//         });
//     });
// A field left out keeps the value the target had before reading, so targets start out holding
// their defaults.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace json_read {

struct Error {
    std::string message;
    std::size_t line = 0;    // from 1; 0 when there is no position
    std::size_t column = 0;

    // "<message> at line <line> column <column>", or the message alone without a position.
    std::string text() const;

    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// A single JSON value other than an object or an array.
struct Scalar {
    enum class Kind { Null, Bool, Signed, Unsigned, Float, String };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t signed_value = 0;      // Signed: an integer written with a minus sign ("-0" too)
    std::uint64_t unsigned_value = 0;   // Unsigned: a non-negative integer
    double float_value = 0;             // Float: a number with a fraction or an exponent, or an
                                        // integer too large for 64 bits
    std::string_view text;              // String: the decoded text
};

// How a value is named in "invalid type: <what>, ...": null, boolean `true`, integer `5`,
// floating point `1.5`, string "a\"b".
std::string describe(const Scalar& value);

// The reading position, as a reader sees it while it handles one event.
class Events {
public:
    virtual ~Events() = default;
    // The value the reader stands for is complete: the reader is dropped.
    virtual void done() = 0;
    // The next value (the value of the key just read, or the next array element) goes to `child`.
    virtual void push(std::unique_ptr<class Reader> child) = 0;
    // The next value is skipped whole.
    virtual void skip() = 0;
    // Stops the reading with `message` at byte `offset` of the text.
    virtual void fail_at(std::string message, std::size_t offset) = 0;

    // Byte offsets in the text: where the current token starts, where it ends (one past its last
    // byte), where the token before it ended, and the first byte from `offset` on that isn't
    // JSON white space.
    virtual std::size_t token_start() const = 0;
    virtual std::size_t token_end() const = 0;
    virtual std::size_t previous_end() const = 0;
    virtual std::size_t skip_space(std::size_t offset) const = 0;

    // Stops with `message` right after the current token.
    void fail(std::string message) { fail_at(std::move(message), token_end()); }
    // Stops with "invalid type: <what>, expected <expected>" at the place the reader reports it.
    void invalid_type(const Scalar& value, std::string_view expected);
    void invalid_container(bool object, std::string_view expected);
};

// Reads one JSON value. The default handlers reject the value with "invalid type".
class Reader {
public:
    virtual ~Reader() = default;
    // How the value is named in "expected ...": "a boolean", "u32", "struct Entry".
    virtual std::string expected() const = 0;

    virtual void scalar(Events& events, const Scalar& value);
    virtual void start_object(Events& events);
    virtual void start_array(Events& events);
    // Inside an object this reader started: a key, and the object's end.
    virtual void key(Events& events, std::string_view key);
    virtual void end_object(Events& events);
    // Inside an array this reader started: a new element begins (the reader pushes a child or
    // skips it), and the array's end.
    virtual void element(Events& events);
    virtual void end_array(Events& events);
};

using ReaderPtr = std::unique_ptr<Reader>;
using MakeReader = std::function<ReaderPtr()>;

// Readers of single values; each writes into its target when the value has been read.
ReaderPtr boolean(bool& target);
ReaderPtr string(std::string& target);
// A string, or null for absent.
ReaderPtr optional_string(std::optional<std::string>& target);
// Whole numbers 0..4294967295 and 0..18446744073709551615; a fraction or exponent is a type error.
ReaderPtr u32(std::uint32_t& target);
ReaderPtr u64(std::uint64_t& target);
// null only.
ReaderPtr unit();
// Any value, ignored.
ReaderPtr ignored();

// A name out of `variants`, given as the string "Name" or as the object {"Name": null}; `set`
// receives the variant's position in the list.
ReaderPtr enumeration(std::vector<std::string_view> variants, std::function<void(std::size_t)> set);

template <class E, std::size_t N>
ReaderPtr enumeration(E& target, const std::array<std::string_view, N>& variants) {
    return enumeration(std::vector<std::string_view>(variants.begin(), variants.end()),
                       [&target](std::size_t index) { target = static_cast<E>(index); });
}

// An array; `next` appends a new element to the target and gives the reader for it.
ReaderPtr list_of(MakeReader next);

template <class T, class Make>
ReaderPtr list(std::vector<T>& target, Make make) {
    return list_of([&target, make]() -> ReaderPtr {
        target.emplace_back();
        return make(target.back());
    });
}

// A record with named fields.
enum class Need { Required, Optional };
enum class Forms { ObjectOrArray, ObjectOnly };

struct Field {
    std::string_view name;
    Need need = Need::Optional;
    MakeReader reader;  // called once when the field's value begins
};

// `type_name` names the record in messages ("struct Entry", "struct Entry with 5 elements").
// Missing required fields are reported first in field order.
ReaderPtr record(std::string_view type_name, std::vector<Field> fields, Forms forms = Forms::ObjectOrArray);

// Reads the whole text as one value with `root`; only white space may follow it.
Result<void> parse(std::string_view text, ReaderPtr root);

// Reads the whole text into a new T (value-initialised, so it starts with T's defaults) through
// the reader `make(T&)` gives.
template <class T, class Make>
Result<T> read(std::string_view text, Make make) {
    T value{};
    Result<void> result = parse(text, make(value));
    if (!result) return std::unexpected(std::move(result.error()));
    return value;
}

// The line and column of byte `offset` of `text`, as error positions are given.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset);

}  // namespace json_read
