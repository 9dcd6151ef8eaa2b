/*
 * Translates an SDL key code into the text that names the key on the wire, through one switch with
 * no state and no side effects. The codes are matched one by one, so a key has a name only if it
 * has a case here. Several codes may give the same name, and the name alone then no longer tells
 * which of them was pressed.
 */
#include "session/keys.h"

namespace session {

// The returned views point at string literals, which live as long as the program, so a caller may
// keep them. A name built at run time inside this function would leave the view dangling.
std::optional<std::string_view> key_name(SDL_Keycode key) {
    switch (key) {
        case SDLK_DOWN: return "Down";
        case SDLK_LEFT: return "Left";
        case SDLK_RIGHT: return "Right";
        case SDLK_UP: return "Up";
        case SDLK_ESCAPE: return "Escape";
        case SDLK_TAB: return "Tab";
        case SDLK_BACKSPACE: return "Backspace";
        case SDLK_RETURN: return "Enter";
        case SDLK_SPACE: return "Space";
        case SDLK_DELETE: return "Delete";
        case SDLK_HOME: return "Home";
        case SDLK_END: return "End";
        case SDLK_PAGEUP: return "PageUp";
        case SDLK_PAGEDOWN: return "PageDown";
        case SDLK_COMMA: return ",";
        // The literal holds a single backslash, escaped for C++.
        case SDLK_BACKSLASH: return "\\";
        case SDLK_SLASH: return "/";
        case SDLK_LEFTBRACKET: return "[";
        case SDLK_RIGHTBRACKET: return "]";
        case SDLK_BACKQUOTE: return "`";
        case SDLK_MINUS: return "-";
        case SDLK_PERIOD: return ".";
        // Plus and equals share the key, and its name.
        case SDLK_PLUS: return "=";
        case SDLK_EQUALS: return "=";
        case SDLK_SEMICOLON: return ";";
        case SDLK_QUOTE: return "'";
        case SDLK_0: return "0";
        case SDLK_1: return "1";
        case SDLK_2: return "2";
        case SDLK_3: return "3";
        case SDLK_4: return "4";
        case SDLK_5: return "5";
        case SDLK_6: return "6";
        case SDLK_7: return "7";
        case SDLK_8: return "8";
        case SDLK_9: return "9";
        // SDL's letter codes stand for the unshifted key: Shift with A still arrives as SDLK_a and
        // gives "a". Shift and the other modifier keys have no case here and give none.
        case SDLK_a: return "a";
        case SDLK_b: return "b";
        case SDLK_c: return "c";
        case SDLK_d: return "d";
        case SDLK_e: return "e";
        case SDLK_f: return "f";
        case SDLK_g: return "g";
        case SDLK_h: return "h";
        case SDLK_i: return "i";
        case SDLK_j: return "j";
        case SDLK_k: return "k";
        case SDLK_l: return "l";
        case SDLK_m: return "m";
        case SDLK_n: return "n";
        case SDLK_o: return "o";
        case SDLK_p: return "p";
        case SDLK_q: return "q";
        case SDLK_r: return "r";
        case SDLK_s: return "s";
        case SDLK_t: return "t";
        case SDLK_u: return "u";
        case SDLK_v: return "v";
        case SDLK_w: return "w";
        case SDLK_x: return "x";
        case SDLK_y: return "y";
        case SDLK_z: return "z";
        case SDLK_F1: return "F1";
        case SDLK_F2: return "F2";
        case SDLK_F3: return "F3";
        case SDLK_F4: return "F4";
        case SDLK_F5: return "F5";
        case SDLK_F6: return "F6";
        case SDLK_F7: return "F7";
        case SDLK_F8: return "F8";
        case SDLK_F9: return "F9";
        case SDLK_F10: return "F10";
        case SDLK_F11: return "F11";
        case SDLK_F12: return "F12";
        // The keypad's keys send the names of the main-block keys that type the same, plus that of
        // the "=" key as above; the asterisk has no key of its own in the table and sends nothing.
        case SDLK_KP_ENTER: return "Enter";
        // SDL gives the keypad's keys codes of their own whatever the state of Num Lock, so the
        // keypad's 7 gives "7" here and never "Home".
        case SDLK_KP_0: return "0";
        case SDLK_KP_1: return "1";
        case SDLK_KP_2: return "2";
        case SDLK_KP_3: return "3";
        case SDLK_KP_4: return "4";
        case SDLK_KP_5: return "5";
        case SDLK_KP_6: return "6";
        case SDLK_KP_7: return "7";
        case SDLK_KP_8: return "8";
        case SDLK_KP_9: return "9";
        case SDLK_KP_MINUS: return "-";
        case SDLK_KP_PERIOD: return ".";
        case SDLK_KP_DIVIDE: return "/";
        case SDLK_KP_PLUS: return "=";
        // An absent value, not an empty name, marks a key without an entry, so the caller has to
        // test the result before reading it.
        default: return std::nullopt;
    }
}

}  // namespace session
