/*
 * Implements the shared test helpers over the fake platform's per-app state, reached through
 * state(app): its main loop, notification list, mutex and context pointer. run_until_idle
 * alternates between waiting for the background threads and draining the loop until one pass runs
 * no task. The temporary folder is made once by program_temp_dir and removed by a global test
 * environment after the last test.
 */
#include "fake/test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>
#include <utility>

#include "fake/background_threads.h"
#include "fake/fake_platform.h"
#include "platform/json.h"
#include "shell/main_thread_place.h"

namespace tolvek::fake {
namespace {

// A reference to one function-local pointer, shared by program_temp_dir and TearDown; it stays
// null until program_temp_dir runs, and TearDown then does nothing.
std::string*& temp_dir() {
    static std::string* dir = nullptr;
    return dir;
}

// Removes the program's temporary folder once the whole program has run and
// no thread of the core's can write there any more.
class RemoveTempDir : public ::testing::Environment {
public:
    void TearDown() override {
        if (!temp_dir() || temp_dir()->empty()) return;
        if (!wait_for_threads_at_rest()) {
            ADD_FAILURE() << "a background thread still runs, so " << *temp_dir()
                          << " is left in place";
            return;
        }
        std::error_code error;
        std::filesystem::remove_all(*temp_dir(), error);
        if (error) ADD_FAILURE() << *temp_dir() << " could not be removed: " << error.message();
    }
};
// Registered during static initialisation, so gtest owns the environment and calls its TearDown
// after every test has run.
const auto* const REMOVE_TEMP_DIR = ::testing::AddGlobalTestEnvironment(new RemoveTempDir);

}  // namespace

void set_args(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    set_command_line(static_cast<int>(argv.size()), argv.data());
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool run_until_idle(const AppHandle& app, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MainLoop& loop = state(app).loop;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Each pass waits for the threads only for what is left of the deadline, and a pass that
        // starts with nothing left fails.
        if (left.count() <= 0 || !wait_for_threads_at_rest(left)) return false;
        // Counts the tasks before drain. If the count is unchanged afterwards and a zero-length
        // wait still finds the threads at rest, both were idle at once. A task that handed work to
        // a thread moves the count and forces another pass.
        const std::uint64_t before = loop.tasks_run();
        loop.drain();
        // Nothing ran on the loop that could have woken a thread since.
        if (loop.tasks_run() == before && wait_for_threads_at_rest(std::chrono::milliseconds(0))) {
            return true;
        }
    }
}

FakeClock& test_clock() {
    // Allocated and never freed, so no destructor can pull it from threads of earlier tests.
    static auto* clock = new FakeClock;
    return *clock;
}

SystemTime PlaceClock::system_now() {
    note_place();
    return FakeClock::system_now();
}

MonotonicInstant PlaceClock::monotonic_now() {
    note_place();
    return FakeClock::monotonic_now();
}

std::vector<std::uint8_t> PlaceClock::take_places() {
    std::lock_guard lock(places_mutex_);
    return std::exchange(places_, {});
}

void PlaceClock::note_place() {
    std::lock_guard lock(places_mutex_);
    // Each reading of either clock appends one place, in the order the readings happen.
    places_.push_back(LAST_ENTERED.load());
}

std::vector<std::string> notification_texts(const AppHandle& app, const std::string& between) {
    std::lock_guard lock(state(app).mutex);
    std::vector<std::string> texts;
    for (const auto& shown : state(app).notifications) {
        texts.push_back(shown.title + between + shown.body);
    }
    return texts;
}

AppHandle app_without_window() {
    AppOptions options;
    options.with_main_window = false;
    return make_app(options);
}

const std::string& program_temp_dir(const std::string& name) {
    // A static initialised on the first call only, so later names are ignored. mkdtemp replaces
    // the XXXXXX in pattern in place; when it fails the stored folder is empty, which TearDown
    // skips.
    static const std::string& dir = [&]() -> const std::string& {
        std::string pattern = "/tmp/" + name + "-XXXXXX";
        temp_dir() = new std::string(::mkdtemp(pattern.data()) ? pattern : "");
        return *temp_dir();
    }();
    return dir;
}

void edit_context(const AppHandle& app, const std::function<void(ShellContext&)>& edit) {
    // Edits a fresh copy and then swaps the pointer, so anyone still holding the old shared
    // context keeps it unchanged.
    auto context = std::make_shared<ShellContext>(*state(app).context);
    edit(*context);
    state(app).context = std::move(context);
}

void use_closed_update_endpoint(const AppHandle& app) {
    edit_context(app, [](ShellContext& context) {
        insert_json_member(context.plugins["updater"], "endpoints",
                           make_json_string_array({"http://127.0.0.1:1/downloads/latest.json"}));
    });
}

}  // namespace tolvek::fake
