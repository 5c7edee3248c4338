#pragma once

// A time source for tests: sleeping advances virtual time at once, so loops
// that wait seconds or hours run in microseconds. A hook sees each sleep and
// may block the sleeping thread (to hold an endless loop after some rounds).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/system.h"

namespace tolvek::fake {

class FakeClock : public TimeSource {
public:
    FakeClock();
    ~FakeClock() override;

    MonotonicInstant monotonic_now() override;
    SystemTime system_now() override;
    void sleep(std::chrono::nanoseconds duration) override;

    void advance(std::chrono::nanoseconds duration);
    void set_system_time(std::chrono::nanoseconds since_epoch);
    std::vector<std::chrono::nanoseconds> sleeps() const;
    // Called after each sleep has advanced the clock, on the sleeping thread.
    void on_sleep(std::function<void(std::chrono::nanoseconds)> hook);
    // Blocks the calling thread for good; a thread of the system library's
    // is then at rest (fake/background_threads.h).
    [[noreturn]] static void park();

private:
    mutable std::mutex mutex_;
    std::chrono::nanoseconds monotonic_{std::chrono::hours(1)};
    std::chrono::nanoseconds system_{std::chrono::seconds(1'700'000'000)};
    std::vector<std::chrono::nanoseconds> sleeps_;
    std::function<void(std::chrono::nanoseconds)> hook_;
};

}  // namespace tolvek::fake
