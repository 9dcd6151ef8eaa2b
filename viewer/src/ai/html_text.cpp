#include "ai/html_text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "viewer.h"

namespace ai::knowledge {

namespace {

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

// True when `text` begins with `lower` (lower-case ASCII), ignoring the case of ASCII letters.
bool starts_with_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() < lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (viewer::ascii_lower(text[i]) != lower[i]) return false;
    }
    return true;
}

std::size_t find_ignoring_case(std::string_view text, std::string_view lower) {
    for (std::size_t pos = text.find('<'); pos != std::string_view::npos; pos = text.find('<', pos + 1)) {
        if (starts_with_ignoring_case(text.substr(pos), lower)) return pos;
    }
    return std::string_view::npos;
}

// The elements whose content is never text, with their closing tags; tried in this order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> hidden_elements{{
    {"<script", "</script>"},
    {"<style", "</style>"},
    {"<noscript", "</noscript>"},
}};

// The closing tag of the hidden element that opens where `text` begins, if one does.
std::optional<std::string_view> hidden_closing(std::string_view text) {
    for (const auto& [opening, closing] : hidden_elements) {
        if (starts_with_ignoring_case(text, opening)) return closing;
    }
    return std::nullopt;
}

// Removes the hidden elements; an unclosed one removes the rest of the page.
void drop_hidden_elements(std::string& html) {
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

// Closing tags that end a line of text; matched in lower case only.
constexpr std::array<std::string_view, 7> line_ending_tags{"</p>", "</div>", "</li>", "</h1>", "</h2>", "</h3>", "</tr>"};

// Removes everything from each "<" to the next ">". With `line_breaks`, a line feed is first put
// before every "<br" and in place of every line-ending closing tag. Those replacements, made one
// after the other over the whole text and then stripped, give the same as this one pass: every
// pattern starts with "<", no two match at one place, and no replacement makes a new match.
void strip_tags_in_place(std::string& text, bool line_breaks) {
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

struct Entity {
    std::string_view written;
    std::string_view meaning;
};
constexpr std::array<Entity, 7> entities{{
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
    {"&apos;", "'"},
    {"&nbsp;", " "},
    {"&amp;", "&"},
}};

// The seven replacements are made one after the other over the whole text, "&amp;" last. One
// pass gives the same: every entity starts with "&", no two can match at one place, and what a
// replacement puts in holds no "&" and can't complete an entity with its neighbours. Only
// "&amp;" puts in an "&", and no replacement comes after it.
void decode_entities_in_place(std::string& text) {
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

std::string strip_tags(std::string_view text) {
    std::string out(text);
    strip_tags_in_place(out, false);
    return out;
}

std::string decode_entities(std::string_view text) {
    std::string out(text);
    decode_entities_in_place(out);
    return out;
}

std::string html_to_text(std::string html) {
    drop_hidden_elements(html);
    strip_tags_in_place(html, true);
    decode_entities_in_place(html);
    return html;
}

}  // namespace ai::knowledge
