#include "shell/second_launch.h"

#include <algorithm>
#include <string_view>

#include "platform/system.h"
#include "shell/log_file.h"
#include "shell/main_thread_place.h"
#include "shell/main_window.h"

namespace tolvek {

namespace {

constexpr std::string_view DEBUG_HOLD_FLAG = "--debug-hold-main";
constexpr std::uint64_t DEBUG_HOLD_SECONDS = 20;

}  // namespace

void on_second_launch(const AppHandle& app, std::vector<std::string> arguments,
                      std::string /*working_directory*/) {
    MainThreadPlaceGuard place(MainThreadPlace::SecondLaunch);
    const bool hold =
        std::any_of(arguments.begin(), arguments.end(),
                    [](const std::string& argument) { return argument == DEBUG_HOLD_FLAG; });
    if (!hold) {
        open_main_window(app);
        return;
    }
    log_line("debug: holding the main thread for " + std::to_string(DEBUG_HOLD_SECONDS) + "s (" +
             std::string(DEBUG_HOLD_FLAG) + ")");
    {
        // Blocks the main thread on purpose, so that the hang watchdog can be
        // exercised on a running instance.
        MainThreadPlaceGuard held(MainThreadPlace::DebugHold);
        (void)sleep_for(DEBUG_HOLD_SECONDS, 0);
    }
}

}  // namespace tolvek
