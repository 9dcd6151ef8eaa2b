// Redaction of what leaves the program for an AI service: passwords and PINs typed after a
// keyword, e-mail addresses and long card-like numbers are replaced by placeholders.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ai::redact {

// Where a rule matched in a text: the bytes [start, end), and the end of capture group 1 (which
// starts with the match) for a rule that has one.
struct RuleMatch {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t group_end = 0;
};

// Finds the leftmost match that starts at or after `from` in well-formed UTF-8 text, as the
// rule's pattern matches it (leftmost first, greedy, backtracking), in time linear in what it
// looks at. What comes before `from` is only looked at as context (the boundary before a
// number).
using RuleFinder = std::optional<RuleMatch> (*)(std::string_view text, std::size_t from);

struct RedactRule {
    std::string_view pattern;      // as written, Perl syntax; `find` matches exactly what it matches
    std::string_view replacement;  // "${1}" stands for capture group 1
    RuleFinder find = nullptr;
};

// The three rules in the order they apply; built once and then only read, by any number of
// threads.
const std::vector<RedactRule>& rules();

// The text with every rule's matches replaced, rule after rule, each over the result of the one
// before. A text without matches comes back unchanged, byte for byte; in one with matches, bytes
// that aren't UTF-8 come back as U+FFFD.
std::string redact(std::string_view text);

}  // namespace ai::redact
