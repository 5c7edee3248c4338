/*
 * Turns the text of a global hotkey into modifier bits, an X keysym and a canonical key name,
 * without an X connection. parse_shortcut first refuses empty text, any whitespace and a leading
 * or trailing "+", then splits on "+" and reads each piece in turn: as a modifier from MODIFIERS,
 * or else as a key through key_of, which tries NAMED_KEYS and then letters, digits and F1..F24.
 * Every refusal goes through unreadable, so each message quotes the text the same way. A last
 * check refuses keys other than F1..F24 unless Ctrl, Alt or Super comes with them.
 */
#include "platform/desktop/shortcut_grammar.h"

#include <X11/keysym.h>

#include <optional>
#include <vector>

#include "platform/outside_text.h"

namespace tolvek::desktop {

namespace {

struct ModifierName {
    std::string_view name;
    unsigned bit;
};

// Several spellings share one bit, so "Ctrl+Control+S" is refused as a modifier given twice, and
// matching ignores ASCII case, so "CTRL" also gives SHORTCUT_CTRL.
constexpr ModifierName MODIFIERS[] = {
    {"Ctrl", SHORTCUT_CTRL},      {"Control", SHORTCUT_CTRL},
    {"CmdOrCtrl", SHORTCUT_CTRL}, {"CommandOrControl", SHORTCUT_CTRL},
    {"Alt", SHORTCUT_ALT},        {"Option", SHORTCUT_ALT},
    {"Shift", SHORTCUT_SHIFT},    {"Super", SHORTCUT_SUPER},
    {"Meta", SHORTCUT_SUPER},     {"Cmd", SHORTCUT_SUPER},
    {"Command", SHORTCUT_SUPER},  {"Win", SHORTCUT_SUPER},
};

struct KeyName {
    std::string_view name;
    std::string_view canonical;
    std::uint32_t keysym;
};

// name is what may be typed and canonical is what ends up in Shortcut::key: "esc", "Esc" and
// "ESCAPE" all give "Escape" with XK_Escape. This table is searched before the letter and digit
// rules, so single punctuation characters such as "-" resolve here.
constexpr KeyName NAMED_KEYS[] = {
    {"Space", "Space", XK_space},
    {"Tab", "Tab", XK_Tab},
    {"Enter", "Enter", XK_Return},
    {"Return", "Enter", XK_Return},
    {"Escape", "Escape", XK_Escape},
    {"Esc", "Escape", XK_Escape},
    {"Backspace", "Backspace", XK_BackSpace},
    {"Delete", "Delete", XK_Delete},
    {"Del", "Delete", XK_Delete},
    {"Insert", "Insert", XK_Insert},
    {"Home", "Home", XK_Home},
    {"End", "End", XK_End},
    {"PageUp", "PageUp", XK_Page_Up},
    {"PageDown", "PageDown", XK_Page_Down},
    {"Up", "Up", XK_Up},
    {"Down", "Down", XK_Down},
    {"Left", "Left", XK_Left},
    {"Right", "Right", XK_Right},
    {"ArrowUp", "Up", XK_Up},
    {"ArrowDown", "Down", XK_Down},
    {"ArrowLeft", "Left", XK_Left},
    {"ArrowRight", "Right", XK_Right},
    {"Plus", "Plus", XK_plus},
    {"Minus", "Minus", XK_minus},
    {"-", "Minus", XK_minus},
    {"Comma", "Comma", XK_comma},
    {",", "Comma", XK_comma},
    {"Period", "Period", XK_period},
    {".", "Period", XK_period},
    {"Slash", "Slash", XK_slash},
    {"/", "Slash", XK_slash},
    {"Semicolon", "Semicolon", XK_semicolon},
    {";", "Semicolon", XK_semicolon},
    {"Quote", "Quote", XK_apostrophe},
    {"'", "Quote", XK_apostrophe},
    {"BracketLeft", "BracketLeft", XK_bracketleft},
    {"[", "BracketLeft", XK_bracketleft},
    {"BracketRight", "BracketRight", XK_bracketright},
    {"]", "BracketRight", XK_bracketright},
    {"Backslash", "Backslash", XK_backslash},
    {"\\", "Backslash", XK_backslash},
    {"Backquote", "Backquote", XK_grave},
    {"`", "Backquote", XK_grave},
    {"Equal", "Equal", XK_equal},
    {"=", "Equal", XK_equal},
};

// ASCII only: every byte outside A..Z, including non-ASCII bytes, is compared unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A text shorter than the prefix is false before substr is reached.
bool starts_with_name(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && same_name(text.substr(0, prefix.size()), prefix);
}

std::optional<unsigned> modifier_of(std::string_view name) {
    for (const auto& modifier : MODIFIERS) {
        if (same_name(name, modifier.name)) return modifier.bit;
    }
    return std::nullopt;
}

struct Key {
    std::string canonical;
    std::uint32_t keysym;
};

std::optional<Key> key_of(std::string_view name) {
    for (const auto& key : NAMED_KEYS) {
        if (same_name(name, key.name)) return Key{std::string(key.canonical), key.keysym};
    }
    auto letter = [](char c) -> std::optional<Key> {
        c = lower(c);
        if (c < 'a' || c > 'z') return std::nullopt;
        return Key{std::string(1, static_cast<char>(c - 'a' + 'A')),
                   static_cast<std::uint32_t>(XK_a + (c - 'a'))};
    };
    auto digit = [](char c) -> std::optional<Key> {
        if (c < '0' || c > '9') return std::nullopt;
        return Key{std::string(1, c), static_cast<std::uint32_t>(XK_0 + (c - '0'))};
    };
    // A lone "F" lands here and is the letter F, not a function key.
    if (name.size() == 1) {
        if (auto key = letter(name[0])) return key;
        return digit(name[0]);
    }
    // "KeyQ" and "keyq" both give "Q"; "Key1" gives nothing, since letter refuses digits.
    if (name.size() == 4 && starts_with_name(name, "Key")) return letter(name[3]);
    if (name.size() == 6 && starts_with_name(name, "Digit")) return digit(name[5]);
    // Reached with two or three characters only, as single characters returned above. "F12" gives
    // number 12 and XK_F1 + 11; "F0", "F05" and "F25" are refused, as is "Fx".
    if ((name[0] == 'F' || name[0] == 'f') && name.size() <= 3) {
        unsigned number = 0;
        for (char c : name.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            number = number * 10 + static_cast<unsigned>(c - '0');
        }
        // No leading zero: "F01" is not a key name.
        if (name[1] == '0' || number < 1 || number > 24) return std::nullopt;
        return Key{"F" + std::to_string(number), static_cast<std::uint32_t>(XK_F1 + number - 1)};
    }
    return std::nullopt;
}

// Gives messages such as: the hotkey "Ctrl++" cannot be read: followed by the reason.
ShortcutError unreadable(std::string_view text, const std::string& why) {
    return ShortcutError{"the hotkey " + quote_outside_text(text) + " cannot be read: " + why};
}

// Relies on XK_F1..XK_F24 being consecutive, as key_of does when it makes them.
bool is_function_key(std::uint32_t keysym) { return keysym >= XK_F1 && keysym <= XK_F24; }

}  // namespace

Result<Shortcut, ShortcutError> parse_shortcut(std::string_view text) {
    if (text.empty()) return fail(unreadable(text, "it is empty"));
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            return fail(unreadable(text, "it contains a space"));
        }
    }
    // Checked before splitting, so an empty piece after the split can only come from two "+" in a
    // row.
    if (text.front() == '+') return fail(unreadable(text, "it starts with \"+\""));
    if (text.back() == '+') return fail(unreadable(text, "it ends with \"+\""));

    std::vector<std::string_view> names;
    std::size_t start = 0;
    // "Ctrl+Alt+S" splits into "Ctrl", "Alt" and "S"; for the last piece end is npos, and substr
    // with npos takes the rest of the text.
    for (;;) {
        std::size_t end = text.find('+', start);
        names.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }

    Shortcut shortcut;
    std::optional<std::string_view> key_name;
    for (std::string_view name : names) {
        if (name.empty()) {
            return fail(
                unreadable(text, "it has two \"+\" in a row (the key \"+\" is named \"Plus\")"));
        }
        // A name is tried as a modifier first, so a name in both tables would never be read as a
        // key; a modifier after the key is refused because the key must come last.
        if (auto bit = modifier_of(name)) {
            if (key_name) {
                return fail(unreadable(
                    text, "the modifier " + quote_outside_text(name) + " follows the key " +
                              quote_outside_text(*key_name) + "; the key comes last"));
            }
            // Duplicates are found by bit, not by spelling: "Alt+Option+X" fails here.
            if (shortcut.modifiers & *bit) {
                return fail(unreadable(
                    text, "the modifier " + quote_outside_text(name) + " is given twice"));
            }
            shortcut.modifiers |= *bit;
            continue;
        }
        auto key = key_of(name);
        if (!key) {
            return fail(unreadable(
                text, quote_outside_text(name) + " is neither a modifier nor a key name"));
        }
        // A second key is refused even when it names the same key as the first, as in "A+a".
        if (key_name) {
            return fail(unreadable(text, "it names two keys, " + quote_outside_text(*key_name) +
                                             " and " + quote_outside_text(name)));
        }
        key_name = name;
        shortcut.key = std::move(key->canonical);
        shortcut.keysym = key->keysym;
    }
    if (!key_name) return fail(unreadable(text, "it names no key, only modifiers"));
    // A grab on the root window takes the key from every other program.
    constexpr unsigned TAKING = SHORTCUT_CTRL | SHORTCUT_ALT | SHORTCUT_SUPER;
    // "Shift+Enter" has modifiers 4, and 4 & TAKING (11) is 0, so it is refused; "Shift+F5" passes
    // because F5 is a function key, and "Ctrl+K" passes with 1 & 11 = 1.
    if (!is_function_key(shortcut.keysym) && (shortcut.modifiers & TAKING) == 0) {
        return fail(ShortcutError{"the hotkey " + quote_outside_text(text) + " is not taken: \"" +
                                  shortcut.key +
                                  "\" types or edits text in other programs, so it needs Ctrl, "
                                  "Alt or Super with it (Shift alone is not enough)"});
    }
    return shortcut;
}

}  // namespace tolvek::desktop
