#include "gui/bidi.h"

#include <algorithm>
#include <optional>

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/ushape.h>
#include <unicode/utf16.h>

#include "unicode.h"

namespace gui::bidi {

namespace {

bool is_right_to_left(char32_t c) {
    switch (u_charDirection(static_cast<UChar32>(c))) {
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC:
    case U_RIGHT_TO_LEFT_EMBEDDING:
    case U_RIGHT_TO_LEFT_OVERRIDE:
    case U_RIGHT_TO_LEFT_ISOLATE: return true;
    default: return false;
    }
}

// Bytes that lead a sequence which may hold a right-to-left character: U+0580 to U+07FF (0xD6 to
// 0xDF), U+0800 to U+0FFF (0xE0), the marks and controls of U+2000 to U+2FFF (0xE2), the
// presentation forms of U+F000 to U+FFFF (0xEF) and the right-to-left blocks above U+FFFF (0xF0).
// Every other byte (ASCII, Latin, Greek, Cyrillic, Chinese, Japanese, Korean, continuation
// bytes) is passed over without decoding.
bool may_lead_right_to_left(unsigned char byte) {
    return (byte >= 0xD6 && byte <= 0xE0) || byte == 0xE2 || byte == 0xEF || byte == 0xF0;
}

// Arabic letters are shaped; other text is left as it is.
bool has_arabic(std::u16string_view units) {
    return std::any_of(units.begin(), units.end(), [](char16_t u) {
        return (u >= 0x0600 && u <= 0x08FF) || (u >= 0xFB50 && u <= 0xFDFF) || (u >= 0xFE70 && u <= 0xFEFF);
    });
}

std::u16string to_units(std::string_view text) {
    std::u16string units;
    units.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = unicode::decode_at(text, pos).value_or(0xFFFD);
        if (c > 0xFFFF) {
            units.push_back(static_cast<char16_t>(U16_LEAD(c)));
            units.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
    }
    return units;
}

// Appends the UTF-8 form of `units`.
void append_units(std::string& out, std::u16string_view units) {
    std::size_t i = 0;
    while (i < units.size()) {
        UChar32 c = 0;
        U16_NEXT(units.data(), i, units.size(), c);
        unicode::append(out, U_IS_SURROGATE(c) ? 0xFFFD : static_cast<char32_t>(c));
    }
}

// Arabic letters in the forms they take beside their neighbours (initial, medial, final, isolated,
// and lam with alef as one ligature), in stored order.
std::u16string shaped(std::u16string units) {
    if (!has_arabic(units)) return units;
    constexpr std::uint32_t options = U_SHAPE_LETTERS_SHAPE | U_SHAPE_TEXT_DIRECTION_LOGICAL | U_SHAPE_LENGTH_GROW_SHRINK;
    std::u16string out(units.size(), u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_shapeArabic(units.data(), static_cast<int32_t>(units.size()), out.data(),
                                   static_cast<int32_t>(out.size()), options, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        length = u_shapeArabic(units.data(), static_cast<int32_t>(units.size()), out.data(), length, options, &status);
    }
    if (U_FAILURE(status)) return units;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

bool has_right_to_left(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!may_lead_right_to_left(static_cast<unsigned char>(text[pos]))) {
            ++pos;
            continue;
        }
        const std::optional<char32_t> c = unicode::decode_at(text, pos);
        if (c && is_right_to_left(*c)) return true;
    }
    return false;
}

Paragraphs::Paragraphs(std::string_view text) : units_(shaped(to_units(text))) {
    // The shaped text in UTF-8, with the unit each byte's character starts at.
    logical_.reserve(units_.size() * 2);
    unit_at_.reserve(units_.size() * 2 + 1);
    std::size_t i = 0;
    while (i < units_.size()) {
        const std::size_t start = i;
        UChar32 c = 0;
        U16_NEXT(units_.data(), i, units_.size(), c);
        const std::size_t bytes = logical_.size();
        unicode::append(logical_, U_IS_SURROGATE(c) ? 0xFFFD : static_cast<char32_t>(c));
        unit_at_.insert(unit_at_.end(), logical_.size() - bytes, static_cast<std::int32_t>(start));
    }
    unit_at_.push_back(static_cast<std::int32_t>(units_.size()));
    if (units_.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    paragraphs_ = ubidi_openSized(static_cast<int32_t>(units_.size()), 0, &status);
    // Each paragraph's level from its first strong character (left to right when it has none).
    if (U_SUCCESS(status)) {
        ubidi_setPara(paragraphs_, units_.data(), static_cast<int32_t>(units_.size()), UBIDI_DEFAULT_LTR, nullptr, &status);
    }
    if (U_FAILURE(status)) {
        if (paragraphs_) ubidi_close(paragraphs_);
        paragraphs_ = nullptr;
    }
}

Paragraphs::~Paragraphs() {
    if (line_) ubidi_close(line_);
    if (paragraphs_) ubidi_close(paragraphs_);
}

std::string Paragraphs::visual(std::size_t begin, std::size_t end) const {
    begin = std::min(begin, logical_.size());
    end = std::clamp(end, begin, logical_.size());
    if (!paragraphs_) return logical_.substr(begin, end - begin);
    std::string out;
    out.reserve(end - begin);
    UErrorCode status = U_ZERO_ERROR;
    if (!line_) line_ = ubidi_openSized(static_cast<int32_t>(units_.size()), 0, &status);
    std::int32_t start = unit_at_[begin];
    const std::int32_t limit = unit_at_[end];
    std::u16string reordered;
    while (start < limit && U_SUCCESS(status)) {
        // A line lies within one paragraph.
        std::int32_t paragraph_end = limit;
        ubidi_getParagraph(paragraphs_, start, nullptr, &paragraph_end, nullptr, &status);
        const std::int32_t stop = std::min(limit, paragraph_end);
        ubidi_setLine(paragraphs_, start, stop, line_, &status);
        reordered.assign(static_cast<std::size_t>(stop - start), u'\0');
        const std::int32_t length =
            ubidi_writeReordered(line_, reordered.data(), static_cast<int32_t>(reordered.size()),
                                 UBIDI_DO_MIRRORING | UBIDI_REMOVE_BIDI_CONTROLS, &status);
        if (U_FAILURE(status)) break;
        append_units(out, std::u16string_view(reordered).substr(0, static_cast<std::size_t>(length)));
        start = stop;
    }
    // Where ICU refused, the rest keeps its stored order.
    if (U_FAILURE(status)) {
        out.clear();
        out = logical_.substr(begin, end - begin);
    }
    return out;
}

bool Paragraphs::right_to_left_at(std::size_t at) const {
    if (!paragraphs_) return false;
    const std::int32_t unit = std::min<std::int32_t>(unit_at_[std::min(at, logical_.size())],
                                                     static_cast<std::int32_t>(units_.size()) - 1);
    UBiDiLevel level = 0;
    UErrorCode status = U_ZERO_ERROR;
    ubidi_getParagraph(paragraphs_, unit, nullptr, nullptr, &level, &status);
    return U_SUCCESS(status) && (level & 1) != 0;
}

std::string visual_text(std::string_view text) {
    if (!has_right_to_left(text)) return std::string(text);
    const Paragraphs paragraphs(text);
    const std::string& logical = paragraphs.logical();
    std::string out;
    out.reserve(logical.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t feed = logical.find('\n', start);
        const std::size_t stop = feed == std::string::npos ? logical.size() : feed;
        out += paragraphs.visual(start, stop);
        if (feed == std::string::npos) break;
        out += '\n';
        start = feed + 1;
    }
    return out;
}

}  // namespace gui::bidi
