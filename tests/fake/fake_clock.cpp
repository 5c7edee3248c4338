#include "fake/fake_clock.h"

#include "fake/background_threads.h"

namespace tolvek::fake {

FakeClock::FakeClock() { set_time_source(this); }

FakeClock::~FakeClock() { set_time_source(nullptr); }

MonotonicInstant FakeClock::monotonic_now() {
    std::lock_guard lock(mutex_);
    return MonotonicInstant{monotonic_};
}

SystemTime FakeClock::system_now() {
    std::lock_guard lock(mutex_);
    return SystemTime{system_};
}

void FakeClock::sleep(std::chrono::nanoseconds duration) {
    std::function<void(std::chrono::nanoseconds)> hook;
    {
        std::lock_guard lock(mutex_);
        monotonic_ += duration;
        system_ += duration;
        sleeps_.push_back(duration);
        hook = hook_;
    }
    if (hook) hook(duration);
}

void FakeClock::advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    monotonic_ += duration;
    system_ += duration;
}

void FakeClock::set_system_time(std::chrono::nanoseconds since_epoch) {
    std::lock_guard lock(mutex_);
    system_ = since_epoch;
}

std::vector<std::chrono::nanoseconds> FakeClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

void FakeClock::on_sleep(std::function<void(std::chrono::nanoseconds)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void FakeClock::park() {
    note_thread_parked();
    // Never woken: the thread stays parked until the test process ends.
    static auto* never = new std::condition_variable;
    static auto* mutex = new std::mutex;
    std::unique_lock lock(*mutex);
    for (;;) never->wait(lock);
}

}  // namespace tolvek::fake
