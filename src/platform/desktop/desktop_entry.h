#pragma once

// The XDG autostart entry as text: writing one that starts the program with
// its arguments, and reading whether an entry found on disk is switched on.

#include <string>
#include <string_view>
#include <vector>

namespace tolvek::desktop {

// One argument of an Exec key: quoted when it holds a reserved character (or
// always, when asked), with '"', '`', '$' and '\' escaped inside the quotes and
// '%' doubled, then escaped again as a string value of the file.
std::string quote_exec_argument(std::string_view argument, bool always_quote);

// A string value of the file: backslash, line feed, tab and carriage return
// written as escapes.
std::string escape_desktop_value(std::string_view value);

// The whole entry: Type, Name, Icon (a name of the icon theme), Exec (the
// program, always quoted, then the arguments) and the GNOME switch.
std::string make_autostart_entry(std::string_view name, std::string_view icon,
                                 std::string_view program,
                                 const std::vector<std::string>& arguments);

// Whether the entry's "Desktop Entry" group leaves it switched on: not
// Hidden=true and not X-GNOME-Autostart-enabled=false.
bool autostart_entry_enabled(std::string_view text);

}  // namespace tolvek::desktop
