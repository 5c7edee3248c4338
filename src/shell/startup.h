#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "platform/result.h"
#include "platform/shell.h"
#include "platform/system.h"

namespace tolvek {

// The program: reads the command line, waits for a hung predecessor,
// assembles the shell application and runs it.
void run();
bool has_autostart_flag();
// The id after the first "--after-hang", when it is a valid one.
std::optional<std::uint32_t> parse_after_hang(const std::vector<std::string>& args);

// Waits up to 10 seconds for the process to end; a process that cannot be
// opened is not waited for.
void wait_for_hung_predecessor(std::uint32_t process_id);
// The shell application with its plugins, handlers, scheme and setup hook.
AppBuilder assemble_app(std::optional<std::uint32_t> after_hang_pid);
// Starts the body on the context thread: 8 MiB of stack, named for its job.
Result<JoinHandle<AppContext>, ThreadError> start_context_thread(std::function<AppContext()> body);
// Waits for the context thread and hands over its context. A thread that
// could not start, or that failed, ends the process with exit code 101.
AppContext finish_context_thread(Result<JoinHandle<AppContext>, ThreadError> started);

}  // namespace tolvek
