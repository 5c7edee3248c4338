// The outside opener: ShellExecuteW "open" hands the address to xdg-open,
// started directly (no shell) with the address as its one argument, and takes
// its exit status as the answer. There is no COM here.

#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "platform/desktop/shell_log.h"
#include "platform/portable/system_internal.h"
#include "platform/system.h"
#include "platform/winapi.h"

namespace tolvek::winapi {

namespace {

// Any value above 32 means "handed over"; these two are Windows's own
// "file not found" and "no application for the verb".
constexpr std::intptr_t HANDED_OVER = 42;
constexpr std::intptr_t SE_ERR_FNF = 2;
constexpr std::intptr_t SE_ERR_NOASSOC = 31;
// xdg-open ends as soon as the desktop's opener has the address; only its
// fallback runs the browser in the foreground.
constexpr std::chrono::seconds OPENER_WAIT{30};
// xdg-open's status when it finds nothing to open the address with.
constexpr int XDG_OPEN_NO_METHOD = 3;

// Every refused link is logged by the caller; why none can open is said once
// a run (written by the outside-link threads).
std::atomic<bool> OPENER_MISSING_SAID{false};
std::atomic<bool> NO_BROWSER_SAID{false};

void say_once(std::atomic<bool>& said, std::string_view message) {
    if (!said.exchange(true)) desktop::shell_log(message);
}

// The exit status of the child, or nothing when a signal ended it or it
// cannot be waited for.
std::optional<int> reap(pid_t pid) {
    int status = 0;
    if (posix::retry_on_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return std::nullopt;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace

std::int32_t CoInitializeEx(std::uint32_t /*flags*/) { return S_OK; }

std::intptr_t ShellExecuteW(std::string_view verb, std::string_view file, int /*show_command*/) {
    if (verb != "open") return SE_ERR_NOASSOC;
    // xdg-open takes a leading "-" for an option and knows no "--"; a NUL
    // would cut the argument short and open some other address.
    if (file.empty() || file.front() == '-' || file.find('\0') != std::string_view::npos) {
        return SE_ERR_FNF;
    }
    auto started = spawn_process("xdg-open", {std::string(file)});
    if (!started) {
        if (started.error().code == ENOENT) {
            say_once(OPENER_MISSING_SAID,
                     "outside: outside links cannot be opened: xdg-open is missing "
                     "(Debian package xdg-utils)");
        }
        return SE_ERR_FNF;
    }
    const auto pid = static_cast<pid_t>(*started);

    auto ended = wait_for_process_exit(*started, OPENER_WAIT);
    if (ended && !*ended) {
        // Still running: the browser itself has the address (xdg-open's
        // fallback). Reaped once it ends; should no thread be had, the child
        // only stays a zombie until the program ends.
        (void)spawn_thread("opener_reaper", [pid] { (void)reap(pid); });
        return HANDED_OVER;
    }
    // Ended, or it cannot be watched with a deadline: wait for its status.
    const std::optional<int> status = reap(pid);
    if (status == XDG_OPEN_NO_METHOD) {
        say_once(NO_BROWSER_SAID,
                 "outside: outside links cannot be opened: xdg-open finds no program for "
                 "web addresses (no default web browser is set up)");
    }
    return status == 0 ? HANDED_OVER : SE_ERR_FNF;
}

}  // namespace tolvek::winapi
