#pragma once

#include <string>
#include <vector>

#include "platform/shell.h"

namespace tolvek {

// Called on the running instance's main thread for each later start.
void on_second_launch(const AppHandle& app, std::vector<std::string> arguments,
                      std::string working_directory);

}  // namespace tolvek
