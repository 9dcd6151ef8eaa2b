// Right-to-left text in the order it is drawn. A text's paragraphs take their direction from their
// first strong character, Arabic letters are replaced by their joined presentation forms
// (u_shapeArabic), and each line is put into visual order by the Unicode bidirectional algorithm
// (ICU's ubidi, one ubidi_setLine per line). Only drawing uses these forms: what is stored, sent,
// logged or copied keeps the text as it came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct UBiDi;

namespace gui::bidi {

// True when `text` holds a right-to-left character: a letter of a right-to-left script (Hebrew,
// Arabic, Syriac, Thaana and the others) or a right-to-left mark, embedding, override or isolate.
// A text without one is drawn as it is stored.
bool has_right_to_left(std::string_view text);

// A text analysed once for drawing: its Arabic shaped, its paragraphs and their levels resolved.
// Lines are broken on `logical()` (still in stored order) and reordered one by one.
class Paragraphs {
public:
    explicit Paragraphs(std::string_view text);
    ~Paragraphs();
    Paragraphs(const Paragraphs&) = delete;
    Paragraphs& operator=(const Paragraphs&) = delete;

    // The text with its Arabic letters joined, in stored order (UTF-8; each byte that isn't part
    // of a well-formed sequence became U+FFFD).
    const std::string& logical() const { return logical_; }
    // The bytes [begin, end) of logical(), both at character starts, as one line in visual order:
    // the characters from left to right, brackets of right-to-left runs mirrored, the invisible
    // direction controls left out. A range that crosses a paragraph separator is reordered a
    // paragraph at a time.
    std::string visual(std::size_t begin, std::size_t end) const;
    // True when the paragraph that holds byte `at` of logical() runs right to left.
    bool right_to_left_at(std::size_t at) const;

private:
    std::string logical_;
    std::u16string units_;               // logical_ in UTF-16, as ICU reads it
    std::vector<std::int32_t> unit_at_;  // for each byte of logical_ (and its end), its unit's index
    UBiDi* paragraphs_ = nullptr;
    mutable UBiDi* line_ = nullptr;
};

// The whole text in visual order as one line per line feed, each reordered on its own (a label's
// form); the text itself when it holds no right-to-left character.
std::string visual_text(std::string_view text);

}  // namespace gui::bidi
