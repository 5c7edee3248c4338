#pragma once

// The reminder poll: every 30 seconds, the due reminders of the web
// application's desktop API shown as toasts, then acknowledged by tag.

#include <string_view>

#include "platform/shell.h"

namespace tolvek {

// Starts the one poll thread of the process, detached. Called once by the
// setup hook on the main thread; a refused thread is the fatal stop.
void start_reminder_poll(const AppHandle& app);
// The thread body: the guarded poll under the job name "the reminder poll".
// Returns only after a crash of the poll was reported, or once the time
// source stopped the loop.
void reminder_poll_thread(AppHandle app);
void reminder_poll_job(AppHandle report_app, std::string_view job_name, AppHandle app);
// Endless: a pause of 30 seconds, then one round. Returns only when the time
// source stops it (see sleep_for).
void reminder_poll_loop(const AppHandle& app);

}  // namespace tolvek
