/*
 * Checks parse_shortcut, which turns hotkey text such as "Ctrl+Alt+S" into modifier bits, an X
 * keysym and a normalised key name, or into an error that quotes the text and says why. Tables
 * cover the accepted spellings and which of them parse alike. Others give each refused form with
 * its exact reason, and show how quoted text is cut and its control bytes replaced. A last test
 * checks that keys which type or edit text need Ctrl, Alt or Super.
 */
#include "platform/desktop/shortcut_grammar.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <string>

namespace tolvek::desktop {
namespace {

// key is the normalised name parse_shortcut reports, e.g. "Enter" for both "Return" and "Enter".
struct Accepted {
    const char* text;
    unsigned modifiers;
    std::uint32_t keysym;
    const char* key;
};

TEST(ShortcutGrammar, AcceptsModifiersAndOneKey) {
    constexpr unsigned CTRL = SHORTCUT_CTRL, ALT = SHORTCUT_ALT, SHIFT = SHORTCUT_SHIFT,
                       SUPER = SHORTCUT_SUPER;
    // Names are read in any letter case. CmdOrCtrl gives Ctrl; Cmd, Command, Meta, Win and Super
    // give Super; Option gives Alt. KeyX and DigitN stand for the letter or digit. A letter's
    // keysym is the lower-case one while its name is upper case.
    const Accepted cases[] = {
        {"Ctrl+Alt+S", CTRL | ALT, XK_s, "S"},
        {"ctrl+alt+s", CTRL | ALT, XK_s, "S"},
        {"CONTROL+ALT+s", CTRL | ALT, XK_s, "S"},
        {"CmdOrCtrl+Shift+KeyK", CTRL | SHIFT, XK_k, "K"},
        {"commandorcontrol+keyz", CTRL, XK_z, "Z"},
        {"Option+Super+A", ALT | SUPER, XK_a, "A"},
        {"Meta+M", SUPER, XK_m, "M"},
        {"Win+Digit7", SUPER, XK_7, "7"},
        {"Command+0", SUPER, XK_0, "0"},
        {"Ctrl+Shift+Alt+Super+F24", CTRL | SHIFT | ALT | SUPER, XK_F24, "F24"},
        {"F1", 0, XK_F1, "F1"},
        {"Alt+f12", ALT, XK_F12, "F12"},
        {"Ctrl+Space", CTRL, XK_space, "Space"},
        {"Ctrl+Tab", CTRL, XK_Tab, "Tab"},
        {"Ctrl+Return", CTRL, XK_Return, "Enter"},
        {"Ctrl+Enter", CTRL, XK_Return, "Enter"},
        {"Ctrl+Esc", CTRL, XK_Escape, "Escape"},
        {"Ctrl+Backspace", CTRL, XK_BackSpace, "Backspace"},
        {"Ctrl+Del", CTRL, XK_Delete, "Delete"},
        {"Ctrl+Insert", CTRL, XK_Insert, "Insert"},
        {"Ctrl+Home", CTRL, XK_Home, "Home"},
        {"Ctrl+End", CTRL, XK_End, "End"},
        {"Ctrl+PageUp", CTRL, XK_Page_Up, "PageUp"},
        {"Ctrl+pagedown", CTRL, XK_Page_Down, "PageDown"},
        {"Ctrl+ArrowLeft", CTRL, XK_Left, "Left"},
        {"Ctrl+Up", CTRL, XK_Up, "Up"},
        {"Ctrl+Alt+Plus", CTRL | ALT, XK_plus, "Plus"},
        {"Ctrl+-", CTRL, XK_minus, "Minus"},
        {"Ctrl+Comma", CTRL, XK_comma, "Comma"},
        {"Ctrl+/", CTRL, XK_slash, "Slash"},
        {"Ctrl+Quote", CTRL, XK_apostrophe, "Quote"},
        {"Ctrl+[", CTRL, XK_bracketleft, "BracketLeft"},
        {"Ctrl+\\", CTRL, XK_backslash, "Backslash"},
        {"Ctrl+Backquote", CTRL, XK_grave, "Backquote"},
        {"Ctrl+=", CTRL, XK_equal, "Equal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_shortcut(c.text);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message;
        EXPECT_EQ(parsed->modifiers, c.modifiers);
        EXPECT_EQ(parsed->keysym, c.keysym);
        EXPECT_EQ(parsed->key, c.key);
    }
}

TEST(ShortcutGrammar, SpellingsOfOneCombinationParseAlike) {
    // Equality compares the whole parsed value, so these spellings must give the same modifiers,
    // keysym and key name.
    auto reference = parse_shortcut("Ctrl+Alt+S");
    ASSERT_TRUE(reference.ok());
    for (const char* text : {"cTrL+aLt+s", "Control+Option+KeyS", "CmdOrCtrl+Alt+keys"}) {
        auto parsed = parse_shortcut(text);
        ASSERT_TRUE(parsed.ok()) << text;
        EXPECT_EQ(*parsed, *reference) << text;
    }
}

struct Refused {
    const char* text;
    const char* why;  // the part of the message after the quoted text
};

TEST(ShortcutGrammar, RefusesWhatIsNotOneCombinationAndSaysWhy) {
    // "Ctrl++" is reported as ending with "+", not as two in a row. A repeated modifier is quoted
    // as spelled the second time, even under another name, as in "Meta+Cmd". Function keys run F1
    // to F24 with no leading zero, Key takes one letter, Digit takes one digit, and non-ASCII keys
    // are refused.
    const Refused cases[] = {
        {"", "it is empty"},
        {"+", "it starts with \"+\""},
        {"+Ctrl+S", "it starts with \"+\""},
        {"Ctrl+S+", "it ends with \"+\""},
        {"Ctrl++", "it ends with \"+\""},
        {"Ctrl++S", "it has two \"+\" in a row (the key \"+\" is named \"Plus\")"},
        {"Ctrl + S", "it contains a space"},
        {"Ctrl+Alt", "it names no key, only modifiers"},
        {"Meta+Cmd", "the modifier \"Cmd\" is given twice"},
        {"Ctrl+Control+S", "the modifier \"Control\" is given twice"},
        {"CmdOrCtrl+Ctrl+S", "the modifier \"Ctrl\" is given twice"},
        {"Shift+shift+S", "the modifier \"shift\" is given twice"},
        {"Ctrl+A+B", "it names two keys, \"A\" and \"B\""},
        {"S+Ctrl", "the modifier \"Ctrl\" follows the key \"S\"; the key comes last"},
        {"Ctrl+Hyper+S", "\"Hyper\" is neither a modifier nor a key name"},
        {"Ctrl+F25", "\"F25\" is neither a modifier nor a key name"},
        {"Ctrl+F0", "\"F0\" is neither a modifier nor a key name"},
        {"Ctrl+F01", "\"F01\" is neither a modifier nor a key name"},
        {"Ctrl+KeyAB", "\"KeyAB\" is neither a modifier nor a key name"},
        {"Ctrl+Key1", "\"Key1\" is neither a modifier nor a key name"},
        {"Ctrl+DigitA", "\"DigitA\" is neither a modifier nor a key name"},
        {"Ctrl+\xc3\xa9", "\"\xc3\xa9\" is neither a modifier nor a key name"},
        {"Ctrl+Alt+\xd0\xa1", "\"\xd0\xa1\" is neither a modifier nor a key name"},
        {"Ctrl+#", "\"#\" is neither a modifier nor a key name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_shortcut(c.text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message,
                  "the hotkey \"" + std::string(c.text) + "\" cannot be read: " + c.why);
    }
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

struct Quoted {
    const char* name;
    std::string text;
    std::string message;
};

TEST(ShortcutGrammar, AnErrorQuotesTheTextBoundedAndPrintable) {
    // Twelve "Ctrl+" make 60 bytes, plus "Ctrl" gives 64, then "...": quoted text is cut after 64
    // bytes.
    const std::string ctrls = repeated("Ctrl+", 12) + "Ctrl...";
    // Control bytes and NUL are quoted as "?", a line feed is reported as a space, and both the
    // whole text and a long key name are cut at 64 bytes. "Ctrl+" plus 59 x makes 64. The
    // 200,000-modifier case fails at its second Ctrl.
    const Quoted cases[] = {
        {"line_feed", "Ctrl+S\n", R"(the hotkey "Ctrl+S?" cannot be read: it contains a space)"},
        {"nul", std::string("Ctrl+S\0", 7),
         R"(the hotkey "Ctrl+S?" cannot be read: "S?" is neither a modifier nor a key name)"},
        {"escape", "Ctrl+\x1b[2J",
         R"(the hotkey "Ctrl+?[2J" cannot be read: "?[2J" is neither a modifier nor a key name)"},
        {"many_modifiers", repeated("Ctrl+", 200'000) + "K",
         "the hotkey \"" + ctrls + "\" cannot be read: the modifier \"Ctrl\" is given twice"},
        {"long_name", "Ctrl+" + std::string(100'000, 'x'),
         "the hotkey \"Ctrl+" + std::string(59, 'x') + "...\" cannot be read: \"" +
             std::string(64, 'x') + "...\" is neither a modifier nor a key name"},
        {"bare_key_with_escape", "\x1b",
         R"(the hotkey "?" cannot be read: "?" is neither a modifier nor a key name)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_shortcut(c.text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message, c.message);
    }
}

// Letters, digits, editing keys, arrows and punctuation alone or with only Shift are refused with
// the "is not taken" form. Function keys alone or with Shift are accepted, as is any key with
// Ctrl, Alt or Super.
TEST(ShortcutGrammar, AKeyThatTypesOrEditsNeedsCtrlAltOrSuper) {
    for (const char* text :
         {"K",      "a",         "7",           "Digit1",      "Space",       "Tab",     "Enter",
          "Return", "Backspace", "Delete",      "Escape",      "Insert",      "Home",    "End",
          "PageUp", "PageDown",  "Up",          "ArrowLeft",   "Plus",        "-",       "Comma",
          "`",      "Shift+A",   "shift+Enter", "Shift+Space", "Shift+Slash", "Shift+Up"}) {
        SCOPED_TRACE(text);
        auto parsed = parse_shortcut(text);
        ASSERT_FALSE(parsed.ok());
        const std::string& message = parsed.error().message;
        // rfind from position 0 equal to 0 is a starts-with check on the message.
        EXPECT_EQ(message.rfind("the hotkey \"" + std::string(text) + "\" is not taken: \"", 0), 0u)
            << message;
        EXPECT_NE(message.find("\" types or edits text in other programs, so it needs Ctrl, Alt or "
                               "Super with it (Shift alone is not enough)"),
                  std::string::npos)
            << message;
    }
    // The message names the key in its normalised form, "Enter", while quoting the text as
    // written.
    EXPECT_EQ(parse_shortcut("shift+enter").error().message,
              "the hotkey \"shift+enter\" is not taken: \"Enter\" types or edits text in other "
              "programs, so it needs Ctrl, Alt or Super with it (Shift alone is not enough)");

    for (const char* text : {"F9", "f1", "F24", "Shift+F9", "Ctrl+K", "Alt+Space", "Super+Enter",
                             "Ctrl+Shift+A", "Alt+Shift+Up", "Win+Escape", "Ctrl+Tab"}) {
        SCOPED_TRACE(text);
        auto parsed = parse_shortcut(text);
        EXPECT_TRUE(parsed.ok()) << parsed.error().message;
    }
}

}  // namespace
}  // namespace tolvek::desktop
