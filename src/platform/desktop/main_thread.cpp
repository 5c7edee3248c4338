#include "platform/desktop/main_thread.h"

#include <QObject>
#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/portable/system_internal.h"
#include "platform/system.h"

namespace tolvek::desktop {

namespace {

// Written once by run_app on the main thread, before any other thread exists.
std::atomic<std::thread::id> MAIN_THREAD{};

// Guards the queue, the closed flag and the completions of waited-for work;
// never destroyed.
Mutex& loop_mutex() {
    static auto* mutex = new Mutex;
    return *mutex;
}
std::condition_variable& loop_done() {
    static auto* condvar = new std::condition_variable;
    return *condvar;
}
bool OPEN TOLVEK_GUARDED_BY(loop_mutex()) = false;
std::atomic<bool> CLOSED{false};  // set under loop_mutex

// The tasks for the main thread, oldest first from `next` on, under
// loop_mutex; never destroyed. Emptied in place, so that a task a second
// costs no allocation. An eventfd wakes the loop when the queue stops being
// empty; created once, never closed.
struct TaskQueue {
    std::vector<std::function<void()>> tasks;
    std::size_t next = 0;
};
TaskQueue& queue() {
    static auto* tasks = new TaskQueue;
    return *tasks;
}
int WAKE_FD = -1;  // written once on the main thread before the loop opens

void run_task(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        write_to_stderr(std::string("a main-thread task failed: ") + e.what() + "\n");
    } catch (...) {
        write_to_stderr("a main-thread task failed\n");
    }
}

// Main thread. The queue is taken one task at a time, so that nothing runs
// twice. A task that ran a loop of its own would hold the tasks behind it
// until it returned; none does.
void run_queued_tasks() {
    std::uint64_t count = 0;
    (void)posix::retry_on_eintr([&] { return ::read(WAKE_FD, &count, sizeof count); });
    for (;;) {
        std::function<void()> task;
        {
            MutexLock lock(loop_mutex());
            TaskQueue& q = queue();
            if (q.next == q.tasks.size()) {
                q.tasks.clear();
                q.next = 0;
                return;
            }
            task = std::move(q.tasks[q.next++]);
        }
        run_task(task);
    }
}

}  // namespace

void set_main_thread() { MAIN_THREAD.store(std::this_thread::get_id()); }

bool is_main_thread() { return MAIN_THREAD.load() == std::this_thread::get_id(); }

void main_thread_violated(const char* file, int line) {
    write_to_stderr(std::string(file) + ":" + std::to_string(line) +
                    ": main-thread-only state touched on another thread\n");
    std::abort();
}

void open_main_loop(QObject* dispatcher) {
    if (WAKE_FD < 0) WAKE_FD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (WAKE_FD < 0) return;  // without it nothing can be posted: posts fail
    auto* notifier = new QSocketNotifier(WAKE_FD, QSocketNotifier::Read, dispatcher);
    QObject::connect(notifier, &QSocketNotifier::activated, dispatcher, [] { run_queued_tasks(); });
    MutexLock lock(loop_mutex());
    if (!CLOSED.load()) OPEN = true;
}

void close_main_loop() {
    {
        MutexLock lock(loop_mutex());
        CLOSED.store(true);
        OPEN = false;
    }
    loop_done().notify_all();
}

bool main_loop_closed() { return CLOSED.load(); }

ShellError loop_closed_error() { return ShellError{"the event loop is not running"}; }

bool post_to_main(std::function<void()> task) {
    bool wake = false;
    {
        MutexLock lock(loop_mutex());
        if (CLOSED.load() || !OPEN) return false;
        TaskQueue& q = queue();
        wake = q.next == q.tasks.size();
        q.tasks.push_back(std::move(task));
    }
    if (wake) {
        const std::uint64_t one = 1;
        (void)posix::retry_on_eintr([&] { return ::write(WAKE_FD, &one, sizeof one); });
    }
    return true;
}

bool run_on_main_and_wait(const std::function<void()>& work) {
    if (is_main_thread()) {
        run_task(work);
        return true;
    }
    auto done = std::make_shared<bool>(false);
    // The work is copied: a caller released at shutdown leaves before it runs.
    bool posted = post_to_main([work, done] {
        run_task(work);
        {
            MutexLock lock(loop_mutex());
            *done = true;
        }
        loop_done().notify_all();
    });
    if (!posted) return false;
    MutexLock lock(loop_mutex());
    loop_done().wait(lock.native(), [&] { return *done || CLOSED.load(); });
    return *done;
}

}  // namespace tolvek::desktop
