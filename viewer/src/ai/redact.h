// Redaction of what leaves the program for an AI service: passwords and PINs typed after a
// keyword, e-mail addresses and long card-like numbers are replaced by placeholders.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace ai::redact {

struct RedactRule {
    std::string_view pattern;      // as written, Perl syntax
    std::string_view replacement;  // "${1}" stands for capture group 1
    std::unique_ptr<icu::RegexPattern> compiled;
    icu::UnicodeString compiled_replacement;
};

// The three rules in the order they apply, compiled on first use and then only read, by any
// number of threads.
const std::vector<RedactRule>& rules();

// The text with every rule's matches replaced, rule after rule, each over the result of the one
// before. A text without matches comes back unchanged, byte for byte.
std::string redact(std::string_view text);

}  // namespace ai::redact
