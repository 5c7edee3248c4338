/*
 * Stops the process with exit code 101 for failures treated as impossible, and makes a refused
 * thread start one of them by handing its reason to fatal_stop.
 */
#include "shell/fatal.h"

#include <string>

#include "platform/system.h"

namespace tolvek {

void fatal_stop(std::string_view message) {
    std::string text(message);
    text.push_back('\n');
    write_to_stderr(text);
    exit_process(101);
}

void spawn_or_die(std::string_view name, std::function<void()> body) {
    auto started = spawn_thread(name, std::move(body));
    if (started) return;
    const ThreadError& error = started.error();
    // An error that carries no message of its own is described by the text of its operating-system
    // error code.
    const std::string reason = error.message.empty() ? format_os_error(error.code) : error.message;
    fatal_stop("failed to spawn thread: " + reason);
}

}  // namespace tolvek
