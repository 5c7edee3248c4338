#pragma once

// The single-instance guard's two halves: taking the guard before the GUI
// exists (a later start hands its command line over here and ends), and the
// listener that gives the running instance what later starts send.

#include <string>

#include "platform/result.h"
#include "platform/shell.h"
#include "platform/single_instance.h"

namespace tolvek::desktop {

struct InstanceGuard {
    int listen_fd = -1;
    std::string socket_path;
};

// The first instance gets the guard: the lock file held and the socket
// listening. A later start sends its arguments and working directory to the
// first one, waits for the answer and ends the process with exit code 0; it
// never returns. An error when neither is possible.
Result<InstanceGuard, ShellError> take_instance_guard(const std::string& identifier);

// Starts the background thread that accepts later starts; each one's message
// goes to the handler on the main thread. Call from the main thread once
// posting to it works.
Result<void, ShellError> start_instance_listener(InstanceGuard guard, AppHandle app,
                                                 SecondLaunchHandler handler);

}  // namespace tolvek::desktop
