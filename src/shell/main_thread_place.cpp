/*
 * Keeps the main thread's current place as a one-byte code, plus the millisecond it was entered,
 * so that the hang watchdog can read both from another thread. Each MainThreadPlaceGuard stamps
 * the time, swaps its code in, and puts the earlier code back when it is destroyed. Nested
 * handlers therefore unwind to the outer place. All stamps count from PROCESS_START, which the
 * first call of ms_since_start fixes.
 */
#include "shell/main_thread_place.h"

#include <array>
#include <chrono>

namespace tolvek {

std::atomic<std::uint8_t> LAST_ENTERED{static_cast<std::uint8_t>(MainThreadPlace::EventLoop)};
std::atomic<std::uint64_t> LAST_ENTERED_AT_MS{0};
OnceValue<MonotonicInstant> PROCESS_START;

std::uint64_t ms_since_start() {
    const MonotonicInstant start = PROCESS_START.init_once([] { return get_monotonic_now(); });
    const auto elapsed = get_elapsed_since(start);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto sub_second = elapsed - seconds;
    // Whole seconds and the remainder are converted apart, and the remainder is divided down to
    // whole milliseconds, the rest dropped.
    return static_cast<std::uint64_t>(seconds.count()) * 1'000 +
           static_cast<std::uint64_t>(sub_second.count()) / 1'000'000;
}

std::string_view place_name(std::uint8_t code) {
    static constexpr std::array<std::string_view, 11> NAMES = {
        "the event loop (none of our handlers)",
        "setup",
        "a window event",
        "a page load",
        "a navigation",
        "a tray click",
        "a tray menu item",
        "the hotkey",
        "a second launch",
        "a run_on_main_thread task",
        "the debug hold (--debug-hold-main)",
    };
    // Anything unknown counts as the event loop, as the watchdog reads it.
    return code < NAMES.size() ? NAMES[code] : NAMES[0];
}

MainThreadPlaceGuard::MainThreadPlaceGuard(MainThreadPlace place) {
    LAST_ENTERED_AT_MS.store(ms_since_start());
    previous_ = LAST_ENTERED.exchange(static_cast<std::uint8_t>(place));
}

MainThreadPlaceGuard::~MainThreadPlaceGuard() { LAST_ENTERED.store(previous_); }

}  // namespace tolvek
