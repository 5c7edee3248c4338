/*
 * Implements FakeClock: virtual monotonic, wall and boot-time clocks kept under one mutex and
 * moved only by sleeps and by the test's own calls. A sleep adds its duration plus any lateness,
 * records the duration asked for, then runs the hook outside the lock on the sleeping thread;
 * end_loop sets a thread-local flag that the same sleep reads back. A process stop raises the
 * continue count, shown at once or held back until continue_after. The destructor stops loops and
 * waits for background threads before clearing the time source.
 */
#include "fake/fake_clock.h"

#include <gtest/gtest.h>

#include <utility>

#include "fake/background_threads.h"

namespace tolvek::fake {
namespace {

// Set by end_loop on the thread whose sleep runs the hook.
thread_local bool END_LOOP = false;

}  // namespace

FakeClock::FakeClock() { set_time_source(this); }

FakeClock::~FakeClock() {
    stop_loops();
    // Stopping loops first makes every later sleep return false at once, so a thread sleeping on
    // this clock can leave its loop and come to rest before the wait times out.
    if (!wait_for_threads_at_rest()) {
        ADD_FAILURE() << "a background thread still runs as its test's clock goes";
    }
    set_time_source(nullptr);
}

MonotonicInstant FakeClock::monotonic_now() {
    std::lock_guard lock(mutex_);
    return MonotonicInstant{monotonic_};
}

SystemTime FakeClock::system_now() {
    std::lock_guard lock(mutex_);
    return SystemTime{system_};
}

bool FakeClock::sleep(std::chrono::nanoseconds duration) {
    std::function<void(std::chrono::nanoseconds)> hook;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        monotonic_ += duration + lateness_;
        system_ += duration + lateness_;
        sleeps_.push_back(duration);
        // Copied under the lock and called after it is released, so the hook may call back into
        // the clock, such as advance or sleeps, which take the same mutex.
        hook = hook_;
    }
    // Cleared first so a flag left on this thread cannot end this loop; the exchange below clears
    // it again for the next sleep.
    END_LOOP = false;
    if (hook) hook(duration);
    return !std::exchange(END_LOOP, false);
}

void FakeClock::advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    monotonic_ += duration;
    system_ += duration;
}

MonotonicInstant FakeClock::boot_time_now() {
    std::lock_guard lock(mutex_);
    // After suspend_machine(5s), boot_time_now is monotonic plus 5s while monotonic_now has not
    // moved.
    return MonotonicInstant{monotonic_ + suspended_};
}

ProcessContinues FakeClock::continues() {
    std::lock_guard lock(mutex_);
    return continues_;
}

void FakeClock::set_lateness(std::chrono::nanoseconds lateness) {
    std::lock_guard lock(mutex_);
    lateness_ = lateness;
}

ProcessContinues FakeClock::continue_after(std::uint64_t, std::chrono::milliseconds) {
    std::lock_guard lock(mutex_);
    // A continue held back by stop_process shows here, once; from then on continues() returns it
    // too.
    if (continue_coming_) continues_ = *std::exchange(continue_coming_, std::nullopt);
    return continues_;
}

void FakeClock::stop_process(std::chrono::nanoseconds duration, bool recorded_late) {
    std::lock_guard lock(mutex_);
    monotonic_ += duration;
    system_ += duration;
    // Stamped at the end of the stop, one above the last count: from count 0, a 2s stop gives
    // count 1 at the monotonic time 2s later.
    ProcessContinues after{continues_.count + 1, MonotonicInstant{monotonic_}};
    if (recorded_late) {
        continue_coming_ = after;
    } else {
        continues_ = after;
    }
}

void FakeClock::suspend_machine(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    system_ += duration;
    suspended_ += duration;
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

void FakeClock::end_loop() { END_LOOP = true; }

void FakeClock::stop_loops() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
}

}  // namespace tolvek::fake
