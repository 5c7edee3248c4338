#pragma once

// Bringing the main window up (with the reload-loop guard) and the hotkey's
// toggle.

#include <cstdint>
#include <map>
#include <string>

#include "platform/shell.h"
#include "platform/system.h"
#include "platform/url.h"

namespace tolvek {

// The reload-loop guard's record for one window label.
struct ReloadWindow {
    MonotonicInstant window_start;
    std::uint32_t reloads = 0;
    bool stopped = false;
};

// Used on the main thread only; entries are never removed.
extern Guarded<std::map<std::string, ReloadWindow>>& RELOAD_GUARD;
// Labels whose stop the user was told of; never cleared, so once per run.
extern Guarded<std::map<std::string, bool>>& RELOAD_STOP_TOLD;

void show_main_window(const AppHandle& app);
void open_main_window(const AppHandle& app);
void toggle_main_window(const AppHandle& app);
// Drops the page-command query keys "hotkeys" and "toast".
void strip_page_command_keys(Url& url);

}  // namespace tolvek
