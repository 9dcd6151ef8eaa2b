// The three redaction rules as small scanners, one per rule, each finding exactly the matches of
// its pattern under leftmost-first, greedy matching with backtracking. A regular-expression engine
// backtracks over a whole run of letters or digits for each start in it (quadratic in the run);
// the scanners look at each character a bounded number of times.
#include "ai/redact.h"

#include <array>

#include <unicode/uchar.h>

#include "unicode.h"

namespace ai::redact {

namespace {

// ---- character classes ------------------------------------------------------------------------

// \d: a Unicode decimal digit (general category Nd).
bool is_digit(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

// \w: a Unicode word character, as the engine's \w has it: alphabetic, a mark, a decimal digit,
// connector punctuation, or one of the two joiners U+200C and U+200D. Format characters (U+200B,
// U+FEFF, U+00AD, U+2060, ...) are not; nothing is skipped.
bool is_word(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (c == 0x200C || c == 0x200D) return true;
    const auto code = static_cast<UChar32>(c);
    return u_hasBinaryProperty(code, UCHAR_ALPHABETIC) ||
           (U_GET_GC_MASK(code) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

// [ \t]
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// [A-Za-z]
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The scalar value at `pos`, moving `pos` past it (the text is well-formed).
char32_t next(std::string_view text, std::size_t& pos) {
    const auto first = static_cast<unsigned char>(text[pos]);
    if (first < 0x80) {
        ++pos;
        return first;
    }
    return unicode::decode_at(text, pos).value_or(0xFFFD);
}

// The simple case folding of `c`.
char32_t fold(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

// The scalar value that ends at `pos` (> 0).
char32_t before(std::string_view text, std::size_t pos) {
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return next(text, start);
}

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    return pos;
}

// ---- rule 1: a secret after a keyword ---------------------------------------------------------
// (?i)((?:password|passwd|pwd|passcode|pin|סיסמה|סיסמא)[ \t]*(?::|=|[ \t]is[ \t]|[ \t]היא[ \t])[ \t]*)[^\s,;]+

// The keywords as their simple case foldings, in the pattern's order.
constexpr std::array<std::u32string_view, 7> keywords = {
    U"password", U"passwd", U"pwd", U"passcode", U"pin", U"\u05E1\u05D9\u05E1\u05DE\u05D4", U"\u05E1\u05D9\u05E1\u05DE\u05D0"};
constexpr std::u32string_view word_is = U"is";
constexpr std::u32string_view hebrew_is = U"\u05D4\u05D9\u05D0";

// The end of `word` matched at `pos` under simple case folding, or absent.
std::optional<std::size_t> folded(std::string_view text, std::size_t pos, std::u32string_view word) {
    for (char32_t wanted : word) {
        if (pos >= text.size()) return std::nullopt;
        if (fold(next(text, pos)) != wanted) return std::nullopt;
    }
    return pos;
}

// [ \t]word[ \t] at `pos`: its end, or absent.
std::optional<std::size_t> blank_word_blank(std::string_view text, std::size_t pos, std::u32string_view word) {
    if (pos >= text.size() || !is_blank(text[pos])) return std::nullopt;
    const std::optional<std::size_t> end = folded(text, pos + 1, word);
    if (!end || *end >= text.size() || !is_blank(text[*end])) return std::nullopt;
    return *end + 1;
}

// The separator's alternatives at `pos`, in the pattern's order; absent when none matches.
std::optional<std::size_t> separator(std::string_view text, std::size_t pos, int alternative) {
    switch (alternative) {
    case 0: return pos < text.size() && text[pos] == ':' ? std::optional(pos + 1) : std::nullopt;
    case 1: return pos < text.size() && text[pos] == '=' ? std::optional(pos + 1) : std::nullopt;
    case 2: return blank_word_blank(text, pos, word_is);
    default: return blank_word_blank(text, pos, hebrew_is);
    }
}

// [^\s,;]+ from `pos`: its end (== pos when there is none).
std::size_t value_end(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        std::size_t after = pos;
        const char32_t c = next(text, after);
        if (c == ',' || c == ';' || unicode::is_white_space(c)) break;
        pos = after;
    }
    return pos;
}

// The whole rule with the keyword ending at `keyword_end`.
std::optional<RuleMatch> secret_after(std::string_view text, std::size_t start, std::size_t keyword_end) {
    // [ \t]* gives back one blank after another; at each length the separators are tried in
    // order, and the value must follow the blanks after the separator (giving those back leaves
    // a blank, which no value starts with).
    const std::size_t blanks_end = skip_blanks(text, keyword_end);
    for (std::size_t at = blanks_end + 1; at-- > keyword_end;) {
        for (int alternative = 0; alternative < 4; ++alternative) {
            const std::optional<std::size_t> separator_end = separator(text, at, alternative);
            if (!separator_end) continue;
            const std::size_t group_end = skip_blanks(text, *separator_end);
            const std::size_t end = value_end(text, group_end);
            if (end > group_end) return RuleMatch{start, end, group_end};
        }
    }
    return std::nullopt;
}

std::optional<RuleMatch> find_secret(std::string_view text, std::size_t from) {
    for (std::size_t pos = from; pos < text.size(); ++pos) {
        // Every keyword starts with p (nothing else folds to it) or with U+05E1 (0xD7 0xA1).
        const char c = text[pos];
        if (c != 'p' && c != 'P' && c != '\xD7') continue;
        for (std::u32string_view keyword : keywords) {
            const std::optional<std::size_t> keyword_end = folded(text, pos, keyword);
            if (!keyword_end) continue;
            if (std::optional<RuleMatch> found = secret_after(text, pos, *keyword_end)) return found;
        }
    }
    return std::nullopt;
}

// ---- rule 2: an e-mail address ----------------------------------------------------------------
// [A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}
// Only ASCII takes part, so the scanner works on bytes.

bool is_local(char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_domain(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '-'; }

std::optional<RuleMatch> find_address(std::string_view text, std::size_t from) {
    // The part before the at sign can't hold one, so every start of a match lies in the run of
    // local characters that ends at an at sign, and the leftmost start is that run's start. The
    // domain is the longest run of domain characters after it, given back up to the last dot (not
    // its first character) that is followed by two letters; the letters after that dot end it.
    for (std::size_t at = text.find('@', from); at != std::string_view::npos; at = text.find('@', at + 1)) {
        std::size_t start = at;
        while (start > from && is_local(text[start - 1])) --start;
        if (start == at) continue;
        const std::size_t domain = at + 1;
        std::size_t run_end = domain;
        while (run_end < text.size() && is_domain(text[run_end])) ++run_end;
        std::optional<std::size_t> dot;
        for (std::size_t i = domain + 1; i + 2 < run_end; ++i) {
            if (text[i] == '.' && is_ascii_letter(text[i + 1]) && is_ascii_letter(text[i + 2])) dot = i;
        }
        if (!dot) continue;
        std::size_t end = *dot + 1;
        while (end < text.size() && is_ascii_letter(text[end])) ++end;
        return RuleMatch{start, end, end};
    }
    return std::nullopt;
}

// ---- rule 3: a long number --------------------------------------------------------------------
// \b(?:\d[ -]?){12,18}\d\b, where \b is a boundary between a word character and a non-word
// character or an end of the text: before a digit, no word character; after one, none either.

constexpr std::size_t min_repeats = 12;
constexpr std::size_t max_repeats = 18;

// The number starting with the digit at `start`, preceded by no word character.
std::optional<RuleMatch> number_at(std::string_view text, std::size_t start) {
    // The digits that follow one another with at most one blank or hyphen between them; a
    // separator not followed by a digit ends the run, as the group can't use it.
    std::array<std::size_t, max_repeats + 1> digit_end{};
    std::size_t digits = 0;
    std::size_t pos = start;
    for (;;) {
        (void)next(text, pos);
        digit_end[digits++] = pos;
        if (digits == digit_end.size()) break;
        std::size_t after = pos < text.size() && (text[pos] == ' ' || text[pos] == '-') ? pos + 1 : pos;
        if (after >= text.size()) break;
        std::size_t probe = after;
        if (!is_digit(next(text, probe))) break;
        pos = after;
    }
    // The group repeats as often as it can, then gives back one repetition after another: the
    // digit after the last repetition ends the number, and no word character may follow it.
    for (std::size_t repeats = std::min(digits - 1, max_repeats); repeats >= min_repeats && repeats < digits; --repeats) {
        const std::size_t end = digit_end[repeats];
        std::size_t probe = end;
        if (end == text.size() || !is_word(next(text, probe))) return RuleMatch{start, end, end};
    }
    return std::nullopt;
}

std::optional<RuleMatch> find_number(std::string_view text, std::size_t from) {
    bool word_before = from > 0 && is_word(before(text, from));
    for (std::size_t pos = from; pos < text.size();) {
        std::size_t after = pos;
        const char32_t c = next(text, after);
        const bool word = is_word(c);
        if (!word_before && word && is_digit(c)) {
            if (std::optional<RuleMatch> found = number_at(text, pos)) return found;
        }
        word_before = word;
        pos = after;
    }
    return std::nullopt;
}

// ---- replacing --------------------------------------------------------------------------------

void append_replacement(std::string& out, std::string_view replacement, std::string_view group) {
    constexpr std::string_view group_ref = "${1}";
    for (std::size_t pos = 0; pos < replacement.size();) {
        if (replacement.substr(pos).starts_with(group_ref)) {
            out += group;
            pos += group_ref.size();
        } else {
            out += replacement[pos++];
        }
    }
}

// The text with every non-overlapping match of the rule replaced, left to right; absent when
// there is none.
std::optional<std::string> replace_all(const RedactRule& rule, std::string_view text) {
    std::optional<std::string> out;
    std::size_t copied = 0;
    for (std::size_t from = 0; from <= text.size();) {
        const std::optional<RuleMatch> found = rule.find(text, from);
        if (!found) break;
        if (!out) out.emplace().reserve(text.size());
        out->append(text.substr(copied, found->start - copied));
        append_replacement(*out, rule.replacement, text.substr(found->start, found->group_end - found->start));
        copied = from = found->end;
    }
    if (out) out->append(text.substr(copied));
    return out;
}

}  // namespace

const std::vector<RedactRule>& rules() {
    static const std::vector<RedactRule> list = {
        {"(?i)((?:password|passwd|pwd|passcode|pin|\xd7\xa1\xd7\x99\xd7\xa1\xd7\x9e\xd7\x94|\xd7\xa1\xd7\x99\xd7\xa1\xd7\x9e\xd7\x90)"
         "[ \\t]*(?::|=|[ \\t]is[ \\t]|[ \\t]\xd7\x94\xd7\x99\xd7\x90[ \\t])[ \\t]*)[^\\s,;]+",
         "${1}[hidden]", &find_secret},
        {"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}", "[e-mail]", &find_address},
        {"\\b(?:\\d[ -]?){12,18}\\d\\b", "[number]", &find_number},
    };
    return list;
}

std::string redact(std::string_view text) {
    // The scanners read well-formed text; ill-formed bytes count as U+FFFD, as when the text is
    // decoded for any other use.
    std::optional<std::string> valid;
    if (!unicode::is_valid(text)) valid = unicode::lossy(text);
    std::optional<std::string> current;
    for (const RedactRule& rule : rules()) {
        const std::string_view input = current ? std::string_view(*current) : valid ? std::string_view(*valid) : text;
        if (std::optional<std::string> replaced = replace_all(rule, input)) current = std::move(replaced);
    }
    return current ? std::move(*current) : std::string(text);
}

}  // namespace ai::redact
