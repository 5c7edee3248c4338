#pragma once

// Small helpers that many unit tests share. They stand on the core as well
// as on the test platform (the test support library).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fake/fake_clock.h"
#include "platform/shell.h"

namespace tolvek::fake {

// Sets the process's command line, as the platform's entry would.
void set_args(std::vector<std::string> args);

// Polls until done holds; false once the timeout has passed without it.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs until the work that the test started is known to be done: the threads
// of the system library are at rest (fake/background_threads.h) and the app's
// main loop has nothing left to run, both at once, as the one's tasks may wake
// the other. False when that has not come within the time.
bool run_until_idle(const AppHandle& app,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One clock for the whole program: threads of earlier tests may still use it.
FakeClock& test_clock();

// A fake clock that notes the main-thread place at every reading of the
// time: the log stamps each line with it, so a test sees where work ran.
class PlaceClock : public FakeClock {
public:
    SystemTime system_now() override;
    MonotonicInstant monotonic_now() override;
    // The places noted since the last call.
    std::vector<std::uint8_t> take_places();

private:
    void note_place();

    std::mutex places_mutex_;
    std::vector<std::uint8_t> places_;
};

// The notifications the app has shown so far, each as title, between, body.
std::vector<std::string> notification_texts(const AppHandle& app, const std::string& between);

// A running application of the test platform without the window "main".
AppHandle app_without_window();

// A folder under /tmp for the whole program, made at the first call and
// removed once every test has run and the background threads are at rest.
// Only the first call's name is used.
const std::string& program_temp_dir(const std::string& name);

// Gives the application a context of its own: a copy of the one it has,
// changed by edit.
void edit_context(const AppHandle& app, const std::function<void(ShellContext&)>& edit);

// Points the update check at a loopback port where nothing listens, in place
// of the built-in address out on the network: the check fails at once.
void use_closed_update_endpoint(const AppHandle& app);

}  // namespace tolvek::fake
