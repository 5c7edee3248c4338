#include "fake/background_threads.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/system.h"

namespace tolvek::fake {
namespace {

struct Running {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

// Never destroyed: detached threads change it until the process ends.
Running& running() {
    static auto* counts = new Running;
    return *counts;
}

void change_running(int by) {
    auto& r = running();
    {
        std::lock_guard lock(r.mutex);
        r.count += by;
    }
    r.changed.notify_all();
}

// Goes with the body's last copy: once the body has run, or unrun when the
// start was refused.
struct Started {
    Started() { change_running(1); }
    ~Started() {
        if (!parked) change_running(-1);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    bool parked = false;
};

// Set on the threads that the observer counts.
thread_local Started* CURRENT = nullptr;

class Counter final : public ThreadObserver {
public:
    std::function<void()> observe(std::function<void()> body) override {
        auto started = std::make_shared<Started>();
        return [body = std::move(body), started] {
            CURRENT = started.get();
            body();
        };
    }
};

// Installed before main, so that no thread of the program goes uncounted.
[[maybe_unused]] const bool INSTALLED = [] {
    set_thread_observer(new Counter);
    return true;
}();

}  // namespace

bool wait_for_threads_at_rest(std::chrono::milliseconds timeout) {
    auto& r = running();
    std::unique_lock lock(r.mutex);
    return r.changed.wait_for(lock, timeout, [&] { return r.count == 0; });
}

void note_thread_parked() {
    if (CURRENT == nullptr || CURRENT->parked) return;
    CURRENT->parked = true;
    change_running(-1);
}

}  // namespace tolvek::fake
