#pragma once

// The test platform's outside opener (ShellExecuteW) and COM start-up. Their
// calls take no application handle, so their state is process-wide: a test
// sets the answer before the code under test asks, and resets it afterwards.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::fake {

struct ShellExecuteCall {
    std::string verb;
    std::string file;
    int show_command = 0;
    // The flags of the last CoInitializeEx on the calling thread, if any.
    std::optional<std::uint32_t> com_flags;
};

// What ShellExecuteW answers (greater than 32: handed over).
void set_shell_execute_result(std::intptr_t result);
// While held, each call is recorded and then waits for the release.
void hold_shell_execute(bool held);
// Answers 42, lets held calls go and forgets every call.
void reset_shell_execute();
std::vector<ShellExecuteCall> shell_execute_calls();
// Waits until at least count calls came in; false on time-out.
bool wait_for_shell_execute_calls(std::size_t count,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tolvek::fake
