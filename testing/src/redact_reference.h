// The redaction rules run by the regular-expression engine (ICU), for the tests and the fuzz
// target that check the rules' own scanners against it. Each rule's pattern is used as written,
// with two changes that make the engine match what the pattern means:
// - \b becomes lookarounds on \w: a boundary between a word character and a non-word character
//   or an end of the text (the engine's own \b skips format characters and combining marks);
// - under (?i), each ASCII letter outside a set becomes a one-letter set, which the engine folds
//   with simple case folding (a literal it folds fully: "paßcode" would match "passcode").
// The engine backtracks, so this is only for short texts. Header only, for the fuzz target.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "ai/redact.h"

namespace testing_support {

inline std::string with_simple_case_folding(std::string_view pattern) {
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
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

// Every \b of the pattern as "(?:(?<=\w)(?!\w)|(?<!\w)(?=\w))".
inline std::string with_word_boundaries(std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == 'b') out += "(?:(?<=\\w)(?!\\w)|(?<!\\w)(?=\\w))";
            else out += pattern.substr(i, 2);
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// "${1}" is written "$1" in the engine's replacement syntax.
inline std::string engine_replacement(std::string_view replacement) {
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

struct EngineRule {
    std::unique_ptr<icu::RegexPattern> pattern;
    icu::UnicodeString replacement;
};

inline const std::vector<EngineRule>& engine_rules() {
    static const std::vector<EngineRule> compiled = [] {
        std::vector<EngineRule> list;
        for (const ai::redact::RedactRule& rule : ai::redact::rules()) {
            const std::string pattern = with_word_boundaries(with_simple_case_folding(rule.pattern));
            UErrorCode status = U_ZERO_ERROR;
            UParseError where{};
            std::unique_ptr<icu::RegexPattern> regex(
                icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
            if (U_FAILURE(status) || !regex) std::abort();
            list.push_back({std::move(regex), icu::UnicodeString::fromUTF8(engine_replacement(rule.replacement))});
        }
        return list;
    }();
    return compiled;
}

// ai::redact::redact as the engine does it: each rule's replace-all over the result of the one
// before, the text unchanged when nothing matched.
inline std::string engine_redact(std::string_view text) {
    icu::UnicodeString current = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    bool changed = false;
    for (const EngineRule& rule : engine_rules()) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(rule.pattern->matcher(current, status));
        if (U_FAILURE(status)) std::abort();
        if (!matcher->find(0, status)) continue;
        icu::UnicodeString replaced = matcher->replaceAll(rule.replacement, status);
        if (U_FAILURE(status)) std::abort();
        matcher.reset();
        current = std::move(replaced);
        changed = true;
    }
    if (!changed) return std::string(text);
    std::string out;
    current.toUTF8String(out);
    return out;
}

}  // namespace testing_support
