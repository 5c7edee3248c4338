#pragma once

#include <cstdint>
#include <optional>

#include "platform/shell.h"

namespace tolvek {

// The one-time start-up on the main thread, once the event loop is ready.
Result<void, ShellError> setup_hook(AppHandle& app, std::optional<std::uint32_t> after_hang_pid);

}  // namespace tolvek
