// Cutting a text into passages in one walk: the lines are found, cleaned, counted in characters
// and packed into passages as the text is read, each character decoded once. The current passage
// and the line being cleaned after it are kept in one buffer, so that a line that fits is added
// where it was cleaned and a complete passage is copied out once.
#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ai/knowledge_import.h"
#include "unicode.h"

namespace ai::knowledge {

namespace {

bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Appends the line, longer than a passage, as pieces of passage_chars characters.
void cut_long_line(std::string_view line, std::vector<std::string>& passages) {
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t start = pos;
        for (std::size_t taken = 0; taken < passage_chars && pos < line.size(); ++taken) (void)unicode::decode_at(line, pos);
        passages.emplace_back(line.substr(start, pos - start));
    }
}

#if defined(__SSE2__)
// Whether the 16 bytes at `p` clean to themselves: ASCII without line feeds, tabs or other
// white space but single blanks, the first not a blank. The last may be a blank (`trailing_blank`),
// which is then pending like any blank at the end of what has been read.
bool plain_block(const char* p, bool& trailing_blank) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i from_tab = _mm_sub_epi8(v, _mm_set1_epi8(0x09));
    const __m128i tab_to_cr = _mm_cmpeq_epi8(_mm_min_epu8(from_tab, _mm_set1_epi8(0x0D - 0x09)), from_tab);
    const unsigned other = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(v, tab_to_cr)));
    const unsigned blanks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
    trailing_blank = (blanks & 0x8000) != 0;
    return other == 0 && (blanks & 1) == 0 && (blanks & (blanks >> 1)) == 0;
}
#endif

class Cutter {
public:
    Cutter(std::string_view text, std::vector<std::string>& passages)
        : text_(text), passages_(passages), buffer_(std::min<std::size_t>(text.size(), 1u << 16) + 64, '\0') {}

    // Walks the whole text and gives its number of characters.
    std::uint64_t run() {
        begin_line();
        while (pos_ < text_.size()) step();
        end_line();
        if (length_ > 0) passages_.emplace_back(buffer_.data() + start_, length_);
        return chars_read_;
    }

private:
    void step() {
#if defined(__SSE2__)
        bool trailing_blank = false;
        while (pos_ + 16 <= text_.size() && plain_block(text_.data() + pos_, trailing_blank)) {
            const std::size_t kept = trailing_blank ? 15 : 16;
            room(17);
            put_pending_blank();
            std::memcpy(buffer_.data() + write_, text_.data() + pos_, 16);
            write_ += kept;
            line_chars_ += kept;
            pos_ += 16;
            chars_read_ += 16;
            if (trailing_blank) blank_pending_ = true;
        }
        if (pos_ >= text_.size()) return;
#endif
        const auto first = static_cast<unsigned char>(text_[pos_]);
        const std::size_t start = pos_;
        if (first == '\n') {
            ++pos_;
            ++chars_read_;
            end_line();
            begin_line();
            return;
        }
        if (first < 0x80) {
            if (is_ascii_white_space(first)) {
                ++pos_;
                ++chars_read_;
                blank_pending_ = write_ > line_;
                return;
            }
            // A run of ASCII that isn't white space is one character a byte.
            while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) < 0x80 &&
                   !is_ascii_white_space(static_cast<unsigned char>(text_[pos_]))) {
                ++pos_;
            }
            chars_read_ += pos_ - start;
            put(text_.substr(start, pos_ - start), pos_ - start);
            return;
        }
        // A line feed never continues a sequence, so decoding in the whole text reads every
        // character as decoding in its line would. A byte that isn't part of one is a character.
        const std::optional<char32_t> c = unicode::decode_at(text_, pos_);
        ++chars_read_;
        if (c && unicode::is_white_space(*c)) {
            blank_pending_ = write_ > line_;
            return;
        }
        put(text_.substr(start, pos_ - start), 1);
    }

    // Makes room for `bytes` more bytes of the line and a block beyond them.
    void room(std::size_t bytes) {
        if (write_ + bytes + 16 <= buffer_.size()) return;
        // The passage and the line so far move to the front first.
        if (start_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + start_, write_ - start_);
            line_ -= start_;
            write_ -= start_;
            start_ = 0;
        }
        if (write_ + bytes + 16 > buffer_.size()) buffer_.resize(std::max(buffer_.size() * 2, write_ + bytes + 16));
    }

    void put_pending_blank() {
        if (!blank_pending_) return;
        buffer_[write_++] = ' ';
        ++line_chars_;
        blank_pending_ = false;
    }

    void put(std::string_view bytes, std::size_t chars) {
        room(bytes.size() + 1);
        put_pending_blank();
        std::memcpy(buffer_.data() + write_, bytes.data(), bytes.size());
        write_ += bytes.size();
        line_chars_ += chars;
    }

    // A new line is cleaned after the current passage, one byte on to leave room for the line
    // feed that joins it; an empty passage starts again at the front.
    void begin_line() {
        if (length_ == 0) start_ = 0;
        line_ = start_ + length_ + 1;
        write_ = line_;
        line_chars_ = 0;
        blank_pending_ = false;
    }

    // Packs the cleaned line: a passage that can't take it is complete, a line longer than a
    // passage is cut into passages of its own, and any other line joins the current passage.
    void end_line() {
        const std::size_t length = write_ - line_;
        if (length == 0) return;
        if (length_ > 0 && passage_chars_ + line_chars_ > passage_chars) {
            passages_.emplace_back(buffer_.data() + start_, length_);
            length_ = 0;
            passage_chars_ = 0;
        }
        if (line_chars_ > passage_chars) {
            cut_long_line(std::string_view(buffer_.data() + line_, length), passages_);
            return;
        }
        if (length_ == 0) {
            start_ = line_;
            length_ = length;
            passage_chars_ = line_chars_;
            return;
        }
        buffer_[line_ - 1] = '\n';
        length_ = line_ + length - start_;
        passage_chars_ += 1 + line_chars_;
    }

    std::string_view text_;
    std::vector<std::string>& passages_;
    std::string buffer_;
    std::size_t pos_ = 0;
    std::uint64_t chars_read_ = 0;
    // The current passage: buffer_[start_, start_ + length_), passage_chars_ characters with its
    // line feeds.
    std::size_t start_ = 0;
    std::size_t length_ = 0;
    std::size_t passage_chars_ = 0;
    // The line being cleaned: buffer_[line_, write_), line_chars_ characters; a blank is put
    // before the next piece when blank_pending_.
    std::size_t line_ = 0;
    std::size_t write_ = 0;
    std::size_t line_chars_ = 0;
    bool blank_pending_ = false;
};

}  // namespace

std::vector<std::string> cut_passages(std::string_view text, std::uint64_t& chars) {
    std::vector<std::string> passages;
    chars = Cutter(text, passages).run();
    return passages;
}

std::vector<std::string> cut_passages(std::string_view text) {
    std::uint64_t chars = 0;
    return cut_passages(text, chars);
}

}  // namespace ai::knowledge
