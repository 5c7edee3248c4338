#pragma once

// The single-instance guard: every later start hands its arguments and working
// directory to the first instance's callback, on that instance's main thread,
// and then ends with exit code 0.

#include <functional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace tolvek {

using SecondLaunchHandler = std::function<void(
    const AppHandle& app, std::vector<std::string> arguments, std::string working_directory)>;

Plugin init_single_instance(SecondLaunchHandler handler);

}  // namespace tolvek
