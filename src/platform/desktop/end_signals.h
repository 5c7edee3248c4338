#pragma once

// SIGTERM, SIGINT and SIGHUP (a session that ends, systemctl --user stop,
// kill, Ctrl+C) end the program the way Quit does. The system library's
// handler catches them from the start of main; until the event loop watches
// for them one ends the process at once (nothing exists yet that the end
// could lose). Once watched, the first one is recorded, where the hang
// watchdog sees it too, and written to a pipe that the event loop reads; a
// second one ends the process at once, with 128 plus its number.

#include <functional>

#include "platform/result.h"
#include "platform/shell.h"

class QObject;

namespace tolvek::desktop {

// Installs the handlers again once the web engine has started, as the engine
// sets these signals back to their defaults. Main thread.
void catch_end_signals();

// Calls on_signal on the main thread with the first end signal; from this
// call on, an end signal waits for the loop instead of ending the process at
// once. Fails only when the pipe cannot be made. Main thread, once the GUI
// application exists.
Result<void, ShellError> watch_end_signals(QObject* parent,
                                           std::function<void(int signal)> on_signal);

// "SIGTERM", "SIGINT", "SIGHUP".
const char* end_signal_name(int signal);

}  // namespace tolvek::desktop
