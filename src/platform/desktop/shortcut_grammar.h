#pragma once

// The text form of a global hotkey, read without any X connection.
//
// A combination is zero or more modifiers followed by exactly one key, joined
// by "+", with no spaces: "Ctrl+Alt+S". Names are read without regard to
// case ("ctrl+alt+s" is the same combination), in ASCII only.
//
// Modifiers, each at most once (two spellings of one modifier count as twice):
//   Ctrl, Control, CmdOrCtrl, CommandOrControl   the Control key
//   Alt, Option                                  the Alt key
//   Shift                                        the Shift key
//   Super, Meta, Cmd, Command, Win               the Super ("Windows") key
//
// Keys:
//   A..Z, KeyA..KeyZ          letters
//   0..9, Digit0..Digit9      the digits of the main block
//   F1..F24
//   Space, Tab, Enter, Return, Escape, Esc, Backspace, Delete, Del, Insert,
//   Home, End, PageUp, PageDown, Up, Down, Left, Right, ArrowUp, ArrowDown,
//   ArrowLeft, ArrowRight
//   Plus, Minus, Comma, Period, Slash, Semicolon, Quote, BracketLeft,
//   BracketRight, Backslash, Backquote, Equal, and the characters
//   - , . / ; ' [ ] \ ` = themselves
//
// The key "+" is spelled "Plus", since "+" joins the names. A key that the
// keyboard layout only gives with Shift ("Plus" on most layouts) is grabbed
// together with Shift, as the user has to hold it to type the key.
//
// Every key but F1..F24 types or edits text, and is refused unless Ctrl, Alt
// or Super comes with it (Shift alone does not count): a grab of "K" or
// "Shift+Enter" would take those keys from every other program.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hotkey.h"
#include "platform/result.h"

namespace tolvek::desktop {

// Bits of Shortcut::modifiers.
inline constexpr unsigned SHORTCUT_CTRL = 1;
inline constexpr unsigned SHORTCUT_ALT = 2;
inline constexpr unsigned SHORTCUT_SHIFT = 4;
inline constexpr unsigned SHORTCUT_SUPER = 8;

struct Shortcut {
    unsigned modifiers = 0;
    std::uint32_t keysym = 0;  // the X keysym of the key's unshifted meaning
    std::string key;           // the key's name in its first spelling above, for messages
    friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// An error names the text (quoted, bounded) and says what is wrong with it.
Result<Shortcut, ShortcutError> parse_shortcut(std::string_view text);

}  // namespace tolvek::desktop
