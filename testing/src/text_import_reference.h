// The import's text rules as they were first written, a pass over the whole text for each step
// (with the program's tables of tags and entities): the reference the one-walk forms of the import
// (ai/html_text.h, cut_passages) must match byte for byte, in the unit tests and in the
// differential fuzz target.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/html_text.h"
#include "unicode.h"

namespace testing_support::reference {

// ---- HTML to text ----

// Every step below reads the text from the front and writes its result over it, never more than
// it has read so far, so a page of many megabytes is converted without a second buffer.
// "<", ">" and "&" are single bytes that never occur inside a longer UTF-8 sequence, so bytes
// can be walked in place of characters.
class InPlace {
public:
    explicit InPlace(std::string& text) : text_(text) {}
    ~InPlace() { text_.resize(write_); }

    std::string_view rest() const { return std::string_view(text_).substr(read_); }
    bool done() const { return read_ >= text_.size(); }
    // Skips `count` bytes of the input.
    void skip(std::size_t count) { read_ = std::min(read_ + count, text_.size()); }
    void skip_to_end() { read_ = text_.size(); }
    // Copies `count` bytes of the input to the output.
    void keep(std::size_t count) {
        count = std::min(count, text_.size() - read_);
        if (write_ != read_) std::copy(text_.begin() + read_, text_.begin() + read_ + count, text_.begin() + write_);
        read_ += count;
        write_ += count;
    }
    // Writes text that is no longer than what has been skipped since the last write.
    void put(std::string_view text) {
        std::copy(text.begin(), text.end(), text_.begin() + write_);
        write_ += text.size();
    }

private:
    std::string& text_;
    std::size_t read_ = 0;
    std::size_t write_ = 0;
};

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `text` begins with `lower` (lower-case ASCII), ignoring the case of ASCII letters.
inline bool starts_with_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() < lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (ascii_lower(text[i]) != lower[i]) return false;
    }
    return true;
}

inline std::size_t find_ignoring_case(std::string_view text, std::string_view lower) {
    for (std::size_t pos = text.find('<'); pos != std::string_view::npos; pos = text.find('<', pos + 1)) {
        if (starts_with_ignoring_case(text.substr(pos), lower)) return pos;
    }
    return std::string_view::npos;
}

using ai::knowledge::entities;
using ai::knowledge::Entity;
using ai::knowledge::hidden_elements;
using ai::knowledge::line_ending_tags;

// The closing tag of the hidden element that opens where `text` begins, if one does.
inline std::optional<std::string_view> hidden_closing(std::string_view text) {
    for (const auto& [opening, closing] : hidden_elements) {
        if (starts_with_ignoring_case(text, opening)) return closing;
    }
    return std::nullopt;
}

// Removes the hidden elements; an unclosed one removes the rest of the page.
inline void drop_hidden_elements(std::string& html) {
    InPlace walk(html);
    while (!walk.done()) {
        // Every opening starts with "<", so the text up to the next one is kept whole.
        const std::size_t tag = walk.rest().find('<');
        if (tag == std::string_view::npos) {
            walk.keep(walk.rest().size());
            break;
        }
        walk.keep(tag);
        const std::optional<std::string_view> closing = hidden_closing(walk.rest());
        if (!closing) {
            walk.keep(1);
            continue;
        }
        const std::size_t end = find_ignoring_case(walk.rest(), *closing);
        if (end == std::string_view::npos) {
            walk.skip_to_end();
            break;
        }
        walk.skip(end + closing->size());
    }
}

// Removes everything from each "<" to the next ">". With `line_breaks`, a line feed is first put
// before every "<br" and in place of every line-ending closing tag. Those replacements, made one
// after the other over the whole text and then stripped, give the same as this one pass: every
// pattern starts with "<", no two match at one place, and no replacement makes a new match.
inline void strip_tags_in_place(std::string& text, bool line_breaks) {
    InPlace walk(text);
    bool inside = false;
    // A line feed put in reaches the output only outside a tag.
    const auto feed_line_feed = [&] {
        if (!inside) walk.put("\n");
    };
    while (!walk.done()) {
        const std::size_t mark = walk.rest().find_first_of("<>");
        if (mark == std::string_view::npos) {
            if (inside) walk.skip_to_end();
            else walk.keep(walk.rest().size());
            break;
        }
        if (inside) walk.skip(mark);
        else walk.keep(mark);
        const std::string_view rest = walk.rest();
        if (line_breaks && rest.front() == '<') {
            const auto tag = std::ranges::find_if(line_ending_tags, [&](std::string_view t) { return rest.starts_with(t); });
            if (tag != line_ending_tags.end()) {
                walk.skip(tag->size());
                feed_line_feed();
                continue;
            }
            if (rest.starts_with("<br")) {
                // The "<" opens a tag and is dropped, which makes room for the line feed.
                walk.skip(1);
                feed_line_feed();
                inside = true;
                continue;
            }
        }
        inside = rest.front() == '<';
        walk.skip(1);
    }
}

// The seven replacements are made one after the other over the whole text, "&amp;" last. One
// pass gives the same: every entity starts with "&", no two can match at one place, and what a
// replacement puts in holds no "&" and can't complete an entity with its neighbours. Only
// "&amp;" puts in an "&", and no replacement comes after it.
inline void decode_entities_in_place(std::string& text) {
    InPlace walk(text);
    while (!walk.done()) {
        const std::size_t amp = walk.rest().find('&');
        if (amp == std::string_view::npos) {
            walk.keep(walk.rest().size());
            break;
        }
        walk.keep(amp);
        const std::string_view rest = walk.rest();
        const auto entity = std::ranges::find_if(entities, [&](const Entity& e) { return rest.starts_with(e.written); });
        if (entity == entities.end()) {
            walk.keep(1);
            continue;
        }
        walk.skip(entity->written.size());
        walk.put(entity->meaning);
    }
}

inline std::string strip_tags(std::string_view text) {
    std::string out(text);
    strip_tags_in_place(out, false);
    return out;
}

inline std::string decode_entities(std::string_view text) {
    std::string out(text);
    decode_entities_in_place(out);
    return out;
}

inline std::string html_to_text(std::string html) {
    drop_hidden_elements(html);
    strip_tags_in_place(html, true);
    decode_entities_in_place(html);
    return html;
}

// The passage cutting: the text split at every line feed, each line cleaned into a string of its
// own, and the lines packed one after the other.

inline bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

inline std::string clean_line(std::string_view line, std::size_t& chars) {
    std::string out;
    out.reserve(line.size());
    chars = 0;
    bool blank_pending = false;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const unsigned char first = static_cast<unsigned char>(line[pos]);
        std::size_t start = pos;
        bool white = false;
        if (first < 0x80) {
            white = is_ascii_white_space(first);
            if (!white) {
                while (pos < line.size() && static_cast<unsigned char>(line[pos]) < 0x80 &&
                       !is_ascii_white_space(static_cast<unsigned char>(line[pos]))) {
                    ++pos;
                }
            } else {
                ++pos;
            }
        } else {
            const std::optional<char32_t> c = unicode::decode_at(line, pos);
            white = c && unicode::is_white_space(*c);
        }
        if (white) {
            blank_pending = !out.empty();
            continue;
        }
        if (blank_pending) {
            out += ' ';
            ++chars;
            blank_pending = false;
        }
        out.append(line.substr(start, pos - start));
        chars += first < 0x80 ? pos - start : 1;
    }
    return out;
}

inline void cut_long_line(std::string_view line, std::vector<std::string>& passages) {
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t start = pos;
        for (std::size_t taken = 0; taken < 900 && pos < line.size(); ++taken) (void)unicode::decode_at(line, pos);
        passages.emplace_back(line.substr(start, pos - start));
    }
}

inline std::vector<std::string> cut_passages(std::string_view text) {
    std::vector<std::string> passages;
    std::string current;
    std::size_t current_chars = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::size_t chars = 0;
        const std::string line = clean_line(text.substr(start, end - start), chars);
        start = end + 1;
        if (line.empty()) continue;
        if (current_chars + chars > 900 && !current.empty()) {
            passages.push_back(std::move(current));
            current.clear();
            current_chars = 0;
        }
        if (chars > 900) {
            cut_long_line(line, passages);
            continue;
        }
        if (!current.empty()) {
            current += '\n';
            ++current_chars;
        }
        current += line;
        current_chars += chars;
    }
    if (!current.empty()) passages.push_back(std::move(current));
    return passages;
}

// The number of characters the import counts for a text: unicode::count_chars, a walk of its own.
inline std::uint64_t count_chars(std::string_view text) { return unicode::count_chars(text); }

}  // namespace testing_support::reference
