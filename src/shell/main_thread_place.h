#pragma once

// Which of the program's handlers the main thread is in, and since when, so
// that the hang watchdog can say where a stuck main thread is.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/system.h"

namespace tolvek {

enum class MainThreadPlace : std::uint8_t {
    EventLoop = 0,
    Setup = 1,
    WindowEvent = 2,
    PageLoad = 3,
    Navigation = 4,
    TrayClick = 5,
    TrayMenuItem = 6,
    Hotkey = 7,
    SecondLaunch = 8,
    MainThreadTask = 9,
    DebugHold = 10,
};

// Written by the guards on the main thread, read by the watchdog.
extern std::atomic<std::uint8_t> LAST_ENTERED;
extern std::atomic<std::uint64_t> LAST_ENTERED_AT_MS;
// The instant every millisecond stamp counts from, set at the first
// ms_since_start.
extern OnceValue<MonotonicInstant> PROCESS_START;

// Milliseconds of the monotonic clock since the first call.
std::uint64_t ms_since_start();
std::string_view place_name(std::uint8_t code);

// Marks a handler's place for its whole call and restores the previous place
// on every way out.
class MainThreadPlaceGuard {
public:
    explicit MainThreadPlaceGuard(MainThreadPlace place);
    ~MainThreadPlaceGuard();
    MainThreadPlaceGuard(const MainThreadPlaceGuard&) = delete;
    MainThreadPlaceGuard& operator=(const MainThreadPlaceGuard&) = delete;

private:
    std::uint8_t previous_;
};

}  // namespace tolvek
