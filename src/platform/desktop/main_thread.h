#pragma once

// The main thread and its event loop: posting tasks to it from any thread,
// and carrying out an operation there while the calling thread waits. Once the
// loop has ended, posting fails and every waiting caller is released with an
// error, so nothing waits on a loop that will never run again.

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <utility>

#include "platform/result.h"
#include "platform/shell.h"

class QObject;

namespace tolvek::desktop {

// The thread that calls run_app.
void set_main_thread();
bool is_main_thread();

// Stops the process with the file and line of the call when it is not on the
// main thread: a fault of the program, caught in debug builds.
[[noreturn]] void main_thread_violated(const char* file, int line);

#ifdef NDEBUG
#define TOLVEK_DCHECK_MAIN_THREAD() static_cast<void>(0)
#else
#define TOLVEK_DCHECK_MAIN_THREAD()      \
    (::tolvek::desktop::is_main_thread() \
         ? static_cast<void>(0)          \
         : ::tolvek::desktop::main_thread_violated(__FILE__, __LINE__))
#endif

// A member that only the main thread may touch (Qt objects, the state of the
// main thread's handlers). Debug builds check every access and name the
// accessing line; release builds keep the bare value.
template <class T>
class MainThreadOnly {
public:
    MainThreadOnly() = default;
    explicit MainThreadOnly(T value) : value_(std::move(value)) {}
#ifdef NDEBUG
    T& get() { return value_; }
    const T& get() const { return value_; }
#else
    T& get(std::source_location at = std::source_location::current()) {
        check(at);
        return value_;
    }
    const T& get(std::source_location at = std::source_location::current()) const {
        check(at);
        return value_;
    }
#endif

private:
#ifndef NDEBUG
    static void check(const std::source_location& at) {
        if (!is_main_thread()) main_thread_violated(at.file_name(), static_cast<int>(at.line()));
    }
#endif
    T value_{};
};

// Opens the loop for posts once the GUI application exists; the dispatcher
// is a QObject of the main thread.
void open_main_loop(QObject* dispatcher);
// No more posts; waiting callers are released. Idempotent.
void close_main_loop();
bool main_loop_closed();

ShellError loop_closed_error();

// Queues the task on the main thread; false when the loop is not open.
bool post_to_main(std::function<void()> task);

// Runs the work on the main thread and waits until it has run: directly when
// called there, else queued. False when the loop closed before it ran.
bool run_on_main_and_wait(const std::function<void()>& work);

template <class T>
Result<T, ShellError> call_on_main(const std::function<Result<T, ShellError>()>& work) {
    if (is_main_thread()) return work();
    auto result = std::make_shared<std::optional<Result<T, ShellError>>>();
    bool ran = run_on_main_and_wait([work, result] { result->emplace(work()); });
    if (!ran || !result->has_value()) return fail(loop_closed_error());
    return std::move(**result);
}

}  // namespace tolvek::desktop
