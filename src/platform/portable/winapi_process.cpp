// The process calls named after their Windows originals: a process handle is
// a pidfd, waiting on it is a poll with the deadline, ending the own process
// is _exit.

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/winapi.h"

namespace tolvek::winapi {

struct ProcessHandle::Impl {
    int pidfd = -1;
    ~Impl() {
        if (pidfd >= 0) ::close(pidfd);
    }
};

std::optional<ProcessHandle> OpenProcess(std::uint32_t, bool, std::uint32_t process_id) {
    // Id 0 and ids beyond pid_t name no process that can be waited for.
    if (process_id == 0 || process_id > 0x7FFFFFFFu) return std::nullopt;
    long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0u);
    if (fd < 0) return std::nullopt;
    ProcessHandle handle;
    handle.impl = std::make_shared<ProcessHandle::Impl>();
    handle.impl->pidfd = static_cast<int>(fd);  // pidfds are close-on-exec
    return handle;
}

std::uint32_t WaitForSingleObject(const ProcessHandle& process, std::uint32_t timeout_ms) {
    if (!process.impl || process.impl->pidfd < 0) return WAIT_FAILED;
    // A real wait on the operating system, so the real clock.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd entry{process.impl->pidfd, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) return WAIT_OBJECT_0;
        if (ready == 0) {
            if (left.count() == 0) return WAIT_TIMEOUT;
            continue;
        }
        if (errno != EINTR) return WAIT_FAILED;
    }
}

bool CloseHandle(ProcessHandle& process) {
    if (!process.impl) return false;
    process.impl.reset();
    return true;
}

std::uint32_t GetCurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

void TerminateProcess(int exit_code) { ::_exit(exit_code); }

}  // namespace tolvek::winapi
