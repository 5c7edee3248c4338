/*
 * Runs posted tasks one at a time on a thread of its own. Everything is guarded by one mutex. post
 * and run_sync feed the queue, and run pops each task and runs it with the lock released. drain,
 * tasks_run and stopped read the shared flags and the counter. stop sets the flag that ends run
 * and releases every waiter.
 */
#include "fake/main_loop.h"

#include <future>

namespace tolvek::fake {

// The thread starts in the initialiser, so thread_ is declared last and is built after the mutex,
// queue and flags that run uses.
MainLoop::MainLoop() : thread_([this] { run(); }) {}

MainLoop::~MainLoop() {
    stop();
    // The last handle can go on the loop's own thread, which cannot join itself.
    if (thread_.joinable()) thread_.detach();
}

bool MainLoop::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    wake_.notify_one();
    return true;
}

void MainLoop::run_sync(const std::function<void()>& task) {
    if (on_loop_thread()) {
        task();
        return;
    }
    std::promise<void> done;
    if (!post([&] {
            task();
            done.set_value();
        })) {
        return;
    }
    done.get_future().wait();
}

bool MainLoop::on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

void MainLoop::drain() {
    std::unique_lock lock(mutex_);
    // Also returns once stopping is set, so drain never waits on a loop that will run nothing
    // more.
    idle_.wait(lock, [this] { return (tasks_.empty() && !busy_) || stopping_; });
}

std::uint64_t MainLoop::tasks_run() const {
    std::lock_guard lock(mutex_);
    return ran_;
}

void MainLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
        wake_.notify_all();
        idle_.notify_all();
    }
    if (thread_.joinable() && !on_loop_thread()) thread_.join();
}

bool MainLoop::stopped() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void MainLoop::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
        if (stopping_) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // busy_ keeps drain waiting while the last popped task runs, even though the queue is
        // already empty by then.
        busy_ = true;
        lock.unlock();
        task();
        lock.lock();
        busy_ = false;
        ++ran_;
        if (tasks_.empty()) idle_.notify_all();
    }
}

}  // namespace tolvek::fake
