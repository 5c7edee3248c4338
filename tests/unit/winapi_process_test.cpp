// The process calls named after their Windows originals, as the start-up
// after a hang and the watchdog use them: they answer as the system library
// does, with the Windows codes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/system.h"
#include "platform/winapi.h"

namespace tolvek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint32_t spawn_sleep(const char* seconds) {
    auto pid = spawn_process("/bin/sleep", {seconds});
    EXPECT_TRUE(pid.ok());
    return pid ? *pid : 0;
}

void reap(std::uint32_t pid) { ::waitpid(static_cast<pid_t>(pid), nullptr, 0); }

struct WaitCase {
    const char* name;
    const char* sleep_seconds;  // how long the process runs
    std::uint32_t timeout_ms;
    std::uint32_t answer;
    std::chrono::milliseconds at_least;  // how long the wait must take
};

class WaitForSingleObjectTest : public testing::TestWithParam<WaitCase> {};

// The wait ends when the process does, or at the deadline and never before
// it: a time-out rounded down to poll's milliseconds would end it early.
TEST_P(WaitForSingleObjectTest, AnswersWhenTheProcessEndsOrAtTheDeadline) {
    const WaitCase& c = GetParam();
    const std::uint32_t pid = spawn_sleep(c.sleep_seconds);
    ASSERT_NE(pid, 0u);
    auto process = winapi::OpenProcess(winapi::SYNCHRONIZE, false, pid);
    ASSERT_TRUE(process.has_value());

    const auto started = Clock::now();
    const std::uint32_t answer = winapi::WaitForSingleObject(*process, c.timeout_ms);
    const auto took = Clock::now() - started;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    reap(pid);

    EXPECT_EQ(answer, c.answer);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_least + 3s);
    EXPECT_TRUE(winapi::CloseHandle(*process));
    EXPECT_FALSE(winapi::CloseHandle(*process)) << "a handle closes once";
    EXPECT_EQ(winapi::WaitForSingleObject(*process, 0), winapi::WAIT_FAILED);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForSingleObjectTest,
    testing::Values(WaitCase{"ended_before_the_deadline", "0.2", 10'000, winapi::WAIT_OBJECT_0,
                             150ms},
                    WaitCase{"running_no_wait", "10", 0, winapi::WAIT_TIMEOUT, 0ms},
                    WaitCase{"running_one_ms", "10", 1, winapi::WAIT_TIMEOUT, 1ms},
                    WaitCase{"running_five_ms", "10", 5, winapi::WAIT_TIMEOUT, 5ms},
                    WaitCase{"running_300_ms", "10", 300, winapi::WAIT_TIMEOUT, 300ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenProcess, NoHandleForAProcessThatCannotBeWaitedFor) {
    const std::uint32_t gone = spawn_sleep("0");
    ASSERT_NE(gone, 0u);
    reap(gone);
    for (std::uint32_t id : {gone, 0u, 0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(winapi::OpenProcess(winapi::SYNCHRONIZE, false, id).has_value()) << id;
    }
    winapi::ProcessHandle never_opened;
    EXPECT_EQ(winapi::WaitForSingleObject(never_opened, 0), winapi::WAIT_FAILED);
    EXPECT_FALSE(winapi::CloseHandle(never_opened));
}

TEST(GetCurrentProcessId, IsTheProcessId) {
    EXPECT_EQ(winapi::GetCurrentProcessId(), static_cast<std::uint32_t>(::getpid()));
}

TEST(TerminateProcessDeathTest, EndsAtOnceWithTheCode) {
    EXPECT_EXIT(
        {
            std::atexit([] { write_to_stderr("atexit ran"); });
            winapi::TerminateProcess(2);
        },
        testing::ExitedWithCode(2), testing::Not(testing::HasSubstr("atexit ran")));
}

}  // namespace
}  // namespace tolvek
