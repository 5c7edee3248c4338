/*
 * Checks fatal_stop, which writes its message as one stderr line and exits with code 101. Also
 * checks spawn_or_die, which runs a body on a separate detached thread whose system name is the
 * job name.
 */
#include "shell/fatal.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tolvek {
namespace {

class FatalTest : public ::testing::Test {
protected:
    // The threadsafe style makes the death-test child re-run the test binary instead of forking a
    // process that already has other threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalTest, FatalStopWritesTheMessageLineAndEndsWith101) {
    EXPECT_EXIT(fatal_stop("the bundle always carries a window icon"),
                ::testing::ExitedWithCode(101), "^the bundle always carries a window icon\n$");
}

TEST_F(FatalTest, SpawnOrDieRunsTheBodyOnADetachedThreadNamedForItsJob) {
    // Shared, so that a late body never touches a finished test's stack.
    struct Seen {
        std::mutex mutex;
        std::condition_variable done;
        bool ran = false;
        std::thread::id thread;
        std::string name;
    };
    auto seen = std::make_shared<Seen>();
    spawn_or_die("hang_watchdog", [seen] {
        // Linux caps thread names at 15 characters plus the terminator, which "hang_watchdog"
        // fits.
        char name[64] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        std::lock_guard lock(seen->mutex);
        seen->ran = true;
        seen->thread = std::this_thread::get_id();
        seen->name = name;
        seen->done.notify_one();
    });
    std::unique_lock lock(seen->mutex);
    // The bounded wait fails the test if the body never runs, instead of blocking forever.
    ASSERT_TRUE(seen->done.wait_for(lock, std::chrono::seconds(10), [&] { return seen->ran; }));
    EXPECT_NE(seen->thread, std::this_thread::get_id());
    EXPECT_EQ(seen->name, "hang_watchdog");
}

}  // namespace
}  // namespace tolvek
