#pragma once

// The autostart switch: the per-user entry that starts the program with the
// desktop session, carrying the extra arguments it was registered with.

#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/shell.h"

namespace tolvek {

struct AutostartError {
    std::string message;
};

Plugin init_autostart(std::vector<std::string> extra_args);

Result<bool, AutostartError> is_autostart_enabled(const AppHandle& app);
// Writes the entry with the program's current path and the extra arguments.
Result<void, AutostartError> enable_autostart(const AppHandle& app);
Result<void, AutostartError> disable_autostart(const AppHandle& app);
std::string format_autostart_error(const AutostartError& error);

}  // namespace tolvek
