// Characters the toolkit's 16-bit text can't hold. Its glyph tables and its text fields keep one
// 16-bit value per character, and take every character above U+FFFF for U+FFFD. Such a character
// gets a stand-in of its own in a private-use block instead, on first sight and for the rest of the
// run: the text is handed to the toolkit with the stand-ins, and what it gives back has them turned
// into the characters again. The fonts bake the character's glyph under its stand-in.
#pragma once

#include <string>
#include <string_view>

namespace gui {

// The private-use block of the stand-ins (the icon font's glyphs lie above it, from U+F000).
inline constexpr char32_t first_stand_in = 0xE000;
inline constexpr char32_t stand_in_count = 0x1000;

// True for a character that goes to the toolkit as a stand-in: above U+FFFF, in the stand-ins'
// own block (which the toolkit would otherwise take for the stand-in of another character), or a
// C1 control (U+0080 to U+009F, the codes the fonts keep their icons under).
bool needs_stand_in(char32_t c);
// The stand-in of `c`, assigned now when it has none yet; U+FFFD once the block is full. Other
// characters are given back as they are.
char32_t stand_in_for(char32_t c);
// The character a stand-in stands for; any other character as it is.
char32_t original_of(char32_t shown);
// The text with stand-ins for the characters that need them, for a text field of the toolkit.
std::string to_toolkit(std::string_view text);
// The text of a toolkit field with its stand-ins turned back into their characters.
std::string from_toolkit(std::string_view text);

// Typed text that the toolkit's own keyboard queue would lose: its fields refuse private-use
// characters from the keyboard, stand-ins included. A text holding a character that needs a stand-in
// (and any text typed after it before the next frame, to keep the order) is held here instead, for
// the field that has the keyboard in the next frame. True when it was held: the toolkit then gets
// none of it.
bool hold_typed_text(std::string_view text);
// The text held for this frame, with stand-ins, in the order it was typed; the hold is emptied.
// Text held before the frame before this one is dropped, as the toolkit drops keys nothing took.
std::string take_typed_text();

// While it lives (around a text field), what the toolkit pastes from the clipboard comes with
// stand-ins, and what it copies or cuts to it goes without them. The toolkit's context must exist.
class ClipboardStandIns {
public:
    ClipboardStandIns();
    ~ClipboardStandIns();
    ClipboardStandIns(const ClipboardStandIns&) = delete;
    ClipboardStandIns& operator=(const ClipboardStandIns&) = delete;

private:
    static const char* get(void* self);
    static void set(void* self, const char* text);

    const char* (*get_)(void*) = nullptr;
    void (*set_)(void*, const char*) = nullptr;
    void* data_ = nullptr;
    std::string pasted_;
};

}  // namespace gui
