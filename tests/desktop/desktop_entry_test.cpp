/*
 * Checks how an autostart entry is written and read. quote_exec_argument turns one argument into
 * text for an Exec key, make_autostart_entry writes the whole entry, and autostart_entry_enabled
 * tells whether an existing entry is switched on. read_exec undoes the Exec value's three layers
 * in the order a session reads them. Each path can thus be written, read back and compared with
 * the original.
 */
#include "platform/desktop/desktop_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvek::desktop {
namespace {

// How a session reads an Exec value back: the file's string escapes first,
// then the quoting, then the doubled percent signs.
std::vector<std::string> read_exec(const std::string& value) {
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash takes the next character: s, n, t and r give their whitespace, anything else
        // itself, so two backslashes give one. A backslash at the very end is kept.
        if (value[i] == '\\' && i + 1 < value.size()) {
            char next = value[++i];
            unescaped += next == 's'   ? ' '
                         : next == 'n' ? '\n'
                         : next == 't' ? '\t'
                         : next == 'r' ? '\r'
                                       : next;
            continue;
        }
        unescaped += value[i];
    }
    std::vector<std::string> args;
    std::string current;
    bool in_arg = false;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        char c = unescaped[i];
        // Inside quotes, spaces belong to the argument and a backslash escapes the next character.
        // Setting in_arg keeps an empty pair of quotes as an empty argument.
        if (c == '"') {
            in_arg = true;
            for (++i; i < unescaped.size() && unescaped[i] != '"'; ++i) {
                if (unescaped[i] == '\\' && i + 1 < unescaped.size()) ++i;
                current += unescaped[i];
            }
            continue;
        }
        // Spaces outside quotes end an argument; a run of them adds nothing, since in_arg is
        // already false after the first.
        if (c == ' ') {
            if (in_arg) args.push_back(current);
            current.clear();
            in_arg = false;
            continue;
        }
        in_arg = true;
        current += c;
    }
    if (in_arg) args.push_back(current);
    for (auto& arg : args) {
        std::string plain;
        for (std::size_t i = 0; i < arg.size(); ++i) {
            plain += arg[i];
            // A doubled percent sign becomes one, and a single one stays.
            if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') ++i;
        }
        arg = plain;
    }
    return args;
}

TEST(ExecArgument, EveryPathReadsBackUnchanged) {
    const std::vector<std::string> paths = {
        "/usr/bin/tolvek",
        "/opt/My Apps/tolvek",
        "/home/u/\"quoted\"/tolvek",
        "/home/u/$HOME/`cmd`/tolvek",
        "/home/u/back\\slash/tolvek",
        "/home/u/100%/tolvek",
        "/home/u/new\nline/tab\there",
        "/home/u/it's;&|<>~*?#()/tolvek",
        "/home/u/\\\\two\\\\",
    };
    for (const auto& path : paths) {
        // The true flag quotes even a path that needs no quoting, as the next test shows for
        // /usr/bin/tolvek.
        const std::string value =
            quote_exec_argument(path, true) + " " + quote_exec_argument("--autostart", false);
        EXPECT_EQ(read_exec(value), (std::vector<std::string>{path, "--autostart"})) << value;
        // A raw newline would end the key, so it must appear only as an escape.
        EXPECT_EQ(value.find('\n'), std::string::npos) << "one line: " << value;
    }
}

TEST(ExecArgument, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(quote_exec_argument("--autostart", false), "--autostart");
    EXPECT_EQ(quote_exec_argument("/usr/bin/tolvek", true), "\"/usr/bin/tolvek\"");
    // An empty argument needs quotes to exist at all. The percent sign is doubled without any
    // quoting.
    EXPECT_EQ(quote_exec_argument("", false), "\"\"");
    EXPECT_EQ(quote_exec_argument("a b", false), "\"a b\"");
    EXPECT_EQ(quote_exec_argument("50%", false), "50%%");
    // A literal backslash in a quoted argument takes four in the file.
    EXPECT_EQ(quote_exec_argument("a\\b", false), "\"a\\\\\\\\b\"");
}

TEST(AutostartEntry, IsTheWholeEntryForTheSession) {
    EXPECT_EQ(
        make_autostart_entry("Tolvek", "com.tolvek.desktop", "/usr/bin/tolvek", {"--autostart"}),
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tolvek\n"
        "Icon=com.tolvek.desktop\n"
        "Exec=\"/usr/bin/tolvek\" --autostart\n"
        "X-GNOME-Autostart-enabled=true\n");
    // Name and Icon get the file's string escapes, \n and \t, but no quotes. An empty argument
    // list leaves Exec with the quoted program alone.
    EXPECT_EQ(make_autostart_entry("Two\nLines", "i\tcon", "/p", {}),
              "[Desktop Entry]\nType=Application\nName=Two\\nLines\nIcon=i\\tcon\n"
              "Exec=\"/p\"\nX-GNOME-Autostart-enabled=true\n");
}

struct EnabledCase {
    const char* name;
    const char* text;
    bool enabled;
};

class AutostartEnabled : public testing::TestWithParam<EnabledCase> {};

TEST_P(AutostartEnabled, ReadsTheSwitchesOfTheDesktopEntryGroup) {
    EXPECT_EQ(autostart_entry_enabled(GetParam().text), GetParam().enabled) << GetParam().text;
}

// Only Hidden=true or X-GNOME-Autostart-enabled=false in the entry's group switch it off. Spaces
// around the equals sign and a trailing carriage return are accepted, and an empty text counts as
// enabled.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutostartEnabled,
    testing::Values(
        EnabledCase{"plain_entry", "[Desktop Entry]\nType=Application\nExec=x\n", true},
        EnabledCase{"hidden", "[Desktop Entry]\nHidden=true\n", false},
        EnabledCase{"hidden_spaced_with_crlf", "[Desktop Entry]\nHidden = true\r\n", false},
        EnabledCase{"not_hidden", "[Desktop Entry]\nHidden=false\n", true},
        EnabledCase{"gnome_disabled", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        EnabledCase{"gnome_enabled", "[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
        // Only the entry's own group counts; comments are no keys.
        EnabledCase{"hidden_in_another_group",
                    "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},
        EnabledCase{"commented_out", "[Desktop Entry]\n# Hidden=true\n", true},
        EnabledCase{"empty_text", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvek::desktop
