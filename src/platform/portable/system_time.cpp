// The clocks, sleeping, and the replaceable time source behind them.

#include "platform/system.h"

#include <time.h>

#include <algorithm>
#include <thread>

#include "platform/portable/system_internal.h"

namespace tolvek {

namespace {

// Folds the clock's seconds and nanoseconds into one count, e.g. 3 s and 250000000 ns give
// 3250000000 ns; the result of clock_gettime is not checked, so a failed read leaves the zeroed
// timespec and gives zero.
std::chrono::nanoseconds read_clock(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The source used when no test source is set: each method reads the kernel's clocks directly, or
// the counts that the SIGCONT handler records.
class RealTimeSource final : public TimeSource {
public:
    MonotonicInstant monotonic_now() override {
        return MonotonicInstant{read_clock(CLOCK_MONOTONIC)};
    }
    SystemTime system_now() override { return SystemTime{read_clock(CLOCK_REALTIME)}; }
    MonotonicInstant boot_time_now() override {
        return MonotonicInstant{read_clock(CLOCK_BOOTTIME)};
    }
    ProcessContinues continues() override { return posix::recorded_continues(); }
    // Checks the recorded continues every 5 ms until the count differs from seen or the limit has
    // passed, and returns the last reading either way. The caller compares count with seen to tell
    // a new continue from a timeout; a 12 ms limit gives about three sleeps.
    ProcessContinues continue_after(std::uint64_t seen, std::chrono::milliseconds limit) override {
        constexpr auto STEP = std::chrono::milliseconds(5);
        const auto give_up_at = std::chrono::steady_clock::now() + limit;
        while (true) {
            const ProcessContinues recorded = posix::recorded_continues();
            if (recorded.count != seen || std::chrono::steady_clock::now() >= give_up_at) {
                return recorded;
            }
            // Also lets the thread that is to run the handler have the processor.
            std::this_thread::sleep_for(STEP);
        }
    }
    // Always reports true, and durations of zero or less return at once; 1.5 s becomes 1 second
    // and 500000000 nanoseconds in the timespec.
    bool sleep(std::chrono::nanoseconds duration) override {
        if (duration <= std::chrono::nanoseconds::zero()) return true;
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
        timespec left{static_cast<time_t>(seconds.count()),
                      static_cast<long>((duration - seconds).count())};
        // An interrupted sleep goes on with what is left.
        (void)posix::retry_on_eintr([&] { return ::nanosleep(&left, &left); });
        return true;
    }
};

// Replaced only by tests, before the threads that read it start.
std::atomic<TimeSource*> TIME_SOURCE{nullptr};

// Falls back to the real source when no test source is stored.
TimeSource& current_time_source() {
    TimeSource* source = TIME_SOURCE.load();
    return source ? *source : real_time_source();
}

}  // namespace

MonotonicInstant get_monotonic_now() { return current_time_source().monotonic_now(); }

// Clamped at zero, so an earlier instant that lies after now yields zero, not a negative span.
std::chrono::nanoseconds get_elapsed_since(MonotonicInstant earlier) {
    auto elapsed = get_monotonic_now().since_origin - earlier.since_origin;
    return std::max(elapsed, std::chrono::nanoseconds::zero());
}

SystemTime get_system_time() { return current_time_source().system_now(); }

MonotonicInstant get_boot_time_now() { return current_time_source().boot_time_now(); }

ProcessContinues get_process_continues() { return current_time_source().continues(); }

ProcessContinues wait_for_process_continue(std::uint64_t seen, std::chrono::milliseconds limit) {
    return current_time_source().continue_after(seen, limit);
}

// Seconds at or above max_seconds give the largest nanosecond count, an unbounded sleep. Below it
// the sum cannot overflow: the 5 s margin covers the most a uint32 of nanoseconds can add, about
// 4.29 s.
bool sleep_for(std::uint64_t seconds, std::uint32_t nanoseconds) {
    // Saturates far beyond any wait of ours (about 292 years); the margin
    // leaves room for the nanoseconds, which may exceed one second.
    constexpr std::uint64_t max_seconds =
        static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000 - 5);
    std::chrono::nanoseconds duration = std::chrono::nanoseconds::max();
    if (seconds < max_seconds) {
        duration = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds);
    }
    return current_time_source().sleep(duration);
}

// Stores the pointer without taking ownership; null brings back the real source.
void set_time_source(TimeSource* source) { TIME_SOURCE.store(source); }

// Made on first use and never freed, so the reference outlives static destruction.
TimeSource& real_time_source() {
    static auto* source = new RealTimeSource();
    return *source;
}

}  // namespace tolvek
