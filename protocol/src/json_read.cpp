#include "json_read.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <cmath>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "unicode.h"

namespace json_read {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The shortest text that reads back as `value`, laid out the way the error texts show numbers:
// "1.5", "100.0", "1e20", "1.8446744073709552e19", "0.001", "1e-7".
std::string float_text(double value) {
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc()) return "0.0";
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        if (c != '.') digits += c;
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    if (exponent >= 0 && length <= point && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits.substr(0, 1);
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", exponent);
    }
    return out;
}

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            ++pos;
            switch (byte) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case 0: out += "\\0"; break;
                default:
                    if (byte < 0x20 || byte == 0x7F) {
                        out += fmt::format("\\u{{{:x}}}", byte);
                    } else {
                        out += static_cast<char>(byte);
                    }
            }
            continue;
        }
        // C1 control characters U+0080..U+009F are written as escapes; other text as it is.
        if (byte == 0xC2 && pos + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[pos + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", next);
                pos += 2;
                continue;
            }
        }
        out += static_cast<char>(byte);
        ++pos;
    }
    out += '"';
    return out;
}

std::string variants_text(const std::vector<std::string_view>& variants) {
    if (variants.empty()) return "there are no variants";
    if (variants.size() == 1) return fmt::format("expected `{}`", variants[0]);
    if (variants.size() == 2) return fmt::format("expected `{}` or `{}`", variants[0], variants[1]);
    std::string out = "expected one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", variants[i]);
    }
    return out;
}

// ---- readers of single values ----

class BoolReader final : public Reader {
public:
    explicit BoolReader(bool& target) : target_(target) {}
    std::string expected() const override { return "a boolean"; }
    void scalar(Events& events, const Scalar& value) override {
        if (value.kind != Scalar::Kind::Bool) return events.invalid_type(value, expected());
        target_ = value.boolean;
        events.done();
    }

private:
    bool& target_;
};

class StringReader final : public Reader {
public:
    explicit StringReader(std::string& target) : target_(target) {}
    std::string expected() const override { return "a string"; }
    void scalar(Events& events, const Scalar& value) override {
        if (value.kind != Scalar::Kind::String) return events.invalid_type(value, expected());
        target_.assign(value.text);
        events.done();
    }

private:
    std::string& target_;
};

class OptionalStringReader final : public Reader {
public:
    explicit OptionalStringReader(std::optional<std::string>& target) : target_(target) {}
    std::string expected() const override { return "a string"; }
    void scalar(Events& events, const Scalar& value) override {
        if (value.kind == Scalar::Kind::Null) {
            target_.reset();
        } else if (value.kind == Scalar::Kind::String) {
            target_.emplace(value.text);
        } else {
            return events.invalid_type(value, expected());
        }
        events.done();
    }

private:
    std::optional<std::string>& target_;
};

template <class T>
class UnsignedReader final : public Reader {
public:
    UnsignedReader(T& target, std::string_view name) : target_(target), name_(name) {}
    std::string expected() const override { return std::string(name_); }
    void scalar(Events& events, const Scalar& value) override {
        std::uint64_t number = 0;
        if (value.kind == Scalar::Kind::Unsigned) {
            number = value.unsigned_value;
        } else if (value.kind == Scalar::Kind::Signed) {
            // "-0" counts as the floating-point number -0.0.
            if (value.signed_value == 0) return events.invalid_type(value, expected());
            return events.fail(fmt::format("invalid value: integer `{}`, expected {}", value.signed_value, name_));
        } else {
            return events.invalid_type(value, expected());
        }
        if (number > std::numeric_limits<T>::max()) {
            return events.fail(fmt::format("invalid value: integer `{}`, expected {}", number, name_));
        }
        target_ = static_cast<T>(number);
        events.done();
    }

private:
    T& target_;
    std::string_view name_;
};

class UnitReader final : public Reader {
public:
    std::string expected() const override { return "unit"; }
    void scalar(Events& events, const Scalar& value) override {
        if (value.kind != Scalar::Kind::Null) return events.invalid_type(value, expected());
        events.done();
    }
};

class IgnoredReader final : public Reader {
public:
    std::string expected() const override { return "any value"; }
    void scalar(Events& events, const Scalar&) override { events.done(); }
    void start_object(Events&) override {}
    void key(Events& events, std::string_view) override { events.skip(); }
    void end_object(Events& events) override { events.done(); }
    void start_array(Events&) override {}
    void element(Events& events) override { events.skip(); }
    void end_array(Events& events) override { events.done(); }
};

class EnumReader final : public Reader {
public:
    EnumReader(std::vector<std::string_view> variants, std::function<void(std::size_t)> set)
        : variants_(std::move(variants)), set_(std::move(set)) {}
    std::string expected() const override { return "an enumeration"; }

    void scalar(Events& events, const Scalar& value) override {
        if (value.kind != Scalar::Kind::String) {
            // Only a name or an object can stand for a variant.
            return events.fail_at("expected value", events.token_start() + 1);
        }
        if (!choose(events, value.text)) return;
        events.done();
    }
    void start_object(Events&) override {}
    void key(Events& events, std::string_view key) override {
        if (chosen_) {
            // {"Name": null, ...}: only one key may follow the brace.
            return events.fail_at("expected value", events.skip_space(events.previous_end()));
        }
        if (!choose(events, key)) return;
        chosen_ = true;
        events.push(std::make_unique<UnitReader>());
    }
    void end_object(Events& events) override {
        if (!chosen_) return events.fail_at("expected value", events.token_end());
        events.done();
    }
    void start_array(Events& events) override { events.fail_at("expected value", events.token_start() + 1); }

private:
    bool choose(Events& events, std::string_view name) {
        const auto found = std::find(variants_.begin(), variants_.end(), name);
        if (found == variants_.end()) {
            events.fail_at(fmt::format("unknown variant `{}`, {}", name, variants_text(variants_)),
                           events.skip_space(events.token_end()));
            return false;
        }
        set_(static_cast<std::size_t>(found - variants_.begin()));
        return true;
    }

    std::vector<std::string_view> variants_;
    std::function<void(std::size_t)> set_;
    bool chosen_ = false;
};

class ListReader final : public Reader {
public:
    explicit ListReader(MakeReader next) : next_(std::move(next)) {}
    std::string expected() const override { return "a sequence"; }
    void start_object(Events& events) override { events.invalid_container(true, expected()); }
    void start_array(Events&) override {}
    void element(Events& events) override { events.push(next_()); }
    void end_array(Events& events) override { events.done(); }

private:
    MakeReader next_;
};

class RecordReader final : public Reader {
public:
    RecordReader(std::string_view type_name, std::vector<Field> fields, Forms forms)
        : name_(type_name), fields_(std::move(fields)), forms_(forms), seen_(fields_.size(), false) {}

    std::string expected() const override { return fmt::format("struct {}", name_); }

    void start_object(Events&) override {}
    void key(Events& events, std::string_view key) override {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].name != key) continue;
            if (seen_[i]) {
                return events.fail_at(fmt::format("duplicate field `{}`", key),
                                      events.skip_space(events.token_end()));
            }
            seen_[i] = true;
            return events.push(fields_[i].reader());
        }
        events.skip();
    }
    void end_object(Events& events) override {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].need == Need::Required && !seen_[i]) {
                return events.fail(fmt::format("missing field `{}`", fields_[i].name));
            }
        }
        events.done();
    }

    void start_array(Events& events) override {
        if (forms_ == Forms::ObjectOnly) return events.invalid_container(false, expected());
    }
    void element(Events& events) override {
        if (next_ >= fields_.size()) {
            return events.fail_at("trailing characters", events.token_start() + 1);
        }
        events.push(fields_[next_++].reader());
    }
    void end_array(Events& events) override {
        for (std::size_t i = next_; i < fields_.size(); ++i) {
            if (fields_[i].need == Need::Required) {
                return events.fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, name_,
                                               fields_.size()));
            }
        }
        events.done();
    }

private:
    std::string_view name_;
    std::vector<Field> fields_;
    Forms forms_;
    std::vector<bool> seen_;
    std::size_t next_ = 0;  // array form: the next field to read
};

// ---- the event handler ----

// Walks the text for nlohmann's lexer and leaves in `*consumed` how far it has read.
class CountingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* at, const char** consumed) : at_(at), consumed_(consumed) {}
    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        if (consumed_ != nullptr) *consumed_ = at_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

private:
    const char* at_ = nullptr;
    const char** consumed_ = nullptr;
};

using json = nlohmann::json;

class Handler final : public Events {
public:
    Handler(std::string_view text, ReaderPtr root) : text_(text), consumed_(text.data()) {
        stack_.push_back({std::move(root), Mode::Fresh});
    }

    const char** consumed() { return &consumed_; }
    std::optional<Error>& error() { return error_; }
    bool finished() const { return stack_.empty(); }

    // Events
    void done() override { want_done_ = true; }
    void push(ReaderPtr child) override { want_push_ = std::move(child); }
    void skip() override { want_skip_ = true; }
    void fail_at(std::string message, std::size_t offset) override {
        if (error_) return;
        offset = std::min(offset, text_.size());
        auto [line, column] = position_of(text_, offset);
        error_ = Error{std::move(message), line, column};
    }
    std::size_t token_start() const override { return token_start_; }
    std::size_t token_end() const override { return token_end_; }
    std::size_t previous_end() const override { return previous_end_; }
    std::size_t skip_space(std::size_t offset) const override {
        while (offset < text_.size() && is_space(text_[offset])) ++offset;
        return offset;
    }

    // SAX interface
    bool null() { return scalar_event(Scalar{}); }
    bool boolean(bool value) {
        Scalar s;
        s.kind = Scalar::Kind::Bool;
        s.boolean = value;
        return scalar_event(s);
    }
    bool number_integer(json::number_integer_t value) {
        Scalar s;
        s.kind = Scalar::Kind::Signed;
        s.signed_value = value;
        return scalar_event(s, true);
    }
    bool number_unsigned(json::number_unsigned_t value) {
        Scalar s;
        s.kind = Scalar::Kind::Unsigned;
        s.unsigned_value = value;
        return scalar_event(s, true);
    }
    bool number_float(json::number_float_t value, const json::string_t&) {
        Scalar s;
        s.kind = Scalar::Kind::Float;
        s.float_value = value;
        return scalar_event(s, true);
    }
    bool string(json::string_t& value) {
        Scalar s;
        s.kind = Scalar::Kind::String;
        s.text = value;
        return scalar_event(s);
    }
    bool binary(json::binary_t&) { return scalar_event(Scalar{}); }

    bool start_object(std::size_t) { return start_event(true); }
    bool start_array(std::size_t) { return start_event(false); }

    bool key(json::string_t& key) {
        begin_token(value_start(), offset_now());
        state_ = State::AfterKey;
        if (skip_depth_ > 0) return true;
        call([&](Reader& r) { r.key(*this, key); });
        return !error_;
    }

    bool end_object() { return end_event(true); }
    bool end_array() { return end_event(false); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        syntax_error(ex.id);
        return false;
    }

private:
    enum class Mode { Fresh, Object, Array };
    struct Frame {
        ReaderPtr reader;
        Mode mode;
    };
    // What the lexer has seen last, for naming syntax errors.
    enum class State { Start, AfterOpenObject, AfterOpenArray, AfterKey, AfterValue };

    std::size_t offset_now() const { return static_cast<std::size_t>(consumed_ - text_.data()); }

    // Where the token that follows the previous one starts: after white space and the one
    // separator (":" or ",") between them.
    std::size_t value_start() const {
        std::size_t at = token_end_;
        while (at < text_.size() && (is_space(text_[at]) || text_[at] == ':' || text_[at] == ',')) ++at;
        return at;
    }

    void begin_token(std::size_t start, std::size_t end) {
        previous_end_ = token_end_;
        token_start_ = start;
        token_end_ = end;
    }

    template <class F>
    void call(F&& f) {
        f(*stack_.back().reader);
        if (error_) return;
        if (want_done_) {
            want_done_ = false;
            stack_.pop_back();
        }
        if (want_push_) stack_.push_back({std::move(want_push_), Mode::Fresh});
        if (want_skip_) {
            want_skip_ = false;
            skip_next_ = true;
        }
    }

    // A value begins: inside an array the array's reader first chooses where it goes. Gives
    // false when the value is skipped or reading has stopped.
    bool route_value() {
        if (!skip_next_ && !stack_.empty() && stack_.back().mode == Mode::Array) {
            call([&](Reader& r) { r.element(*this); });
            if (error_) return false;
        }
        if (skip_next_) {
            skip_next_ = false;
            return false;
        }
        return !stack_.empty();
    }

    bool scalar_event(const Scalar& value, bool number = false) {
        std::size_t end = offset_now();
        // The lexer reads one byte past a number unless the text ends with it.
        if (number && end > 0 && !is_digit(text_[end - 1])) --end;
        begin_token(value_start(), end);
        state_ = State::AfterValue;
        if (skip_depth_ > 0) return true;
        if (!route_value()) return !error_;
        call([&](Reader& r) { r.scalar(*this, value); });
        return !error_;
    }

    bool start_event(bool object) {
        const std::size_t end = offset_now();
        begin_token(end - 1, end);
        open_.push_back(object);
        state_ = object ? State::AfterOpenObject : State::AfterOpenArray;
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        if (!route_value()) {
            if (error_) return false;
            skip_depth_ = 1;
            return true;
        }
        call([&](Reader& r) { object ? r.start_object(*this) : r.start_array(*this); });
        if (error_) return false;
        stack_.back().mode = object ? Mode::Object : Mode::Array;
        return true;
    }

    bool end_event(bool object) {
        const std::size_t end = offset_now();
        begin_token(end - 1, end);
        if (!open_.empty()) open_.pop_back();
        state_ = State::AfterValue;
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        call([&](Reader& r) { object ? r.end_object(*this) : r.end_array(*this); });
        return !error_;
    }

    // ---- naming syntax errors ----

    char at(std::size_t offset) const { return offset < text_.size() ? text_[offset] : '\0'; }
    bool at_end(std::size_t offset) const { return offset >= text_.size(); }

    // What is wrong with the string that starts with the quote at `offset`.
    std::string string_problem(std::size_t offset) const {
        std::size_t i = offset + 1;
        const auto hex4 = [&](std::size_t from) -> std::optional<unsigned> {
            if (from + 4 > text_.size()) return std::nullopt;
            unsigned value = 0;
            for (std::size_t k = from; k < from + 4; ++k) {
                const char c = text_[k];
                value <<= 4;
                if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
                else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
                else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
                else return std::nullopt;
            }
            return value;
        };
        while (i < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[i]);
            if (c == '"') return "expected value";
            if (c < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
            if (c == '\\') {
                if (i + 1 >= text_.size()) break;
                const char e = text_[i + 1];
                if (e == 'u') {
                    const auto first = hex4(i + 2);
                    if (!first) return at_end(i + 5) ? "EOF while parsing a string" : "invalid escape";
                    i += 6;
                    if (*first >= 0xDC00 && *first <= 0xDFFF) return "lone leading surrogate in hex escape";
                    if (*first >= 0xD800 && *first <= 0xDBFF) {
                        if (at(i) != '\\' || at(i + 1) != 'u') return "unexpected end of hex escape";
                        const auto second = hex4(i + 2);
                        if (!second) return "invalid escape";
                        if (*second < 0xDC00 || *second > 0xDFFF) return "lone leading surrogate in hex escape";
                        i += 6;
                    }
                    continue;
                }
                if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return "invalid escape";
                i += 2;
                continue;
            }
            if (c >= 0x80) {
                if (!unicode::decode_at(text_, i)) return "invalid unicode code point";
                continue;
            }
            ++i;
        }
        return "EOF while parsing a string";
    }

    std::string value_problem(std::size_t offset) const {
        if (at_end(offset)) return "EOF while parsing a value";
        const char c = text_[offset];
        if (c == '"') return string_problem(offset);
        if (c == '-' || is_digit(c)) return "invalid number";
        if (c == 't' || c == 'f' || c == 'n') return "expected ident";
        return "expected value";
    }

    // Names the syntax error the lexer stopped at. A misplaced character is reported at that
    // character; a bad string, number or literal and a text that ends too early where the lexer
    // stopped reading.
    void syntax_error(int id) {
        const std::size_t stopped = offset_now();
        const std::size_t next = skip_space(token_end_);
        if (open_.empty() && state_ == State::AfterValue) return fail_at("trailing characters", next + 1);
        if (id == 406) {
            // Reported after the number, before the byte the lexer looked ahead at.
            const bool ahead = stopped > 0 && !is_digit(text_[stopped - 1]);
            return fail_at("number out of range", ahead ? stopped - 1 : stopped);
        }
        const auto value_at = [&](std::size_t offset) {
            std::string message = value_problem(offset);
            fail_at(message, message == "expected value" ? offset + 1 : stopped);
        };
        switch (state_) {
            case State::Start:
                return value_at(next);
            case State::AfterKey:
                if (at_end(next)) return fail_at("EOF while parsing an object", stopped);
                if (at(next) != ':') return fail_at("expected `:`", next + 1);
                return value_at(skip_space(next + 1));
            case State::AfterOpenObject:
                if (at_end(next)) return fail_at("EOF while parsing an object", stopped);
                if (at(next) == '"') return fail_at(string_problem(next), stopped);
                return fail_at("key must be a string", next + 1);
            case State::AfterOpenArray:
                if (at_end(next)) return fail_at("EOF while parsing a list", stopped);
                return value_at(next);
            case State::AfterValue: {
                const bool object = open_.back();
                if (at_end(next)) {
                    return fail_at(object ? "EOF while parsing an object" : "EOF while parsing a list", stopped);
                }
                if (at(next) != ',') return fail_at(object ? "expected `,` or `}`" : "expected `,` or `]`", next + 1);
                const std::size_t after = skip_space(next + 1);
                if (at_end(after)) {
                    return fail_at(object ? "EOF while parsing an object" : "EOF while parsing a value", stopped);
                }
                if (at(after) == (object ? '}' : ']')) return fail_at("trailing comma", after + 1);
                if (!object) return value_at(after);
                if (at(after) != '"') return fail_at("key must be a string", after + 1);
                return fail_at(string_problem(after), stopped);
            }
        }
    }

    std::string_view text_;
    const char* consumed_;
    std::vector<Frame> stack_;
    std::vector<bool> open_;  // every open container, skipped ones too: true for an object
    State state_ = State::Start;
    std::size_t skip_depth_ = 0;
    bool skip_next_ = false;
    bool want_done_ = false;
    bool want_skip_ = false;
    ReaderPtr want_push_;
    std::size_t token_start_ = 0;
    std::size_t token_end_ = 0;
    std::size_t previous_end_ = 0;
    std::optional<Error> error_;
};

}  // namespace

std::string Error::text() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string describe(const Scalar& value) {
    switch (value.kind) {
        case Scalar::Kind::Null: return "null";
        case Scalar::Kind::Bool: return fmt::format("boolean `{}`", value.boolean);
        case Scalar::Kind::Signed:
            // The text had a minus sign: "-0" is the floating-point number -0.0.
            if (value.signed_value == 0) return "floating point `-0.0`";
            return fmt::format("integer `{}`", value.signed_value);
        case Scalar::Kind::Unsigned: return fmt::format("integer `{}`", value.unsigned_value);
        case Scalar::Kind::Float: return fmt::format("floating point `{}`", float_text(value.float_value));
        case Scalar::Kind::String: return fmt::format("string {}", quoted(value.text));
    }
    return "value";
}

void Events::invalid_type(const Scalar& value, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

void Events::invalid_container(bool object, std::string_view expected) {
    fail_at(fmt::format("invalid type: {}, expected {}", object ? "map" : "sequence", expected), token_start());
}

void Reader::scalar(Events& events, const Scalar& value) { events.invalid_type(value, expected()); }
void Reader::start_object(Events& events) { events.invalid_container(true, expected()); }
void Reader::start_array(Events& events) { events.invalid_container(false, expected()); }
void Reader::key(Events& events, std::string_view) { events.skip(); }
void Reader::end_object(Events& events) { events.done(); }
void Reader::element(Events& events) { events.skip(); }
void Reader::end_array(Events& events) { events.done(); }

ReaderPtr boolean(bool& target) { return std::make_unique<BoolReader>(target); }
ReaderPtr string(std::string& target) { return std::make_unique<StringReader>(target); }
ReaderPtr optional_string(std::optional<std::string>& target) {
    return std::make_unique<OptionalStringReader>(target);
}
ReaderPtr u32(std::uint32_t& target) { return std::make_unique<UnsignedReader<std::uint32_t>>(target, "u32"); }
ReaderPtr u64(std::uint64_t& target) { return std::make_unique<UnsignedReader<std::uint64_t>>(target, "u64"); }
ReaderPtr unit() { return std::make_unique<UnitReader>(); }
ReaderPtr ignored() { return std::make_unique<IgnoredReader>(); }

ReaderPtr enumeration(std::vector<std::string_view> variants, std::function<void(std::size_t)> set) {
    return std::make_unique<EnumReader>(std::move(variants), std::move(set));
}

ReaderPtr list_of(MakeReader next) { return std::make_unique<ListReader>(std::move(next)); }

ReaderPtr record(std::string_view type_name, std::vector<Field> fields, Forms forms) {
    return std::make_unique<RecordReader>(type_name, std::move(fields), forms);
}

std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t last_break = before.rfind('\n');
    const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
    const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    return {line, offset - line_start};
}

Result<void> parse(std::string_view text, ReaderPtr root) {
    // A byte-order mark is not white space.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(Error{"expected value", 1, 1});
    }
    Handler handler(text, std::move(root));
    try {
        CountingIterator first(text.data(), handler.consumed());
        CountingIterator last(text.data() + text.size(), nullptr);
        const bool ok = json::sax_parse(first, last, &handler, json::input_format_t::json, true, false);
        if (handler.error()) return std::unexpected(std::move(*handler.error()));
        if (!ok || !handler.finished()) return std::unexpected(Error{"EOF while parsing a value", 0, 0});
    } catch (const std::exception& e) {
        return std::unexpected(Error{e.what(), 0, 0});
    }
    return {};
}

}  // namespace json_read
