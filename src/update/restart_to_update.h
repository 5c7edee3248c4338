#pragma once

// "Restart to update": the waiting release goes to an install thread, which
// lets the updater start its installer (and so end the process). Before
// that, the show-after-update marker makes the next start show the window,
// and the tray icon is hidden; an installer that does not start undoes both
// and puts the release back.

#include <optional>
#include <string>

#include "platform/shell.h"
#include "update/pending_update.h"

namespace tolvek {

struct InstallJob {
    PendingUpdate pending;
    AppHandle app;
};

// On the main thread, from the tray menu.
void restart_to_update(const AppHandle& app);
void install_update_thread(InstallJob job);

// "show-after-update" in the roaming application-data folder; nothing when
// that folder cannot be resolved.
std::optional<std::string> show_after_update_marker_path(const AppHandle& app);
// True when something stood under the marker's name; it is deleted (or tried).
bool take_show_after_update_marker(const AppHandle& app);
void remove_show_after_update_marker(const AppHandle& app);

}  // namespace tolvek
