// The process calls named after their Windows originals, on the system
// library: a process handle is its process watch (a pidfd), waiting on it is
// the system library's wait, ending the own process is exit_process.

#include "platform/winapi.h"

#include <chrono>

#include "platform/system.h"

namespace tolvek::winapi {

struct ProcessHandle::Impl {
    ProcessWatch process;
};

std::optional<ProcessHandle> OpenProcess(std::uint32_t, bool, std::uint32_t process_id) {
    auto opened = open_process(process_id);
    if (!opened) return std::nullopt;
    ProcessHandle handle;
    handle.impl = std::make_shared<ProcessHandle::Impl>(ProcessHandle::Impl{std::move(*opened)});
    return handle;
}

std::uint32_t WaitForSingleObject(const ProcessHandle& process, std::uint32_t timeout_ms) {
    if (!process.impl) return WAIT_FAILED;
    auto ended =
        wait_for_process_exit(process.impl->process, std::chrono::milliseconds(timeout_ms));
    if (!ended) return WAIT_FAILED;
    return *ended ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

bool CloseHandle(ProcessHandle& process) {
    if (!process.impl) return false;
    process.impl.reset();
    return true;
}

std::uint32_t GetCurrentProcessId() { return get_current_process_id(); }

void TerminateProcess(int exit_code) { exit_process(exit_code); }

}  // namespace tolvek::winapi
