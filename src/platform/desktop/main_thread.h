#pragma once

// The main thread and its event loop: posting tasks to it from any thread,
// and carrying out an operation there while the calling thread waits. Once the
// loop has ended, posting fails and every waiting caller is released with an
// error, so nothing waits on a loop that will never run again.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/result.h"
#include "platform/shell.h"

class QObject;

namespace tolvek::desktop {

// The thread that calls run_app.
void set_main_thread();
bool is_main_thread();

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
