#pragma once

// The update loop: a check at once and then after every pause of six hours,
// for the life of the process. A downloaded release puts "Restart to update"
// at the top of the tray menu (once) and is announced with "Update ready".

#include <string_view>

#include "platform/shell.h"

namespace tolvek {

// Starts the loop's detached thread; called once, last in the setup hook.
void start_update_check(const AppHandle& app);
void update_check_thread(AppHandle app);
// The guarded job "the update check": a crash ends the loop for this run.
void update_check_job(AppHandle report_app, std::string_view job_name, AppHandle app);
// Endless; returns only when the time source stops it (see sleep_for).
void update_check_loop(const AppHandle& app);

}  // namespace tolvek
