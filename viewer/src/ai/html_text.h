// Plain text from HTML and Word XML for the knowledge base: no parser, just the few rules that
// turn markup into lines the passage cutting can use.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace ai::knowledge {

// The elements whose content is never text, with their closing tags; tried in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> hidden_elements{{
    {"<script", "</script>"},
    {"<style", "</style>"},
    {"<noscript", "</noscript>"},
}};

// Closing tags that end a line of text; matched in lower case only. "<br" puts a line feed
// before the tag it opens.
inline constexpr std::array<std::string_view, 7> line_ending_tags{"</p>", "</div>", "</li>", "</h1>", "</h2>", "</h3>", "</tr>"};
inline constexpr std::string_view line_break = "<br";

// The entities decoded, in the order of their replacement.
struct Entity {
    std::string_view written;
    std::string_view meaning;
};
inline constexpr std::array<Entity, 7> entities{{
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
    {"&apos;", "'"},
    {"&nbsp;", " "},
    {"&amp;", "&"},
}};

// Drops script, style and noscript elements (an unclosed one drops the rest of the page), puts a
// line feed before every "<br" and in place of the closing tags of paragraphs, divisions, list
// items, first- to third-level headings and table rows, then strips the tags and decodes the
// common entities. White space is left as it is.
std::string html_to_text(std::string html);

// Removes everything from each "<" to the next ">", both included; a lone ">" goes too, and a
// "<" that is never closed removes the rest of the text.
std::string strip_tags(std::string_view text);

// Replaces &lt; &gt; &quot; &#39; &apos; &nbsp; (by a plain blank) and, last, &amp;, so
// "&amp;lt;" becomes "&lt;". Other entities stay as they are.
std::string decode_entities(std::string_view text);

// Every `from` in `text` replaced by `to`, left to right, without looking at what was put in.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace ai::knowledge
