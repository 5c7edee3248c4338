/*
 * Records each ShellExecuteW call together with the calling thread's last CoInitializeEx flags,
 * and answers with a result the test sets. All of this lives in one process-wide struct behind a
 * single mutex. After recording a call, ShellExecuteW signals `arrived`. While the hold is on, it
 * then blocks on `released` until hold_shell_execute(false) or reset_shell_execute lets it go. A
 * test can wait_for_shell_execute_calls, inspect the held call, and then release it.
 */
#include "fake/fake_shell_execute.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/winapi.h"

namespace tolvek::fake {

namespace {

struct ShellExecuteState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::condition_variable released;
    // Starts at the same 42 that reset_shell_execute restores.
    std::intptr_t result = 42;
    bool held = false;
    std::vector<ShellExecuteCall> calls;
};

// Leaked: outside-link threads of earlier tests may still reach it at exit.
ShellExecuteState& shell_execute_state() {
    static auto* state = new ShellExecuteState;
    return *state;
}

// Thread-local, so each call sees only the flags set on its own thread; a thread that never called
// CoInitializeEx records nothing.
thread_local std::optional<std::uint32_t> THREAD_COM_FLAGS;

}  // namespace

void set_shell_execute_result(std::intptr_t result) {
    std::lock_guard lock(shell_execute_state().mutex);
    shell_execute_state().result = result;
}

void hold_shell_execute(bool held) {
    auto& state = shell_execute_state();
    std::lock_guard lock(state.mutex);
    state.held = held;
    if (!held) state.released.notify_all();
}

void reset_shell_execute() {
    // Called before the lock_guard below, because hold_shell_execute takes the same non-recursive
    // mutex itself.
    hold_shell_execute(false);
    std::lock_guard lock(shell_execute_state().mutex);
    shell_execute_state().result = 42;
    shell_execute_state().calls.clear();
}

std::vector<ShellExecuteCall> shell_execute_calls() {
    std::lock_guard lock(shell_execute_state().mutex);
    return shell_execute_state().calls;
}

bool wait_for_shell_execute_calls(std::size_t count, std::chrono::milliseconds timeout) {
    auto& state = shell_execute_state();
    std::unique_lock lock(state.mutex);
    // The predicate is checked before any wait, so calls that came in earlier return true at once.
    return state.arrived.wait_for(lock, timeout, [&] { return state.calls.size() >= count; });
}

}  // namespace tolvek::fake

namespace tolvek::winapi {

std::int32_t CoInitializeEx(std::uint32_t flags) {
    fake::THREAD_COM_FLAGS = flags;
    return S_OK;
}

std::intptr_t ShellExecuteW(std::string_view verb, std::string_view file, int show_command) {
    auto& state = fake::shell_execute_state();
    std::unique_lock lock(state.mutex);
    // Recorded before the hold is checked, so a held call is already visible to
    // shell_execute_calls.
    state.calls.push_back(fake::ShellExecuteCall{std::string(verb), std::string(file), show_command,
                                                 fake::THREAD_COM_FLAGS});
    state.arrived.notify_all();
    state.released.wait(lock, [&] { return !state.held; });
    // Read after the release, so a result set while the call was held is the one returned.
    return state.result;
}

}  // namespace tolvek::winapi
