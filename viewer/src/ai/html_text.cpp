#include "ai/html_text.h"

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace ai::knowledge {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `text` has `lower` (lower-case ASCII) at `pos`, ignoring the case of ASCII letters.
bool starts_with_ignoring_case(std::string_view text, std::size_t pos, std::string_view lower) {
    if (text.size() - pos < lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (ascii_lower(text[pos + i]) != lower[i]) return false;
    }
    return true;
}

std::size_t find_ignoring_case(std::string_view text, std::size_t from, std::string_view lower) {
    for (std::size_t pos = text.find('<', from); pos != std::string_view::npos; pos = text.find('<', pos + 1)) {
        if (starts_with_ignoring_case(text, pos, lower)) return pos;
    }
    return std::string_view::npos;
}

// The elements whose content is never text, with their closing tags; tried in this order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> hidden_elements{{
    {"<script", "</script>"},
    {"<style", "</style>"},
    {"<noscript", "</noscript>"},
}};

// The closing tag of the hidden element that opens at `pos`, if one does.
std::optional<std::string_view> hidden_closing_at(std::string_view html, std::size_t pos) {
    for (const auto& [opening, closing] : hidden_elements) {
        if (starts_with_ignoring_case(html, pos, opening)) return closing;
    }
    return std::nullopt;
}

// The HTML without its hidden elements.
std::string drop_hidden_elements(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    std::size_t pos = 0;
    while (pos < html.size()) {
        // Every opening starts with "<", so the text up to the next one is copied whole.
        const std::size_t tag = html.find('<', pos);
        if (tag == std::string_view::npos) {
            out.append(html.substr(pos));
            break;
        }
        out.append(html.substr(pos, tag - pos));
        const std::optional<std::string_view> closing = hidden_closing_at(html, tag);
        if (!closing) {
            out += '<';
            pos = tag + 1;
            continue;
        }
        const std::size_t end = find_ignoring_case(html, tag, *closing);
        if (end == std::string_view::npos) break;  // never closed: the rest of the page is dropped
        pos = end + closing->size();
    }
    return out;
}

// Closing tags that end a line of text; matched in lower case only, in this order.
constexpr std::array<std::string_view, 7> line_ending_tags{"</p>", "</div>", "</li>", "</h1>", "</h2>", "</h3>", "</tr>"};

struct Entity {
    std::string_view written;
    std::string_view meaning;
};
// In this order: "&amp;" last, so an escaped entity stays an entity.
constexpr std::array<Entity, 7> entities{{
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
    {"&apos;", "'"},
    {"&nbsp;", " "},
    {"&amp;", "&"},
}};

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
    std::string out;
    out.reserve(text.size());
    bool inside = false;
    // "<" and ">" are single bytes that never occur inside a longer UTF-8 sequence, so bytes
    // can be walked in place of characters.
    for (const char c : text) {
        if (c == '<') {
            inside = true;
        } else if (c == '>') {
            inside = false;
        } else if (!inside) {
            out += c;
        }
    }
    return out;
}

std::string decode_entities(std::string_view text) {
    std::string out(text);
    for (const Entity& entity : entities) {
        if (out.find(entity.written) != std::string::npos) out = replace_all(out, entity.written, entity.meaning);
    }
    return out;
}

std::string html_to_text(std::string_view html) {
    std::string text = replace_all(drop_hidden_elements(html), "<br", "\n<br");
    for (const std::string_view tag : line_ending_tags) {
        if (text.find(tag) != std::string::npos) text = replace_all(text, tag, "\n");
    }
    return decode_entities(strip_tags(text));
}

}  // namespace ai::knowledge
