#pragma once

// The desktop platform's own messages, on their way to the sink that the
// program set (set_shell_log_sink).

#include <string_view>

namespace tolvek::desktop {

// From any thread; to standard error, as one line, while no sink is set.
void shell_log(std::string_view message);

}  // namespace tolvek::desktop
