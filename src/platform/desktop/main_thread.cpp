#include "platform/desktop/main_thread.h"

#include <QObject>
#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/system.h"

namespace tolvek::desktop {

namespace {

// Written once by run_app on the main thread, before any other thread exists.
std::atomic<std::thread::id> MAIN_THREAD{};

// Guards the queue, the closed flag and the completions of waited-for work;
// never destroyed.
std::mutex& loop_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::condition_variable& loop_done() {
    static auto* condvar = new std::condition_variable;
    return *condvar;
}
std::atomic<bool> CLOSED{false};  // set under loop_mutex
bool OPEN = false;                // under loop_mutex

// The tasks for the main thread, oldest first from NEXT on, under
// loop_mutex. Emptied in place, so that a task a second costs no
// allocation. An eventfd wakes the loop when the queue stops being empty;
// created once, never closed.
std::vector<std::function<void()>>& queue() {
    static auto* tasks = new std::vector<std::function<void()>>;
    return *tasks;
}
std::size_t NEXT = 0;
int WAKE_FD = -1;

void run_task(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        write_to_stderr(std::string("a main-thread task failed: ") + e.what() + "\n");
    } catch (...) {
        write_to_stderr("a main-thread task failed\n");
    }
}

// Main thread. A task may run a loop of its own, which comes back here; the
// queue is taken one task at a time, so that nothing runs twice.
void run_queued_tasks() {
    std::uint64_t count = 0;
    while (::read(WAKE_FD, &count, sizeof count) < 0 && errno == EINTR) {
    }
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(loop_mutex());
            auto& tasks = queue();
            if (NEXT == tasks.size()) {
                tasks.clear();
                NEXT = 0;
                return;
            }
            task = std::move(tasks[NEXT++]);
        }
        run_task(task);
    }
}

}  // namespace

void set_main_thread() { MAIN_THREAD.store(std::this_thread::get_id()); }

bool is_main_thread() { return MAIN_THREAD.load() == std::this_thread::get_id(); }

void open_main_loop(QObject* dispatcher) {
    if (WAKE_FD < 0) WAKE_FD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (WAKE_FD < 0) return;  // without it nothing can be posted: posts fail
    auto* notifier = new QSocketNotifier(WAKE_FD, QSocketNotifier::Read, dispatcher);
    QObject::connect(notifier, &QSocketNotifier::activated, dispatcher, [] { run_queued_tasks(); });
    std::lock_guard lock(loop_mutex());
    if (!CLOSED.load()) OPEN = true;
}

void close_main_loop() {
    {
        std::lock_guard lock(loop_mutex());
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
        std::lock_guard lock(loop_mutex());
        if (CLOSED.load() || !OPEN) return false;
        auto& tasks = queue();
        wake = NEXT == tasks.size();
        tasks.push_back(std::move(task));
    }
    if (wake) {
        const std::uint64_t one = 1;
        while (::write(WAKE_FD, &one, sizeof one) < 0 && errno == EINTR) {
        }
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
            std::lock_guard lock(loop_mutex());
            *done = true;
        }
        loop_done().notify_all();
    });
    if (!posted) return false;
    std::unique_lock lock(loop_mutex());
    loop_done().wait(lock, [&] { return *done || CLOSED.load(); });
    return *done;
}

}  // namespace tolvek::desktop
