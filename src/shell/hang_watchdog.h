#pragma once

// The hang watchdog: a background thread pings the main thread once a second
// and measures how long the ping stays unanswered. At 4 seconds it warns with
// the place the main thread was last seen in, at 8 seconds it writes a
// minidump into the log folder (keeping the newest three), at 15 seconds it
// starts a new copy of the program with "--after-hang" and its own process id
// and ends the hung process with exit code 2. A stop of the whole process
// (known by its SIGCONT) or a suspend of the machine (known by the boot-time
// clock) starts the count again; a watchdog that is only late does not. An
// end that a signal asked for gets no dump and no new copy: when the main
// thread has not begun to end 3 seconds after the watchdog saw it, the
// process ends itself with 128 plus the signal's number. The watchdog's own
// log lines never hold it for long.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/result.h"
#include "platform/shell.h"

namespace tolvek {

// The ms_since_start of the main thread's last answer: set by
// start_hang_watchdog, then only by answer_watchdog_ping (main thread); read
// by the watchdog.
extern std::atomic<std::uint64_t> LAST_PING_ANSWER_MS;
// A ping is posted and not yet answered: set by the watchdog, cleared by the
// answer on the main thread. At most one ping is ever in flight.
extern std::atomic<bool> PING_PENDING;

// Starts the detached watchdog thread; a refused start is the fatal stop.
void start_hang_watchdog(AppHandle app);
// The thread body: returns only when a ping cannot be posted (the event loop
// is gone), or when the time source stops its loop.
void hang_watchdog_thread(AppHandle app);
// The main-thread task the watchdog posts; marks no place.
void answer_watchdog_ping();
// Writes "hang-YYYYMMDD-HHMMSS.dmp" (UTC) into the log folder and keeps the
// newest three dumps there; the file's path, or an error text.
Result<std::string, std::string> write_hang_minidump();
// Starts a new copy with "--after-hang" and the own process id and ends the
// process at once with exit code 2; after an end request, only ends it, with
// the request's code.
[[noreturn]] void relaunch_after_hang();

}  // namespace tolvek
