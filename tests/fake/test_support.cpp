#include "fake/test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>
#include <utility>

#include "fake/fake_platform.h"
#include "shell/main_thread_place.h"

namespace tolvek::fake {
namespace {

std::string*& temp_dir() {
    static std::string* dir = nullptr;
    return dir;
}

// Removes the program's temporary folder once the whole program has run.
class RemoveTempDir : public ::testing::Environment {
public:
    void TearDown() override {
        if (temp_dir() && !temp_dir()->empty()) std::filesystem::remove_all(*temp_dir());
    }
};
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

FakeClock& test_clock() {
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
    static const std::string& dir = [&]() -> const std::string& {
        std::string pattern = "/tmp/" + name + "-XXXXXX";
        temp_dir() = new std::string(::mkdtemp(pattern.data()) ? pattern : "");
        return *temp_dir();
    }();
    return dir;
}

}  // namespace tolvek::fake
