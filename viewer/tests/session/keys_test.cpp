/*
 * Checks session::key_name from both sides against one table: each listed key must give its wire
 * name, and a code outside the table must give none. The first test compares the names themselves,
 * the second spells out some keys that are easily taken for named ones, and the last one runs
 * through the character codes and the scancodes with the table as the set of keys that may have a
 * name. A key that gains or loses a name in key_name therefore needs the same change in
 * named_keys, or the sweep fails.
 */
#include "session/keys.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

// Every key that has a wire name, and the name.
const std::map<SDL_Keycode, std::string> named_keys = {
    {SDLK_DOWN, "Down"},
    {SDLK_LEFT, "Left"},
    {SDLK_RIGHT, "Right"},
    {SDLK_UP, "Up"},
    {SDLK_ESCAPE, "Escape"},
    {SDLK_TAB, "Tab"},
    {SDLK_BACKSPACE, "Backspace"},
    {SDLK_RETURN, "Enter"},
    {SDLK_SPACE, "Space"},
    {SDLK_DELETE, "Delete"},
    {SDLK_HOME, "Home"},
    {SDLK_END, "End"},
    {SDLK_PAGEUP, "PageUp"},
    {SDLK_PAGEDOWN, "PageDown"},
    {SDLK_COMMA, ","},
    {SDLK_BACKSLASH, "\\"},
    {SDLK_SLASH, "/"},
    {SDLK_LEFTBRACKET, "["},
    {SDLK_RIGHTBRACKET, "]"},
    {SDLK_BACKQUOTE, "`"},
    {SDLK_MINUS, "-"},
    {SDLK_PERIOD, "."},
    {SDLK_PLUS, "="},
    {SDLK_EQUALS, "="},
    {SDLK_SEMICOLON, ";"},
    {SDLK_QUOTE, "'"},
    {SDLK_0, "0"}, {SDLK_1, "1"}, {SDLK_2, "2"}, {SDLK_3, "3"}, {SDLK_4, "4"},
    {SDLK_5, "5"}, {SDLK_6, "6"}, {SDLK_7, "7"}, {SDLK_8, "8"}, {SDLK_9, "9"},
    {SDLK_a, "a"}, {SDLK_b, "b"}, {SDLK_c, "c"}, {SDLK_d, "d"}, {SDLK_e, "e"}, {SDLK_f, "f"},
    {SDLK_g, "g"}, {SDLK_h, "h"}, {SDLK_i, "i"}, {SDLK_j, "j"}, {SDLK_k, "k"}, {SDLK_l, "l"},
    {SDLK_m, "m"}, {SDLK_n, "n"}, {SDLK_o, "o"}, {SDLK_p, "p"}, {SDLK_q, "q"}, {SDLK_r, "r"},
    {SDLK_s, "s"}, {SDLK_t, "t"}, {SDLK_u, "u"}, {SDLK_v, "v"}, {SDLK_w, "w"}, {SDLK_x, "x"},
    {SDLK_y, "y"}, {SDLK_z, "z"},
    {SDLK_F1, "F1"}, {SDLK_F2, "F2"}, {SDLK_F3, "F3"}, {SDLK_F4, "F4"}, {SDLK_F5, "F5"}, {SDLK_F6, "F6"},
    {SDLK_F7, "F7"}, {SDLK_F8, "F8"}, {SDLK_F9, "F9"}, {SDLK_F10, "F10"}, {SDLK_F11, "F11"}, {SDLK_F12, "F12"},
    // The keypad, named as the main-block keys that type the same (its asterisk has none).
    {SDLK_KP_ENTER, "Enter"},
    {SDLK_KP_0, "0"}, {SDLK_KP_1, "1"}, {SDLK_KP_2, "2"}, {SDLK_KP_3, "3"}, {SDLK_KP_4, "4"},
    {SDLK_KP_5, "5"}, {SDLK_KP_6, "6"}, {SDLK_KP_7, "7"}, {SDLK_KP_8, "8"}, {SDLK_KP_9, "9"},
    {SDLK_KP_MINUS, "-"}, {SDLK_KP_PERIOD, "."}, {SDLK_KP_DIVIDE, "/"}, {SDLK_KP_PLUS, "="},
};

TEST(KeyNames, EveryNamedKeyGivesItsWireName) {
    for (const auto& [key, name] : named_keys) {
        const auto got = session::key_name(key);
        // Stops the test before the next line would read an empty optional.
        ASSERT_TRUE(got.has_value()) << SDL_Keycode(key);
        EXPECT_EQ(*got, name);
    }
}

TEST(KeyNames, KeysWithoutAWireNameGiveNone) {
    // Some of these type a character and still have no name, such as the colon, the question mark
    // and the asterisk of both the main block and the keypad.
    const SDL_Keycode unnamed[] = {SDLK_INSERT, SDLK_COPY,   SDLK_CUT,   SDLK_PASTE,    SDLK_COLON, SDLK_QUESTION,
                                   SDLK_EXCLAIM, SDLK_F13,   SDLK_F24,   SDLK_KP_EQUALS, SDLK_KP_COMMA, SDLK_LSHIFT,
                                   SDLK_LCTRL,  SDLK_LALT,   SDLK_LGUI,  SDLK_CAPSLOCK, SDLK_AC_BACK, SDLK_UNKNOWN,
                                   SDLK_PRINTSCREEN, SDLK_MENU, SDLK_AMPERSAND, SDLK_CARET, SDLK_KP_MULTIPLY,
                                   SDLK_ASTERISK};
    for (SDL_Keycode key : unnamed) {
        EXPECT_FALSE(session::key_name(key).has_value()) << key;
    }
}

TEST(KeyNames, NoOtherKeyCodeHasAName) {
    // Character keys are their character; the others are scancodes with the scancode bit set.
    auto check = [](SDL_Keycode key) {
        // Compares only whether there is a name; the first test checks which name it is.
        const auto got = session::key_name(key);
        EXPECT_EQ(got.has_value(), named_keys.contains(key)) << key;
    };
    // The range ends after U+10FFFF, the last Unicode code point, so it takes in letters, digits
    // and also control codes such as Escape and Tab.
    for (SDL_Keycode key = 0; key < 0x110000; ++key) {
        check(key);
    }
    // Arrows, function keys and keypad keys have codes above the range of the first loop, because
    // the scancode bit (1 << 30) is set in them; they are reached by way of their scancodes.
    for (int scancode = 0; scancode < SDL_NUM_SCANCODES; ++scancode) {
        check(SDL_SCANCODE_TO_KEYCODE(static_cast<SDL_Scancode>(scancode)));
    }
}

}  // namespace
