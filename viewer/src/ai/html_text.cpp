#include "ai/html_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "viewer.h"

namespace ai::knowledge {

namespace {

// The HTML rules are three steps, each over the whole result of the one before: the hidden
// elements dropped, the tags stripped (line-ending tags giving line feeds), the entities decoded.
// They are made here in one walk over the text that writes its result over it, never ahead of
// what it has read, so a page of many megabytes is converted without a second buffer:
// - the hidden elements are looked for at every "<" of the text, as the first step does;
// - a tag is stripped as the second step would strip it in the first step's result: where the
//   few bytes it looks at after a "<" hold the start of a hidden element, it reads them as the
//   first step gives them;
// - an entity is decoded when its ";" is written, from the bytes written since its "&": in the
//   second step's result every entity starts at an "&", holds no other "&", "<", ">" or line
//   feed, and can't overlap another, so replacing each one found that way is what the third
//   step's scan does. What a replacement writes is never looked at again: the "&" that "&amp;"
//   gives can't start an entity.
// "<", ">", "&" and ";" are single bytes that never occur inside a longer UTF-8 sequence, so bytes
// can be walked in place of characters, and what is removed never splits a character.

// True when `text` begins with `lower` (lower-case ASCII), ignoring the case of ASCII letters.
bool starts_with_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() < lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (viewer::ascii_lower(text[i]) != lower[i]) return false;
    }
    return true;
}

// starts_with for the few bytes of a tag, compared in place rather than by a call.
bool begins_with(std::string_view text, std::string_view start) {
    if (text.size() < start.size()) return false;
    for (std::size_t i = 0; i < start.size(); ++i) {
        if (text[i] != start[i]) return false;
    }
    return true;
}

std::size_t find_ignoring_case(std::string_view text, std::string_view lower) {
    for (std::size_t pos = text.find('<'); pos != std::string_view::npos; pos = text.find('<', pos + 1)) {
        if (starts_with_ignoring_case(text.substr(pos), lower)) return pos;
    }
    return std::string_view::npos;
}

// Where the text goes on after the hidden element that opens at `pos` (past its closing tag, or
// the end when it is never closed), or absent when none opens there.
std::optional<std::size_t> after_hidden(std::string_view text, std::size_t pos) {
    // Every opening goes on with an "s" or an "n".
    if (pos + 1 >= text.size() || (viewer::ascii_lower(text[pos + 1]) != 's' && viewer::ascii_lower(text[pos + 1]) != 'n')) return std::nullopt;
    const std::string_view rest = text.substr(pos);
    for (const auto& [opening, closing] : hidden_elements) {
        if (!starts_with_ignoring_case(rest, opening)) continue;
        const std::size_t end = find_ignoring_case(rest, closing);
        return end == std::string_view::npos ? text.size() : pos + end + closing.size();
    }
    return std::nullopt;
}

constexpr std::size_t longest_tag_looked_at = 6;
constexpr std::size_t longest_entity = 6;

// What the walk does: strip_tags only strips tags, decode_entities only decodes entities, and
// html_to_text does all of it.
struct Steps {
    bool hidden_elements;
    bool tags;
    bool line_breaks;
    bool entities;
};

// One to four bytes the walk stops at, and the search for the first of them in a text.
class ByteSet {
public:
    explicit ByteSet(std::string_view bytes) {
        for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = bytes[std::min(i, bytes.size() - 1)];
    }
    bool has(char c) const { return std::ranges::find(bytes_, c) != bytes_.end(); }
    // The position of the first byte of the set at or after `from`, or the size of the text.
    std::size_t find(std::string_view text, std::size_t from) const {
#if defined(__SSE2__)
        for (; from + 16 <= text.size(); from += 16) {
            if (const unsigned mask = match(text.data() + from)) return from + std::countr_zero(mask);
        }
#endif
        while (from < text.size() && !has(text[from])) ++from;
        return from;
    }
#if defined(__SSE2__)
    // The bits of the 16 bytes at `p` that are in the set.
    unsigned match(const char* p) const {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hits = _mm_cmpeq_epi8(v, _mm_set1_epi8(bytes_[0]));
        for (std::size_t i = 1; i < bytes_.size(); ++i) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, _mm_set1_epi8(bytes_[i])));
        return static_cast<unsigned>(_mm_movemask_epi8(hits));
    }
#endif

private:
    std::array<char, 4> bytes_{};
};

class Walk {
public:
    Walk(std::string& text, Steps steps)
        : text_(text),
          steps_(steps),
          outside_(steps.tags ? (steps.entities ? "<>&;" : "<>") : "&;"),
          inside_tag_("<>") {}
    ~Walk() { text_.resize(write_); }

    void run() {
        while (read_ < text_.size()) {
            if (inside_) {
                // Everything in a tag is dropped; only its end, or a "<", changes anything.
                read_ = inside_tag_.find(text_, read_);
                if (read_ == text_.size()) break;
            } else {
                keep_to_mark();
                if (read_ == text_.size()) break;
            }
            switch (text_[read_]) {
            case '<': opening(); break;
            case '>':
                inside_ = false;
                ++read_;
                break;
            case '&':
                entity_start_ = write_;
                put(text_[read_++]);
                break;
            default:  // ';'
                put(text_[read_++]);
                decode_entity();
                break;
            }
        }
    }

private:
    // Copies the text up to the next byte of `outside_` to the output.
    void keep_to_mark() {
#if defined(__SSE2__)
        // While what has been dropped leaves room for a whole block, a block is stored at once
        // and the output moved on by the bytes that are kept of it.
        while (read_ + 16 <= text_.size() && (read_ == write_ || read_ - write_ >= 16)) {
            const unsigned mask = outside_.match(text_.data() + read_);
            const std::size_t keep = mask == 0 ? 16 : std::countr_zero(mask);
            if (read_ != write_) std::memcpy(text_.data() + write_, text_.data() + read_, 16);
            read_ += keep;
            write_ += keep;
            if (mask != 0) return;
        }
#endif
        const std::size_t mark = outside_.find(text_, read_);
        if (read_ != write_) std::memmove(text_.data() + write_, text_.data() + read_, mark - read_);
        write_ += mark - read_;
        read_ = mark;
    }

    void put(char c) { text_[write_++] = c; }

    // At a "<": a hidden element is skipped; else the tag is looked at as the text without the
    // hidden elements has it.
    void opening() {
        if (steps_.hidden_elements) {
            if (const std::optional<std::size_t> after = after_hidden(text_, read_)) {
                read_ = *after;
                return;
            }
        }
        if (steps_.line_breaks && may_break_line()) {
            const Peek peek = peek_without_hidden();
            const std::string_view seen(peek.bytes.data(), peek.count);
            const auto tag = std::ranges::find_if(line_ending_tags, [&](std::string_view t) { return begins_with(seen, t); });
            if (tag != line_ending_tags.end()) {
                read_ = peek.after[tag->size() - 1];
                if (!inside_) put('\n');
                return;
            }
            if (begins_with(seen, line_break)) {
                // The "<" opens a tag and is dropped, which makes room for the line feed.
                ++read_;
                if (!inside_) put('\n');
                inside_ = true;
                return;
            }
        }
        inside_ = true;
        ++read_;
    }

    // Whether the "<" at read_ can start a line-ending tag or "<br": they go on with "/" or "b",
    // and only a hidden element starting right after the "<" can put another byte there.
    bool may_break_line() const {
        if (read_ + 1 >= text_.size()) return false;
        const char next = text_[read_ + 1];
        return next == '/' || next == 'b' || next == '<';
    }

    // The first bytes from the "<" at read_ on, as the text without its hidden elements has them,
    // each with the position in the text after it.
    struct Peek {
        std::array<char, longest_tag_looked_at> bytes{};
        std::array<std::size_t, longest_tag_looked_at> after{};
        std::size_t count = 0;
    };
    Peek peek_without_hidden() const {
        Peek peek;
        std::size_t pos = read_;
        while (peek.count < longest_tag_looked_at && pos < text_.size()) {
            // The "<" at read_ opens no hidden element: opening() has looked.
            if (pos != read_ && text_[pos] == '<' && steps_.hidden_elements) {
                if (const std::optional<std::size_t> after = after_hidden(text_, pos)) {
                    pos = *after;
                    continue;
                }
            }
            peek.bytes[peek.count] = text_[pos++];
            peek.after[peek.count++] = pos;
        }
        return peek;
    }

    // After a ";" is written: the bytes written since the last "&" replaced by the entity's
    // meaning when they spell one.
    void decode_entity() {
        if (!steps_.entities || entity_start_ == none) return;
        const std::size_t start = std::exchange(entity_start_, none);
        if (write_ - start > longest_entity) return;
        const std::string_view written(text_.data() + start, write_ - start);
        const auto entity = std::ranges::find_if(
            entities, [&](const Entity& e) { return e.written.size() == written.size() && begins_with(written, e.written); });
        if (entity == entities.end()) return;
        write_ = start;
        for (const char c : entity->meaning) put(c);
    }

    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    std::string& text_;
    Steps steps_;
    ByteSet outside_;     // what stops the copying outside a tag
    ByteSet inside_tag_;  // what stops the dropping inside one
    std::size_t read_ = 0;
    std::size_t write_ = 0;
    bool inside_ = false;
    std::size_t entity_start_ = none;  // in the output
};

std::string walk(std::string text, Steps steps) {
    Walk(text, steps).run();
    return text;
}

}  // namespace

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t found = text.find(from); found != std::string_view::npos; found = text.find(from, pos)) {
        out.append(text.substr(pos, found - pos));
        out.append(to);
        pos = found + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string strip_tags(std::string_view text) { return walk(std::string(text), {false, true, false, false}); }

std::string decode_entities(std::string_view text) { return walk(std::string(text), {false, false, false, true}); }

std::string html_to_text(std::string html) { return walk(std::move(html), {true, true, true, true}); }

}  // namespace ai::knowledge
