#pragma once

#include <functional>
#include <string_view>

namespace tolvek {

// Writes the message to standard error (never to the log file) and ends the
// process with exit code 101. Only for failures the program treats as
// impossible.
[[noreturn]] void fatal_stop(std::string_view message);

// Starts a detached background thread named after its job; a refused start
// is the fatal stop "failed to spawn thread".
void spawn_or_die(std::string_view name, std::function<void()> body);

}  // namespace tolvek
