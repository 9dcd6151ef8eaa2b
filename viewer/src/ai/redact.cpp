#include "ai/redact.h"

#include <array>

#include <fmt/format.h>

#include "crash.h"

namespace ai::redact {

namespace {

struct RuleText {
    std::string_view pattern;
    std::string_view replacement;
};

constexpr std::array<RuleText, 3> rule_texts = {{
    {"(?i)((?:password|passwd|pwd|passcode|pin|\xd7\xa1\xd7\x99\xd7\xa1\xd7\x9e\xd7\x94|\xd7\xa1\xd7\x99\xd7\xa1\xd7\x9e\xd7\x90)"
     "[ \\t]*(?::|=|[ \\t]is[ \\t]|[ \\t]\xd7\x94\xd7\x99\xd7\x90[ \\t])[ \\t]*)[^\\s,;]+",
     "${1}[hidden]"},
    {"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}", "[e-mail]"},
    {"\\b(?:\\d[ -]?){12,18}\\d\\b", "[number]"},
}};

// ICU matches a case-insensitive literal with full case folding ("paßcode" would match
// "passcode"), but a one-letter set with simple case folding. Under "(?i)" every ASCII letter
// outside a set, an escape and a group's flags is therefore written as a set of its own.
std::string with_simple_case_folding(std::string_view pattern) {
    if (!pattern.starts_with("(?i)")) return std::string(pattern);
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            out += pattern.substr(i++, 2);
        } else if (c == '(' && i + 1 < pattern.size() && pattern[i + 1] == '?') {
            const std::size_t end = pattern.find_first_of(":)", i);
            out += pattern.substr(i, end + 1 - i);
            i = end;
        } else if (c == '[') {
            std::size_t end = i + 1;
            while (end < pattern.size() && pattern[end] != ']') end += pattern[end] == '\\' ? 2 : 1;
            out += pattern.substr(i, end + 1 - i);
            i = end;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            out += fmt::format("[{}]", c);
        } else {
            out += c;
        }
    }
    return out;
}

// "${1}" is written "$1" in ICU's replacement syntax.
std::string icu_replacement(std::string_view replacement) {
    std::string out;
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        if (replacement.substr(i).starts_with("${")) {
            const std::size_t end = replacement.find('}', i);
            out += '$';
            out += replacement.substr(i + 2, end - i - 2);
            i = end;
        } else {
            out += replacement[i];
        }
    }
    return out;
}

std::vector<RedactRule> compile_rules() {
    std::vector<RedactRule> compiled;
    for (const RuleText& text : rule_texts) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where{};
        const std::string pattern = with_simple_case_folding(text.pattern);
        std::unique_ptr<icu::RegexPattern> regex(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
        if (U_FAILURE(status) || !regex)
            applog::panic(fmt::format("redaction pattern {} doesn't compile: {}", pattern, u_errorName(status)));
        compiled.push_back({text.pattern, text.replacement, std::move(regex),
                            icu::UnicodeString::fromUTF8(icu_replacement(text.replacement))});
    }
    return compiled;
}

}  // namespace

const std::vector<RedactRule>& rules() {
    static const std::vector<RedactRule> compiled = compile_rules();
    return compiled;
}

std::string redact(std::string_view text) {
    icu::UnicodeString current = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    bool changed = false;
    for (const RedactRule& rule : rules()) {
        UErrorCode status = U_ZERO_ERROR;
        // The matcher refers to `current`, which outlives it.
        std::unique_ptr<icu::RegexMatcher> matcher(rule.compiled->matcher(current, status));
        const bool found = U_SUCCESS(status) && matcher->find(0, status);
        // Only a lack of memory fails here; going on would let the secret through.
        if (U_FAILURE(status)) applog::panic(fmt::format("redaction failed: {}", u_errorName(status)));
        if (!found) continue;
        icu::UnicodeString replaced = matcher->replaceAll(rule.compiled_replacement, status);
        if (U_FAILURE(status)) applog::panic(fmt::format("redaction failed: {}", u_errorName(status)));
        matcher.reset();
        current = std::move(replaced);
        changed = true;
    }
    if (!changed) return std::string(text);
    std::string out;
    current.toUTF8String(out);
    return out;
}

}  // namespace ai::redact
