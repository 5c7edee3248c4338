#include "platform/desktop/main_thread.h"

#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "platform/system.h"

namespace tolvek::desktop {

namespace {

// Written once by run_app on the main thread, before any other thread exists.
std::atomic<std::thread::id> MAIN_THREAD{};

// Guards the dispatcher, the closed flag and the completions of waited-for
// work; never destroyed.
Mutex& loop_mutex() {
    static auto* mutex = new Mutex;
    return *mutex;
}
std::condition_variable& loop_done() {
    static auto* condvar = new std::condition_variable;
    return *condvar;
}
QObject* DISPATCHER TOLVEK_GUARDED_BY(loop_mutex()) = nullptr;
std::atomic<bool> CLOSED{false};  // set under loop_mutex

void run_task(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        write_to_stderr(std::string("a main-thread task failed: ") + e.what() + "\n");
    } catch (...) {
        write_to_stderr("a main-thread task failed\n");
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
    MutexLock lock(loop_mutex());
    if (!CLOSED.load()) DISPATCHER = dispatcher;
}

void close_main_loop() {
    {
        MutexLock lock(loop_mutex());
        CLOSED.store(true);
        DISPATCHER = nullptr;
    }
    loop_done().notify_all();
}

bool main_loop_closed() { return CLOSED.load(); }

ShellError loop_closed_error() { return ShellError{"the event loop is not running"}; }

bool post_to_main(std::function<void()> task) {
    MutexLock lock(loop_mutex());
    if (CLOSED.load() || DISPATCHER == nullptr) return false;
    return QMetaObject::invokeMethod(
        DISPATCHER, [task = std::move(task)] { run_task(task); }, Qt::QueuedConnection);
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
