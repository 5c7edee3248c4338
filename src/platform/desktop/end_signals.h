#pragma once

// SIGTERM, SIGINT and SIGHUP (a session that ends, systemctl --user stop,
// kill, Ctrl+C) end the program the way Quit does. The handler only writes
// the signal's number to a pipe that the event loop reads; a second signal
// while the first one's end is under way (or while the event loop cannot get
// to it) ends the process at once, with 128 plus its number.

#include <functional>

#include "platform/result.h"
#include "platform/shell.h"

class QObject;

namespace tolvek::desktop {

// Installs the handlers; called again once the web engine has started, as
// the engine sets these signals back to their defaults. Fails only when the
// pipe cannot be made. Main thread.
Result<void, ShellError> catch_end_signals();

// Calls on_signal on the main thread with the first signal caught, also one
// caught before this call. Main thread, once the GUI application exists.
void watch_end_signals(QObject* parent, std::function<void(int signal)> on_signal);

// "SIGTERM", "SIGINT", "SIGHUP".
const char* end_signal_name(int signal);

}  // namespace tolvek::desktop
