#pragma once

// The test platform's main thread: a thread of its own that runs posted tasks
// one after another, as the desktop's event loop does.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvek::fake {

class MainLoop {
public:
    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Queues the task; false once the loop has stopped.
    bool post(std::function<void()> task);
    // Runs the task on the loop and waits for it (directly when already there).
    void run_sync(const std::function<void()>& task);
    bool on_loop_thread() const;
    // Waits until every task posted so far has run.
    void drain();
    // How many tasks have run so far.
    std::uint64_t tasks_run() const;
    void stop();
    bool stopped() const;

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> tasks_;
    bool busy_ = false;
    std::uint64_t ran_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tolvek::fake
