/*
 * Writes an XDG autostart entry and reads whether one is switched on. make_autostart_entry builds
 * the Exec line from quote_exec_argument, which quotes and escapes one argument and then passes
 * the result through escape_desktop_value, the same escaping used for Name and Icon.
 * autostart_entry_enabled scans an entry's text line by line, looking only at keys in the "Desktop
 * Entry" group.
 */
#include "platform/desktop/desktop_entry.h"

namespace tolvek::desktop {

namespace {

// An argument holding any of these characters is put in double quotes; any other non-empty
// argument is written bare.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // A trailing carriage return is trimmed too, so files with CRLF line ends read like LF ones.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

// Examples: "a b$" becomes "a b\$" inside quotes, and the second escaping turns that backslash
// into two. "50%" becomes 50%% even without quotes, and an empty argument becomes "".
std::string quote_exec_argument(std::string_view argument, bool always_quote) {
    bool quote = always_quote || argument.empty() ||
                 argument.find_first_of(RESERVED) != std::string_view::npos;
    std::string out;
    if (quote) out += '"';
    for (char c : argument) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (quote) out += '"';
    // The file's string escapes are undone before the quoting is read.
    return escape_desktop_value(out);
}

std::string escape_desktop_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string make_autostart_entry(std::string_view name, std::string_view icon,
                                 std::string_view program,
                                 const std::vector<std::string>& arguments) {
    std::string exec = quote_exec_argument(program, true);
    for (const auto& argument : arguments) {
        exec += ' ';
        exec += quote_exec_argument(argument, false);
    }
    std::string entry = "[Desktop Entry]\n";
    entry += "Type=Application\n";
    entry += "Name=" + escape_desktop_value(name) + "\n";
    entry += "Icon=" + escape_desktop_value(icon) + "\n";
    entry += "Exec=" + exec + "\n";
    entry += "X-GNOME-Autostart-enabled=true\n";
    return entry;
}

// Keys are read only inside the "Desktop Entry" group, and a later line overrides an earlier one.
// Hidden counts only when it is exactly "true", and the GNOME key only switches the entry off when
// it is exactly "false". An entry with neither key counts as on.
bool autostart_entry_enabled(std::string_view text) {
    bool in_entry = false;
    bool hidden = false;
    bool gnome_enabled = true;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        // A last line without a line feed is still read, because npos ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry) continue;
        auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, equals));
        std::string_view value = trim(line.substr(equals + 1));
        if (key == "Hidden") hidden = value == "true";
        if (key == "X-GNOME-Autostart-enabled") gnome_enabled = value != "false";
    }
    return !hidden && gnome_enabled;
}

}  // namespace tolvek::desktop
