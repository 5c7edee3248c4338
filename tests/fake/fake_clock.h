#pragma once

// A time source for tests: sleeping advances virtual time at once, so loops
// that wait seconds or hours run in microseconds. A hook sees each sleep; it
// may end the loop that sleeps (after some rounds) or hold it a while.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/system.h"

namespace tolvek::fake {

class FakeClock : public TimeSource {
public:
    FakeClock();
    // Stops the loops that still pause on it and waits until the threads of
    // the system library are at rest (fake/background_threads.h): none of
    // them uses the clock once it is gone.
    ~FakeClock() override;

    MonotonicInstant monotonic_now() override;
    SystemTime system_now() override;
    bool sleep(std::chrono::nanoseconds duration) override;
    MonotonicInstant boot_time_now() override;
    ProcessContinues continues() override;
    ProcessContinues continue_after(std::uint64_t seen, std::chrono::milliseconds limit) override;

    // Time passes with the process running (a late or slow thread).
    void advance(std::chrono::nanoseconds duration);
    // Every later sleep ends this much after its time, as on a loaded
    // machine; sleeps() still records what was asked for.
    void set_lateness(std::chrono::nanoseconds lateness);
    // The process was stopped this long and continued (SIGSTOP, SIGCONT):
    // time passes and a continue is recorded at its end. Recorded late: as
    // by a handler on another thread, it shows only to a caller that waits
    // for it (continue_after).
    void stop_process(std::chrono::nanoseconds duration, bool recorded_late = false);
    // The machine was suspended this long: the wall and boot-time clocks
    // go on, the monotonic one does not.
    void suspend_machine(std::chrono::nanoseconds duration);
    void set_system_time(std::chrono::nanoseconds since_epoch);
    std::vector<std::chrono::nanoseconds> sleeps() const;
    // Called after each sleep has advanced the clock, on the sleeping thread.
    void on_sleep(std::function<void(std::chrono::nanoseconds)> hook);
    // Called from the hook: the sleep that called it tells its loop to stop.
    static void end_loop();
    // Every later sleep tells its loop to stop, at once and unrecorded.
    void stop_loops();

private:
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::chrono::nanoseconds monotonic_{std::chrono::hours(1)};
    std::chrono::nanoseconds system_{std::chrono::seconds(1'700'000'000)};
    std::chrono::nanoseconds suspended_{0};
    std::chrono::nanoseconds lateness_{0};
    ProcessContinues continues_;
    std::optional<ProcessContinues> continue_coming_;
    std::vector<std::chrono::nanoseconds> sleeps_;
    std::function<void(std::chrono::nanoseconds)> hook_;
};

}  // namespace tolvek::fake
