/*
 * Tests report_network_failure and run_guarded_job against the process-wide NETWORK_FAILURES
 * counter and a fake app. Each report writes one stderr line and raises the shared count. The line
 * carries the count, except the third line, which drops it while a notice naming the job and
 * reason goes to the app. run_guarded_job runs a body with one handle and turns any throw into
 * such a report on another. The fixture resets the counter and captures stderr before each test,
 * because the count is global.
 */
#include "shell/failure_counter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake/fake_platform.h"
#include "fake/test_support.h"

namespace tolvek {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// getline drops each newline, and a trailing newline adds no empty last entry.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> notices(const AppHandle& app) {
    // Each notice's title and body are joined with " | ", the form the expectations use.
    return fake::notification_texts(app, " | ");
}

class FailureCounter : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter is global and persists between tests, so each test starts it from 0.
        // Capturing here lets log() see every line the test writes.
        NETWORK_FAILURES.store(0);
        ::testing::internal::CaptureStderr();
    }
    void TearDown() override {
        // GetCapturedStderr ends the capture, so a test that never called log() still has its
        // capture closed here.
        if (!taken_) (void)::testing::internal::GetCapturedStderr();
    }
    std::vector<std::string> log() {
        // Marks the capture as ended, so log() works only once per test.
        taken_ = true;
        return split_lines(::testing::internal::GetCapturedStderr());
    }

    AppHandle app = fake::make_app();
    bool taken_ = false;
};

TEST_F(FailureCounter, FiveFailuresShowTheNoticeOnlyOnTheThird) {
    for (int i = 0; i < 5; ++i)
        report_network_failure(app, "the hotkey request", "http status 500");
    // Counts 1, 2, 4 and 5 carry the numbered suffix. Only count 3 drops it, and that count alone
    // raises the notice.
    EXPECT_THAT(log(), ElementsAre("network: the hotkey request — http status 500 (невдача 1)",
                                   "network: the hotkey request — http status 500 (невдача 2)",
                                   "network: the hotkey request — http status 500",
                                   "network: the hotkey request — http status 500 (невдача 4)",
                                   "network: the hotkey request — http status 500 (невдача 5)"));
    EXPECT_THAT(notices(app), ElementsAre("Tolvek cannot reach the server | the hotkey request: "
                                          "http status 500"));
    EXPECT_EQ(NETWORK_FAILURES.load(), 5u);
}

TEST_F(FailureCounter, ClearingBetweenTwoPairsShowsNoNotice) {
    report_network_failure(app, "the reminder request", "timed out");
    report_network_failure(app, "the reminder request", "timed out");
    // Resetting after two reports means neither pair reaches three, so no notice appears.
    NETWORK_FAILURES.store(0);
    report_network_failure(app, "the reminder request", "timed out");
    report_network_failure(app, "the reminder request", "timed out");
    EXPECT_THAT(log(), ElementsAre("network: the reminder request — timed out (невдача 1)",
                                   "network: the reminder request — timed out (невдача 2)",
                                   "network: the reminder request — timed out (невдача 1)",
                                   "network: the reminder request — timed out (невдача 2)"));
    EXPECT_THAT(notices(app), IsEmpty());
}

TEST_F(FailureCounter, ThirdOfInterleavedJobsTellsItsOwnFailure) {
    report_network_failure(app, "the hotkey request", "refused");
    // The count is shared across job names, so this is count 2 and the next hotkey failure is the
    // third. The notice names the job that made that third report.
    report_network_failure(app, "the reminder request", "http status 502");
    report_network_failure(app, "the hotkey request", "timed out: after 5000 ms");
    EXPECT_THAT(log(), ElementsAre("network: the hotkey request — refused (невдача 1)",
                                   "network: the reminder request — http status 502 (невдача 2)",
                                   "network: the hotkey request — timed out: after 5000 ms"));
    EXPECT_THAT(notices(app), ElementsAre("Tolvek cannot reach the server | the hotkey request: "
                                          "timed out: after 5000 ms"));
}

TEST_F(FailureCounter, RefusedNoticeLeavesCountAndLine) {
    // A notice the platform refuses still leaves the third line without its suffix and the count
    // rising to 4.
    fake::state(app).notification_error = NotificationError{"no notification server"};
    for (int i = 0; i < 4; ++i) report_network_failure(app, "the update check", "offline");
    EXPECT_THAT(log(), ElementsAre("network: the update check — offline (невдача 1)",
                                   "network: the update check — offline (невдача 2)",
                                   "network: the update check — offline",
                                   "network: the update check — offline (невдача 4)"));
    EXPECT_EQ(NETWORK_FAILURES.load(), 4u);
}

TEST_F(FailureCounter, ConcurrentReportersShowOneNotice) {
    constexpr int THREADS = 8;
    constexpr int EACH = 50;
    std::vector<std::thread> threads;
    // 8 threads with 50 reports each give 400 increments on one counter. Only one report can see
    // count 3, so exactly one notice and one line without a suffix.
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < EACH; ++i) report_network_failure(app, "a job", "down");
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(NETWORK_FAILURES.load(), static_cast<std::uint32_t>(THREADS * EACH));
    EXPECT_EQ(notices(app).size(), 1u);
    auto lines = log();
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(THREADS * EACH));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "network: a job — down"), 1);
}

// ---- Guarded jobs ----------------------------------------------------------------

struct NotAnException {
    int code = 7;
};

// name labels the test instance, crash throws one kind of payload, and text is what the report
// must show for that payload.
struct CrashCase {
    const char* name;
    std::function<void()> crash;
    const char* text;

    // Lets gtest print a case by its name instead of dumping the struct's bytes.
    friend void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }
};

// Owned and constant C strings show as they are, and exceptions show their what() text. An int, a
// foreign type and a null C string all show as "a panic with no text".
const CrashCase CRASH_CASES[] = {
    {"OwnedText", [] { throw std::string("the list was empty"); }, "the list was empty"},
    {"ConstantText", [] { throw "index out of range"; }, "index out of range"},
    {"StandardException", [] { throw std::runtime_error("bad answer"); }, "bad answer"},
    {"OutOfMemory", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
    {"NumberPayload", [] { throw 42; }, "a panic with no text"},
    {"OtherObjectPayload", [] { throw NotAnException{}; }, "a panic with no text"},
    {"NullConstantText", [] { throw static_cast<const char*>(nullptr); }, "a panic with no text"},
};

class GuardedJob : public FailureCounter, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(GuardedJob, CrashIsCountedUnderTheJobName) {
    // The third count, so the notice shows which handle reports it.
    NETWORK_FAILURES.store(2);
    // The report goes to report_app while the body receives app, so the notice must land on
    // report_app and app must get none.
    AppHandle report_app = fake::make_app();
    std::atomic<bool> body_saw_its_app{false};
    std::thread job([&] {
        run_guarded_job(report_app, "the update check", app, [&](const AppHandle& given) {
            // Compares impl pointers to check the body received the given handle's state, not the
            // reporting one's.
            body_saw_its_app = given.impl == app.impl;
            GetParam().crash();
        });
    });
    job.join();
    EXPECT_TRUE(body_saw_its_app);
    EXPECT_THAT(log(), ElementsAre(std::string("network: the update check — ") + GetParam().text));
    EXPECT_THAT(notices(report_app),
                ElementsAre(std::string("Tolvek cannot reach the server | the update check: ") +
                            GetParam().text));
    EXPECT_THAT(notices(app), IsEmpty());
    // Seeded at 2, the crash makes count 3, which is why its line has no suffix.
    EXPECT_EQ(NETWORK_FAILURES.load(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Payloads, GuardedJob, ::testing::ValuesIn(CRASH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FailureCounter, BodyThatReturnsIsNotCounted) {
    int runs = 0;
    // A body that returns normally is run once and adds neither a line nor a count.
    run_guarded_job(app, "the hotkey request", app, [&](const AppHandle&) { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_THAT(log(), IsEmpty());
    EXPECT_EQ(NETWORK_FAILURES.load(), 0u);
}

TEST_F(FailureCounter, CrashEndsOnlyItsOwnJob) {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    int rounds_after_crash = 0;
    bool crashed = false;

    // An endless job that keeps working until told to stop.
    std::thread steady([&] {
        run_guarded_job(app, "the update check", app, [&](const AppHandle&) {
            std::unique_lock lock(mutex);
            while (!release) {
                // Rounds are counted only after the crash, so reaching more than three proves this
                // job kept running once the other had thrown.
                if (crashed) {
                    ++rounds_after_crash;
                    changed.notify_all();
                }
                // The 1 ms timeout rechecks release and crashed even when no notify comes.
                changed.wait_for(lock, std::chrono::milliseconds(1));
            }
        });
    });
    std::thread crashing([&] {
        run_guarded_job(app, "the reminder poll", app,
                        [](const AppHandle&) { throw std::runtime_error("boom"); });
    });
    // The crashing job is joined before crashed is set, so its report is complete first.
    crashing.join();
    {
        std::lock_guard lock(mutex);
        crashed = true;
    }
    {
        std::unique_lock lock(mutex);
        // The wait is bounded at 10 s, so a job that stopped fails the test instead of hanging it.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return rounds_after_crash > 3;
        })) << "the other job stopped with the crash";
        release = true;
    }
    steady.join();
    // Only the crashing job is logged, as count 1; the steady job returned normally.
    EXPECT_THAT(log(), ElementsAre("network: the reminder poll — boom (невдача 1)"));
}

}  // namespace
}  // namespace tolvek
