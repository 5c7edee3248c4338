#include "fake/background_threads.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/system.h"

namespace tolvek::fake {
namespace {

// One thread of the system library's, from its start to the end of its body.
struct Tracked {
    const void* waits_on = nullptr;  // set while it waits, unless let go since
};

struct Threads {
    std::mutex mutex;
    std::condition_variable changed;
    int busy = 0;
    std::vector<Tracked*> waiting;
};

// Never destroyed: detached threads change it until the process ends.
Threads& threads() {
    static auto* all = new Threads;
    return *all;
}

// Set on the threads that the observer counts.
thread_local Tracked* CURRENT = nullptr;

// Goes with the body's last copy: once the body has run, or unrun when the
// start was refused.
struct Started {
    Started() {
        std::lock_guard lock(threads().mutex);
        ++threads().busy;
    }
    ~Started() {
        auto& t = threads();
        {
            std::lock_guard lock(t.mutex);
            --t.busy;
        }
        t.changed.notify_all();
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    Tracked tracked;
};

class Counter final : public ThreadObserver {
public:
    std::function<void()> observe(std::function<void()> body) override {
        auto started = std::make_shared<Started>();
        return [body = std::move(body), started] {
            CURRENT = &started->tracked;
            body();
            CURRENT = nullptr;
        };
    }

    bool waiting(const void* what, const std::function<bool()>& came_free) override {
        if (CURRENT == nullptr) return false;
        auto& t = threads();
        {
            std::lock_guard lock(t.mutex);
            // Tried under this mutex: a holder that lets go later finds this
            // thread among the waiters.
            if (came_free && came_free()) return true;
            CURRENT->waits_on = what;
            t.waiting.push_back(CURRENT);
            --t.busy;
        }
        t.changed.notify_all();
        return false;
    }

    void done_waiting() override {
        if (CURRENT == nullptr) return;
        std::lock_guard lock(threads().mutex);
        // Already busy again when what it waited on was let go.
        if (CURRENT->waits_on != nullptr) wake(CURRENT);
    }

    void released(const void* what) override {
        auto& t = threads();
        std::lock_guard lock(t.mutex);
        // Every waiter counts as busy again, though only one may get the
        // lock: too busy a count only makes a fixture wait longer.
        std::vector<Tracked*> woken;
        for (Tracked* waiter : t.waiting) {
            if (waiter->waits_on == what) woken.push_back(waiter);
        }
        for (Tracked* waiter : woken) wake(waiter);
    }

private:
    // With the mutex held.
    static void wake(Tracked* waiter) {
        auto& t = threads();
        waiter->waits_on = nullptr;
        t.waiting.erase(std::find(t.waiting.begin(), t.waiting.end(), waiter));
        ++t.busy;
    }
};

// Installed before main, so that no thread of the program goes uncounted.
[[maybe_unused]] const bool INSTALLED = [] {
    set_thread_observer(new Counter);
    return true;
}();

}  // namespace

bool wait_for_threads_at_rest(std::chrono::milliseconds timeout) {
    auto& t = threads();
    std::unique_lock lock(t.mutex);
    return t.changed.wait_for(lock, timeout, [&] { return t.busy == 0; });
}

}  // namespace tolvek::fake
