/*
 * Exercises the platform layer through gtest: threads started with a chosen stack size and name,
 * child processes and the ways to wait on them, end-signal handling, bounded writes to standard
 * error, replaceable clocks, private files and folders, name resolution with timed TCP connects,
 * and the Guarded lock that remembers a failing holder. Tests that change process-wide state such
 * as signal handling, exit behaviour, the recorded command line or where descriptor 2 points run
 * inside EXPECT_EXIT death tests, so the runner keeps its own state. TempDir gives filesystem
 * tests a fresh folder through SetUp and TearDown. TimeSourceTest puts the real clocks back in
 * TearDown, so a fake source never outlives its test. Results are checked through ok(), the held
 * value, and error().code or error().message.
 */
#include "platform/system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tolvek {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// duration_cast truncates toward zero, so 299.9 ms of real time reports as 299ms; a bound like
// EXPECT_GE(took, 300ms) therefore needs the full millisecond to have passed.
std::chrono::milliseconds elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since);
}

// A fresh folder per test, removed afterwards.
class TempDir : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the six trailing X's in place and creates the folder with mode 0700,
        // which is why the buffer is passed as writable data and dir_ is read back from pattern
        // afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "system_test.XXXXXX");
        // A fatal failure here ends the test before its body runs, and dir_ stays empty.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // remove_all deletes whatever the test left, including symlinks themselves (not their targets)
    // and folders whose mode the test changed.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Joins with a single slash and no checks; dir_ never ends in one because mkdtemp's pattern
    // does not.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Reads the whole file as bytes. A file that cannot be opened yields an empty string instead
    // of a failure, because the stream produces no characters.
    static std::string slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits, so a folder created as 0700 compares equal to 0700u. A failed stat is
    // recorded as a non-fatal failure naming the path, and the zeroed struct then gives 0.
    static mode_t mode_of(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    std::string dir_;
};

// Runs a block with the given umask and puts the old one back.
class UmaskScope {
public:
    // umask returns the previous mask, which is kept for the destructor. The tests use mask 0 so
    // the modes seen on disk come only from the code under test.
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }

private:
    mode_t old_;
};

// ---- Threads ---------------------------------------------------------------------------

std::size_t own_stack_size() {
    // pthread_getattr_np reports the calling thread's actual attributes. On failure 0 is returned,
    // which makes the caller's EXPECT_GE fail instead of crashing.
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return 0;
    std::size_t size = 0;
    ::pthread_attr_getstacksize(&attributes, &size);
    ::pthread_attr_destroy(&attributes);
    return size;
}

TEST(SpawnThreadWithStack, ThreadGetsTheStackSizeAskedFor) {
    // One small and one large size. For the 256 KiB request, 262144 bytes asked, the accepted
    // report runs from 262144 up to 1310719 bytes, just under the request plus 1 MiB.
    const std::size_t sizes[] = {256 * 1024, 8 * 1024 * 1024};
    for (std::size_t size : sizes) {
        // The handle arrives inside a result; join_thread consumes it by move and gives back the
        // body's return value.
        auto handle = spawn_thread_with_stack<std::size_t>(size, "stack", own_stack_size);
        ASSERT_TRUE(handle.ok()) << size;
        auto reported = join_thread(std::move(*handle));
        ASSERT_TRUE(reported.ok());
        EXPECT_GE(*reported, size);
        EXPECT_LT(*reported, size + 1024 * 1024);
    }
}

// Each level keeps 64 KiB live across the call below it.
std::size_t use_stack(std::size_t levels) {
    // volatile keeps the compiler from dropping the unused array. Writing both its first and last
    // bytes touches both ends of each 64 KiB frame.
    volatile char block[64 * 1024];
    block[0] = static_cast<char>(levels);
    block[sizeof block - 1] = 1;
    if (levels == 0) return 1;
    // The last byte is read only after the recursive call returns, so each block stays live and
    // the frames really pile up: 97 levels (96 down to 0) at 64 KiB come to 6208 KiB, inside the 8
    // MiB stack.
    return use_stack(levels - 1) + static_cast<std::size_t>(block[sizeof block - 1]);
}

TEST(SpawnThreadWithStack, DeepRecursionFitsInEightMebibytes) {
    auto handle =
        spawn_thread_with_stack<std::size_t>(8 * 1024 * 1024, "deep", [] { return use_stack(96); });
    ASSERT_TRUE(handle.ok());
    auto result = join_thread(std::move(*handle));
    ASSERT_TRUE(result.ok());
    // Level 0 returns 1 and each of the 96 levels above it adds its last byte, which is 1, so the
    // total is 97.
    EXPECT_EQ(*result, 97u);
}

// Linux keeps thread names to 16 bytes including the terminating zero, so at most 15 show. The
// third case is 18 bytes of two-byte characters; its expected result is 14 bytes, because cutting
// at 15 would split a character.
TEST(SpawnThreadWithStack, NameIsCutToFifteenBytesOnACharacterBoundary) {
    struct Case {
        std::string name;
        std::string seen;
    };
    const Case cases[] = {
        {"ctx", "ctx"},
        {"a-very-long-thread-name", "a-very-long-thr"},
        // 2-byte letters: the 8th would end at byte 16.
        {"\xd0\xb0\xd0\xb0\xd0\xb0\xd0\xb0\xd0\xb0\xd0\xb0\xd0\xb0\xd0\xb0\xd0\xb0",
         "\xd0\xb0\xd0\xb0\xd0\xb0\xd0\xb0\xd0\xb0\xd0\xb0\xd0\xb0"},
    };
    for (const auto& c : cases) {
        auto handle = spawn_thread_with_stack<std::string>(1024 * 1024, c.name, [] {
            // 64 bytes is well above the 16-byte name limit; the buffer is zeroed so the result is
            // always terminated.
            char name[64] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            return std::string(name);
        });
        ASSERT_TRUE(handle.ok());
        EXPECT_EQ(*join_thread(std::move(*handle)), c.seen);
    }
}

TEST(SpawnThreadWithStack, RefusedStartIsAnError) {
    // A one-byte stack is below what the thread library accepts. The error keeps the EINVAL code,
    // and its message carries the number in the same "(os error N)" form that OsErrors checks.
    auto handle = spawn_thread_with_stack<int>(1, "tiny", [] { return 1; });
    ASSERT_FALSE(handle.ok());
    EXPECT_EQ(handle.error().code, EINVAL);
    EXPECT_THAT(handle.error().message, HasSubstr("(os error 22)"));
}

// join_thread turns an exception that escapes the body into an error. A std::exception gives its
// what() text; any other thrown value, here the int 7, gives a fixed message.
TEST(JoinThread, GivesTheValueOrTheFailureText) {
    auto value = spawn_thread_with_stack<int>(1024 * 1024, "value", [] { return 42; });
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*join_thread(std::move(*value)), 42);

    auto thrown = spawn_thread_with_stack<int>(
        1024 * 1024, "thrown", []() -> int { throw std::runtime_error("context failed"); });
    ASSERT_TRUE(thrown.ok());
    auto panic = join_thread(std::move(*thrown));
    ASSERT_FALSE(panic.ok());
    EXPECT_EQ(panic.error().message, "context failed");

    auto odd = spawn_thread_with_stack<int>(1024 * 1024, "odd", []() -> int { throw 7; });
    ASSERT_TRUE(odd.ok());
    auto odd_panic = join_thread(std::move(*odd));
    ASSERT_FALSE(odd_panic.ok());
    EXPECT_EQ(odd_panic.error().message, "a panic with no text");
}

// spawn_thread gives only success or failure and no handle, so the body reports its thread id and
// kernel name back through a promise.
TEST(SpawnThread, RunsTheBodyDetachedUnderItsJobName) {
    // The name as debuggers and dumps show it: cut like a joinable thread's.
    const std::pair<std::string, std::string> cases[] = {
        {"reminder_poll", "reminder_poll"},
        {"title_bar_theme_thread", "title_bar_theme"},
    };
    for (const auto& [name, seen] : cases) {
        std::promise<std::pair<std::thread::id, std::string>> ran;
        auto future = ran.get_future();
        // Capturing ran by reference is sound because the loop waits on its future before ran goes
        // out of scope.
        ASSERT_TRUE(spawn_thread(name, [&ran] {
                        char own[64] = {};
                        ::pthread_getname_np(::pthread_self(), own, sizeof own);
                        ran.set_value({std::this_thread::get_id(), own});
                    }).ok());
        // The 5 s bound makes a body that never runs fail the test instead of hanging it.
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
        auto [thread, own] = future.get();
        // A different id shows the body ran on a new thread, not inline on the caller.
        EXPECT_NE(thread, std::this_thread::get_id());
        EXPECT_EQ(own, seen);
    }
}

TEST(SpawnThreadDeathTest, EscapedExceptionEndsTheProcessWith101) {
    // The threadsafe style starts the test binary afresh for the child, so the spawned thread
    // lives in a clean process rather than in a fork of the threaded runner.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // sleep keeps the main thread alive, so the exit must come from the spawned thread's failure
    // path: code 101, with the exception's text on standard error.
    EXPECT_EXIT(
        {
            (void)spawn_thread("test", [] { throw std::runtime_error("the body broke"); });
            ::sleep(10);
        },
        testing::ExitedWithCode(101), "the body broke");
}

// ---- Processes -------------------------------------------------------------------------

class SpawnProcess : public TempDir {
protected:
    // Runs the shell script in a child and gives what it wrote to $1.
    std::string run_script(const std::string& script) {
        const std::string out = path("out");
        // After -c the next argument becomes $0 ("sh") and the output path becomes $1, which is
        // how each script names the file it writes.
        auto pid = spawn_process("/bin/sh", {"-c", script, "sh", out});
        EXPECT_TRUE(pid.ok()) << (pid ? "" : pid.error().message);
        if (!pid) return "";
        int status = 0;
        // Waiting here both reaps the child and gives its status; a nonzero exit or a death by
        // signal fails the check on the next line.
        EXPECT_EQ(::waitpid(static_cast<pid_t>(*pid), &status, 0), static_cast<pid_t>(*pid));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return slurp(out);
    }
};

TEST_F(SpawnProcess, ChildInheritsOnlyTheStandardDescriptors) {
    // Inheritable on purpose: only the spawn's own clean-up keeps it out.
    int extra = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
    ASSERT_GE(extra, 100);
    std::string listing = run_script("ls /proc/self/fd > \"$1\"");
    ::close(extra);

    std::set<int> open;
    std::istringstream lines(listing);
    // Each line ls prints is one descriptor number, collected into a set.
    for (std::string line; std::getline(lines, line);) open.insert(std::stoi(line));
    for (int fd : {0, 1, 2}) EXPECT_TRUE(open.count(fd)) << fd;
    // Beyond 0-2 only the descriptor ls opens to read the folder.
    EXPECT_LE(open.size(), 4u) << listing;
    // extra is already closed here, but its number is still the one to look for in the child's
    // listing.
    EXPECT_FALSE(open.count(extra)) << listing;
}

TEST_F(SpawnProcess, ChildStartsWithDefaultSignalState) {
    sigset_t blocked;
    sigset_t old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    // A blocked mask and an ignored disposition both survive exec, so the child only comes out
    // clean if spawn_process resets them.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
    struct sigaction ignore {};
    struct sigaction old_pipe {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);

    // The script's grep reads its own /proc status, whose state it inherits from the shell started
    // by spawn_process.
    std::string status = run_script("grep -E '^Sig(Blk|Ign)' /proc/self/status > \"$1\"");

    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    std::istringstream lines(status);
    int seen = 0;
    for (std::string line; std::getline(lines, line);) {
        // Each value after the colon is a hex mask. Bit SIGPIPE-1 stands for SIGPIPE: signal 13 is
        // bit 12, value 0x1000.
        std::uint64_t mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
        if (line.rfind("SigBlk", 0) == 0) {
            EXPECT_EQ(mask, 0u) << line;
        } else {
            EXPECT_EQ(mask & (1u << (SIGPIPE - 1)), 0u) << line;
        }
        ++seen;
    }
    // Exactly one SigBlk line and one SigIgn line are expected; fewer means the grep output was
    // lost.
    EXPECT_EQ(seen, 2) << status;
}

TEST(SpawnProcessErrors, MissingProgramIsAnError) {
    // The failure shows up in spawn_process's own result with ENOENT, not as a child that exits
    // nonzero.
    auto pid = spawn_process("/nonexistent/program", {});
    ASSERT_FALSE(pid.ok());
    EXPECT_EQ(pid.error().code, ENOENT);
}

std::uint32_t spawn_sleep(const char* seconds) {
    auto pid = spawn_process("/bin/sleep", {seconds});
    EXPECT_TRUE(pid.ok());
    // 0 stands for failure here; callers ASSERT_NE against it before waiting.
    return pid ? *pid : 0;
}

// The status is not needed; waitpid only collects the child so no zombie stays behind.
void reap(std::uint32_t pid) { ::waitpid(static_cast<pid_t>(pid), nullptr, 0); }

TEST(WaitForProcessExit, ReturnsWhenTheProcessEnds) {
    // The sleep starts before the clock does, so the lower bound of 250ms leaves slack below the
    // 0.3 s sleep.
    auto pid = spawn_sleep("0.3");
    ASSERT_NE(pid, 0u);
    auto started = std::chrono::steady_clock::now();
    auto ended = wait_for_process_exit(pid, 5000ms);
    auto took = elapsed_ms(started);
    // The child is reaped before any assertion, because a failing ASSERT returns early and would
    // leave it behind.
    reap(pid);
    ASSERT_TRUE(ended.ok()) << ended.error().message;
    EXPECT_TRUE(*ended);
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3000ms);
}

TEST(WaitForProcessExit, GivesFalseAfterTheTimeout) {
    auto pid = spawn_sleep("10");
    ASSERT_NE(pid, 0u);
    auto started = std::chrono::steady_clock::now();
    auto ended = wait_for_process_exit(pid, 300ms);
    auto took = elapsed_ms(started);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    reap(pid);
    ASSERT_TRUE(ended.ok()) << ended.error().message;
    EXPECT_FALSE(*ended);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2000ms);
}

TEST(WaitForProcessExit, WaitsOnProcessesThatAreNotOurChildren) {
    // A process this test did not start cannot be waited for with waitpid, yet the call must still
    // end cleanly with false at the time-out.
    auto ended = wait_for_process_exit(1, 50ms);
    ASSERT_TRUE(ended.ok()) << ended.error().message;
    EXPECT_FALSE(*ended);
}

TEST(WaitForProcessExit, MissingProcessIsAnErrorAtOnce) {
    auto gone = spawn_sleep("0");
    ASSERT_NE(gone, 0u);
    reap(gone);
    struct Case {
        std::uint32_t pid;
        const char* message;
    };
    // 0 and 0xFFFFFFFF (which is -1 as a pid_t) are not real ids, and gone has already been
    // reaped. All three must fail within 1 s despite the 5 s limit; only the reaped one has a
    // fixed message.
    const Case cases[] = {{0, nullptr}, {gone, "no such process"}, {0xFFFFFFFFu, nullptr}};
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        auto ended = wait_for_process_exit(c.pid, 5000ms);
        EXPECT_LT(elapsed_ms(started), 1000ms) << c.pid;
        ASSERT_FALSE(ended.ok()) << c.pid;
        if (c.message) {
            EXPECT_EQ(ended.error().message, c.message);
        }
        EXPECT_FALSE(ended.error().message.empty());
    }
}

// A process that is still running at the deadline: the wait gives false, and
// never before the time-out has passed, however short it is (poll counts in
// whole milliseconds; rounding the time left down would end the wait early).
// Both forms of the wait, by id and on an opened process, go the same way.
TEST(WaitForProcessExit, TimesOutNoEarlierThanTheDeadline) {
    auto pid = spawn_sleep("10");
    ASSERT_NE(pid, 0u);
    auto watch = open_process(pid);
    ASSERT_TRUE(watch.ok()) << watch.error().message;
    using Wait = std::function<Result<bool, IoError>(std::chrono::milliseconds)>;
    // Both forms share one loop. The by-id lambda copies pid; the opened one holds watch by
    // reference, which stays alive until the loop ends.
    const struct {
        const char* form;
        Wait wait;
    } forms[] = {
        {"by id",
         [pid](std::chrono::milliseconds limit) { return wait_for_process_exit(pid, limit); }},
        {"opened",
         [&watch](std::chrono::milliseconds limit) {
             return wait_for_process_exit(*watch, limit);
         }},
    };
    for (const auto& form : forms) {
        // For the 1 ms limit: if 0.6 ms has passed, 0.4 ms is left, and rounding that down polls
        // for 0 ms, which returns at once and ends the wait 0.4 ms early. The EXPECT_GE below
        // catches that.
        for (auto timeout : {0ms, 1ms, 2ms, 5ms, 30ms}) {
            auto started = std::chrono::steady_clock::now();
            auto ended = form.wait(timeout);
            auto took = std::chrono::steady_clock::now() - started;
            ASSERT_TRUE(ended.ok()) << form.form << ": " << ended.error().message;
            EXPECT_FALSE(*ended) << form.form << ", " << timeout.count() << " ms";
            EXPECT_GE(took, timeout) << form.form << ", " << timeout.count() << " ms";
            EXPECT_LT(took, timeout + 2s) << form.form << ", " << timeout.count() << " ms";
        }
    }
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // The long sleep is killed and reaped only after both forms have run all five limits.
    reap(pid);
}

TEST(WaitForProcessExit, OpenedProcessStaysItselfAfterItIsReaped) {
    auto pid = spawn_sleep("0.2");
    ASSERT_NE(pid, 0u);
    // The process is opened while its id is still its own, before the reap below frees the id.
    auto watch = open_process(pid);
    ASSERT_TRUE(watch.ok()) << watch.error().message;
    // Reaped: the id is free again, but the opened process is still the one
    // that was started, and it has ended.
    reap(pid);
    auto ended = wait_for_process_exit(*watch, 5000ms);
    ASSERT_TRUE(ended.ok()) << ended.error().message;
    EXPECT_TRUE(*ended);

    // A default-constructed watch opens nothing and is refused with EBADF, not a time-out.
    auto unopened = wait_for_process_exit(ProcessWatch{}, 10ms);
    ASSERT_FALSE(unopened.ok());
    EXPECT_EQ(unopened.error().code, EBADF);
    // Ids that cannot name a process are refused when opening, with EINVAL.
    for (std::uint32_t id : {0u, 0xFFFFFFFFu}) {
        auto refused = open_process(id);
        ASSERT_FALSE(refused.ok()) << id;
        EXPECT_EQ(refused.error().code, EINVAL) << id;
    }
}

TEST(ExitProcessDeathTest, EndsAtOnceWithTheCode) {
    // The atexit handler is registered only in the death-test child. The regex requires its text
    // to be absent, so exit_process must end the process without running exit handlers.
    EXPECT_EXIT(
        {
            std::atexit([] { write_to_stderr("atexit ran"); });
            exit_process(2);
        },
        testing::ExitedWithCode(2), testing::Not(HasSubstr("atexit ran")));
}

TEST(PrepareProcessDeathTest, ReopensClosedStandardDescriptorsAndIgnoresSigpipe) {
    // The checks run in the child, so they fold into the exit code; an EXPECT there would never
    // reach the parent.
    EXPECT_EXIT(
        {
            ::close(STDIN_FILENO);
            ::close(STDOUT_FILENO);
            prepare_process();
            char target[64] = {};
            bool ok = ::readlink("/proc/self/fd/0", target, sizeof target - 1) > 0 &&
                      std::string(target) == "/dev/null";
            std::fill(std::begin(target), std::end(target), '\0');
            ok = ok && ::readlink("/proc/self/fd/1", target, sizeof target - 1) > 0 &&
                 std::string(target) == "/dev/null";
            struct sigaction pipe_action {};
            ::sigaction(SIGPIPE, nullptr, &pipe_action);
            ok = ok && pipe_action.sa_handler == SIG_IGN;
            exit_process(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// ---- Signals ---------------------------------------------------------------------------

// Before anybody watches, an end signal ends the process at once with 128
// plus its number, never by the signal itself; once watched, the first is
// recorded and told through the pipe, and the next ends the process at once.
TEST(EndSignalsDeathTest, EndAtOnceUntilWatchedThenRecordedOnce) {
    // Each raised signal ends its child, so every case gets a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The three end signals are each raised before any watcher, so they must end the process with
    // 128 plus their number.
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        EXPECT_EXIT(
            {
                catch_process_signals();
                ::raise(number);
                exit_process(0);
            },
            testing::ExitedWithCode(128 + number), "")
            << number;
    }
    // One child walks through the watched path. watch_end_requests returns the same read end on a
    // second call, the signal's number arrives as one byte, and SIGHUP's exit code is 129, that is
    // 128 + 1. Any failed check exits 1, so the expected 143 shows only if all passed.
    EXPECT_EXIT(
        {
            catch_process_signals();
            bool ok = !get_end_request().has_value();
            const int pipe = watch_end_requests();
            ok = ok && pipe >= 0 && watch_end_requests() == pipe;
            ::raise(SIGHUP);
            unsigned char byte = 0;
            ok = ok && ::read(pipe, &byte, 1) == 1 && byte == SIGHUP;
            auto end = get_end_request();
            ok = ok && end && end->signal == SIGHUP && end->name == "SIGHUP" &&
                 end->exit_code() == 129;
            ok = ok && !has_end_begun();
            note_end_begun();
            ok = ok && has_end_begun();
            if (!ok) exit_process(1);
            ::raise(SIGTERM);  // the second: at once, with its own number
            exit_process(0);
        },
        testing::ExitedWithCode(128 + SIGTERM), "");
}

TEST(ProcessContinues, EachSigcontIsCountedWithItsInstant) {
    // Unlike the end signals, this runs in the runner itself. raise delivers to the calling thread
    // before it returns, so the count is already updated on the next line.
    catch_process_signals();
    const ProcessContinues before = get_process_continues();
    const MonotonicInstant sent = get_monotonic_now();
    ASSERT_EQ(::raise(SIGCONT), 0);
    const ProcessContinues after = get_process_continues();
    EXPECT_EQ(after.count, before.count + 1);
    // The recorded instant must fall between the moment before the raise and the moment after it.
    EXPECT_GE(after.last.since_origin, sent.since_origin);
    EXPECT_LE(after.last.since_origin, get_monotonic_now().since_origin);
    // Not suspended while the test ran: the two clocks keep their distance.
    const auto apart = get_boot_time_now().since_origin - get_monotonic_now().since_origin;
    EXPECT_GE(apart, std::chrono::nanoseconds::zero());
    std::this_thread::sleep_for(50ms);
    const auto later = get_boot_time_now().since_origin - get_monotonic_now().since_origin;
    // Over a 50 ms sleep, the gap between the boot-time and monotonic readings may move by less
    // than 10 ms.
    EXPECT_LT(std::chrono::abs(later - apart), 10ms);
}

TEST(WriteToStderr, WritesTheTextUnchanged) {
    testing::internal::CaptureStderr();
    // The 100000-byte text after a short line checks that long output arrives whole and in order.
    write_to_stderr("first line\n");
    write_to_stderr(std::string(100000, 'x'));
    std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, "first line\n" + std::string(100000, 'x'));
}

// Standard error on a pipe that nobody reads: a plain write would block for
// good once the pipe is full. Exit 0 when the bounded writes behave.
[[noreturn]] void write_into_a_stalled_pipe() {
    int ends[2];
    // Each failing step exits with its own code, 10 to 16, so the parent's exit-code check points
    // at the step that failed.
    if (::pipe2(ends, O_CLOEXEC) != 0 || ::dup2(ends[1], STDERR_FILENO) < 0) ::_exit(10);
    // Filled through a description of its own, so that descriptor 2 stays blocking.
    const std::string own_end = "/proc/self/fd/" + std::to_string(ends[1]);
    int filler = ::open(own_end.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (filler < 0) ::_exit(11);
    const std::string block(4096, 'f');
    // The filler is non-blocking, so writing 4 KiB blocks stops with a failure once the pipe is
    // full instead of hanging.
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    const auto start = std::chrono::steady_clock::now();
    write_to_stderr_within("hang: a line\n", 300ms);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The limit is 300 ms. A return before 250 ms means the writer gave up too early; more than 5
    // s means it blocked.
    if (waited < 250ms || waited > 5s) ::_exit(12);
    // Descriptor 2 must still be blocking afterwards, so the bounded write leaves its flags as it
    // found them.
    if ((::fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK) != 0) ::_exit(13);

    // Room again: the next line arrives whole.
    char drain[65536];
    if (::fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) ::_exit(15);
    while (::read(ends[0], drain, sizeof drain) > 0) {
    }
    if (::fcntl(ends[0], F_SETFL, 0) != 0) ::_exit(16);
    write_to_stderr_within("hang: the next line\n", 300ms);
    std::string got(64, '\0');
    // One read of up to 64 bytes must give exactly the 20-byte line, proving it was written whole
    // once the pipe had room.
    const ssize_t length = ::read(ends[0], got.data(), got.size());
    if (length < 0 || got.substr(0, static_cast<std::size_t>(length)) != "hang: the next line\n") {
        ::_exit(14);
    }
    ::_exit(0);
}

TEST(WriteToStderrWithinDeathTest, StalledReaderHoldsTheWriterOnlyForTheLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(write_into_a_stalled_pipe(), testing::ExitedWithCode(0), "");

    // Unbounded, and into a capture: everything, unchanged.
    testing::internal::CaptureStderr();
    // milliseconds::max() means no bound at all; the 1 s limit on 100000 bytes into gtest's
    // capture file is only a ceiling that should never be reached.
    write_to_stderr_within("a line\n", std::chrono::milliseconds::max());
    write_to_stderr_within(std::string(100000, 'x'), 1s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "a line\n" + std::string(100000, 'x'));
}

TEST(ProcessInfo, ExecutablePathAndId) {
    auto exe = get_current_exe_path();
    ASSERT_TRUE(exe.ok());
    // The runner binary is named system_test, so the resolved path must end with that component.
    EXPECT_THAT(*exe, testing::EndsWith("/system_test"));
    EXPECT_EQ(get_current_process_id(), static_cast<std::uint32_t>(::getpid()));
}

// The variable's presence turns a started copy into the probe; its value is the path where the
// probe writes its two lines.
constexpr const char* EXE_PROBE_ENV = "TOLVEK_SYSTEM_TEST_EXE_PROBE";

// A copy of this program started with the probe variable runs no tests: it
// prepares itself as main() does, has its own file replaced the way a package
// upgrade does (a new file renamed over it), and writes down the path it
// knows, then the kernel's link, each ending in a line feed.
[[maybe_unused]] const bool EXE_PROBE = [] {
    // This runs during static initialisation, before gtest starts. Without the variable it returns
    // false and the runner goes on as usual.
    const char* record = std::getenv(EXE_PROBE_ENV);
    if (!record) return false;
    prepare_process();
    auto before = get_current_exe_path();
    if (!before) ::_exit(10);
    const std::string fresh = *before + ".new";
    // The rename swaps the directory entry to a new file, the way a package upgrade does, while
    // the running image stays the old, now unlinked file.
    if (!write_file(fresh, "#!/bin/sh\n").ok() || ::rename(fresh.c_str(), before->c_str()) != 0) {
        ::_exit(11);
    }
    char link[4096] = {};
    // readlink does not terminate, so the returned length, not a terminator, is used when building
    // the line.
    const ssize_t length = ::readlink("/proc/self/exe", link, sizeof link - 1);
    auto after = get_current_exe_path();
    if (!after || length < 0) ::_exit(12);
    // The first line is the path the process recorded for itself, the second the kernel's current
    // link.
    const std::string lines =
        *after + "\n" + std::string(link, static_cast<std::size_t>(length)) + "\n";
    ::_exit(write_file(record, lines).ok() ? 0 : 13);
}();

TEST_F(SpawnProcess, ExecutablePathStaysThePathAfterTheFileIsReplaced) {
    auto exe = get_current_exe_path();
    ASSERT_TRUE(exe.ok());
    const std::string copy = path("tolvek");
    std::filesystem::copy_file(*exe, copy);
    // owner_all gives 0700, so the copy can be executed.
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);

    ASSERT_EQ(::setenv(EXE_PROBE_ENV, path("record").c_str(), 1), 0);
    auto pid = spawn_process(copy, {});
    ::unsetenv(EXE_PROBE_ENV);
    ASSERT_TRUE(pid.ok());
    int status = 0;
    ASSERT_EQ(::waitpid(static_cast<pid_t>(*pid), &status, 0), static_cast<pid_t>(*pid));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The remembered path stays the original one, while the kernel's link gets " (deleted)"
    // appended because the original file was unlinked by the rename.
    EXPECT_EQ(slurp(path("record")), copy + "\n" + copy + " (deleted)\n");
    // The recorded path now leads to the replacement file, not to the program that ran.
    EXPECT_EQ(slurp(copy), "#!/bin/sh\n") << "the path names the new file";
}

[[noreturn]] void record_and_compare_command_line() {
    std::string program = "/opt/tolvek/tolvek";
    std::string flag = "--after-hang";
    std::string empty;
    // The argv pointers point into the local strings, which stay alive until exit_process; the
    // third entry is an empty argument.
    char* argv[] = {program.data(), flag.data(), empty.data()};
    set_command_line(3, argv);
    const std::vector<std::string> expected = {program, flag, ""};
    // The vector comparison is element by element, so the empty third argument must come back as
    // an empty string, not be dropped.
    exit_process(get_command_line_args() == expected ? 0 : 1);
}

TEST(CommandLineDeathTest, RecordedArgumentsComeBackAsGiven) {
    // Before main() records it, the kernel's copy answers.
    auto unrecorded = get_command_line_args();
    ASSERT_FALSE(unrecorded.empty());
    // The kernel's copy of argv[0] for the runner includes the binary name.
    EXPECT_THAT(unrecorded[0], HasSubstr("system_test"));

    // Recording is for the whole process: do it in a child.
    EXPECT_EXIT(record_and_compare_command_line(), testing::ExitedWithCode(0), "");
}

TEST(OsErrors, TextsCarryTheCode) {
    // A known code gives the system text plus " (os error N)"; an IoError with an empty message is
    // formatted from its code, and one with a message gives that message unchanged.
    EXPECT_EQ(format_os_error(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(format_io_error(IoError{ENOENT, ""}), "No such file or directory (os error 2)");
    EXPECT_EQ(format_io_error(IoError{ETIMEDOUT, "timed out"}), "timed out");
    // An unknown code still gets its number in the text.
    EXPECT_THAT(format_os_error(99999), HasSubstr("(os error 99999)"));
    errno = EACCES;
    // get_last_os_error reads errno as set just before.
    EXPECT_EQ(get_last_os_error(), EACCES);
}

// ---- Time ------------------------------------------------------------------------------

class FakeTimeSource : public TimeSource {
public:
    MonotonicInstant monotonic_now() override { return MonotonicInstant{monotonic}; }
    SystemTime system_now() override { return SystemTime{system}; }
    // Records each requested duration and advances the fake monotonic clock only for durations
    // under a year; adding a saturated nanoseconds::max() to the starting 1 s would overflow the
    // counter. The return value passes the fake's stop flag to callers.
    bool sleep(std::chrono::nanoseconds duration) override {
        sleeps.push_back(duration);
        if (duration < std::chrono::hours(24 * 365)) monotonic += duration;
        return !stopping;
    }

    // The fake monotonic clock starts at 1 s, so instants taken before and after a sleep differ by
    // exactly the slept amount.
    std::chrono::nanoseconds monotonic{1'000'000'000};
    std::chrono::nanoseconds system{1'700'000'000'000'000'000};
    std::vector<std::chrono::nanoseconds> sleeps;
    // Set by a test to make sleep report a stop, which sleep_for passes on as false.
    bool stopping = false;
};

class TimeSourceTest : public testing::Test {
protected:
    // The fixture's fake_ is destroyed with the fixture, so the real source is restored first to
    // avoid leaving a dangling pointer installed.
    void TearDown() override { set_time_source(nullptr); }
    FakeTimeSource fake_;
};

TEST_F(TimeSourceTest, ReplacedSourceDrivesSleepAndClocks) {
    set_time_source(&fake_);
    auto started = std::chrono::steady_clock::now();
    MonotonicInstant before = get_monotonic_now();
    // sleep_for takes whole seconds and nanoseconds: 0 s plus 300000000 ns is 300ms.
    EXPECT_TRUE(sleep_for(0, 300'000'000));
    ASSERT_EQ(fake_.sleeps.size(), 1u);  // else the long sleep below would be real
    fake_.stopping = true;
    // 21600 s is six hours; with the fake installed it returns at once and reports false because
    // stopping is set.
    EXPECT_FALSE(sleep_for(21600, 0)) << "the source's stop reaches the caller";
    EXPECT_LT(elapsed_ms(started), 1000ms);
    EXPECT_THAT(fake_.sleeps, testing::ElementsAre(300ms, 21600s));
    // The fake clock moved by exactly the two recorded sleeps, 300ms plus 21600s.
    EXPECT_EQ(get_elapsed_since(before), 21600s + 300ms);
    EXPECT_EQ(get_monotonic_now().since_origin, fake_.monotonic);
    EXPECT_EQ(get_system_time().since_epoch, fake_.system);

    // An earlier instant in the future counts as no time at all.
    EXPECT_EQ(get_elapsed_since(MonotonicInstant{fake_.monotonic + 5s}), 0ns);
}

TEST_F(TimeSourceTest, HugeSleepSaturatesInsteadOfWrapping) {
    set_time_source(&fake_);
    (void)sleep_for(0, 1);
    ASSERT_EQ(fake_.sleeps.size(), 1u);  // else the sleeps below would be real
    fake_.sleeps.clear();
    (void)sleep_for(std::numeric_limits<std::uint64_t>::max(), 999'999'999);
    (void)sleep_for(9'223'372'036, 999'999'999);
    (void)sleep_for(1, 2'000'000'000);
    // u64 max seconds saturates to nanoseconds::max(). 9223372036 s plus 999999999 ns is
    // 9223372036999999999 ns, past the int64 maximum of 9223372036854775807, so it saturates as
    // well. 1 s plus 2000000000 ns carries into 3s.
    EXPECT_THAT(fake_.sleeps, testing::ElementsAre(std::chrono::nanoseconds::max(),
                                                   std::chrono::nanoseconds::max(), 3s));
}

TEST_F(TimeSourceTest, NullRestoresTheRealClocks) {
    set_time_source(&fake_);
    // Passing nullptr after a fake puts the real clocks back.
    set_time_source(nullptr);
    auto started = std::chrono::steady_clock::now();
    MonotonicInstant before = get_monotonic_now();
    EXPECT_TRUE(sleep_for(0, 30'000'000)) << "the real clocks never stop a loop";
    EXPECT_GE(elapsed_ms(started), 30ms);
    EXPECT_GE(get_elapsed_since(before), 30ms);
    // The replaced fake must see none of the real sleep.
    EXPECT_TRUE(fake_.sleeps.empty());

    auto wall = std::chrono::system_clock::now().time_since_epoch();
    EXPECT_LT(std::chrono::abs(get_system_time().since_epoch - wall), 5s);
    // real_time_source() is reachable directly, whichever source is installed.
    EXPECT_LT(std::chrono::abs(real_time_source().system_now().since_epoch - wall), 5s);
}

// ---- Files and folders -----------------------------------------------------------------

TEST(PathHelpers, JoinPath) {
    // The cases cover a trailing slash on the base (not doubled), an empty base (name only) and an
    // absolute name, which replaces the base.
    struct Case {
        const char* base;
        const char* name;
        const char* joined;
    };
    const Case cases[] = {
        {"a", "b", "a/b"},
        {"/logs", "wrapper.log", "/logs/wrapper.log"},
        {"/logs/", "wrapper.log", "/logs/wrapper.log"},
        {"/", "tmp", "/tmp"},
        {"", "wrapper.log", "wrapper.log"},
        {"a", "/abs", "/abs"},
    };
    // The base is streamed on failure to show which case broke.
    for (const auto& c : cases) EXPECT_EQ(join_path(c.base, c.name), c.joined) << c.base;
}

TEST(PathHelpers, GetParentPath) {
    // Trailing and repeated slashes are ignored; the root, a single bare name and the empty string
    // have no parent, and "//a" has "/".
    struct Case {
        const char* path;
        std::optional<std::string> parent;
    };
    const Case cases[] = {
        {"/a/b", "/a"},
        {"/a", "/"},
        {"/a/b/", "/a"},
        {"a/b", "a"},
        {"a//b", "a"},
        {"//a", "/"},
        {"/", std::nullopt},
        {"//", std::nullopt},
        {"a", std::nullopt},
        {"", std::nullopt},
        {"/home/u/.local/state/com.tolvek.desktop/logs/wrapper.log",
         "/home/u/.local/state/com.tolvek.desktop/logs"},
    };
    // optional compares as empty against nullopt and by value otherwise.
    for (const auto& c : cases) EXPECT_EQ(get_parent_path(c.path), c.parent) << c.path;
}

TEST(PathHelpers, ReplaceExtension) {
    // Only a dot in the last component counts: a dot in a folder name is ignored, a leading dot is
    // not an extension, only the last of several dots is replaced, an empty extension removes it,
    // and a path ending in a slash stays as it is.
    struct Case {
        const char* path;
        const char* extension;
        const char* result;
    };
    const Case cases[] = {
        {"dir/wrapper.log", "1.log", "dir/wrapper.1.log"},
        {"wrapper.log", "1.log", "wrapper.1.log"},
        {"/a.b/wrapper", "log", "/a.b/wrapper.log"},
        {"archive.tar.gz", "zip", "archive.tar.zip"},
        {"dir/.profile", "bak", "dir/.profile.bak"},
        {"dir/name.", "log", "dir/name.log"},
        {"dir/wrapper.log", "", "dir/wrapper"},
        {"dir/", "log", "dir/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replace_extension(c.path, c.extension), c.result) << c.path;
    }
}

TEST(PathHelpers, SortStringsInByteOrder) {
    // The expected order is plain byte order: empty first, uppercase (0x41 to 0x5a) before
    // lowercase, a prefix before its extensions, and a string starting with a byte above 0x7f
    // last.
    std::vector<std::string> texts = {
        "b", "\xc3\xa9", "B", "a", "", "aa", "Z", "hang-2024-01-02.dmp", "hang-2024-01-01.dmp"};
    sort_strings(texts);
    EXPECT_THAT(texts, testing::ElementsAre("", "B", "Z", "a", "aa", "b", "hang-2024-01-01.dmp",
                                            "hang-2024-01-02.dmp", "\xc3\xa9"));
}

using Files = TempDir;

TEST_F(Files, CreateDirAllMakesPrivateFoldersAndKeepsExistingOnes) {
    // With mask 0, the modes on disk are exactly those the call asks for.
    UmaskScope open_umask(0);
    // The pre-existing folder is made 0755 and must keep that mode.
    ASSERT_EQ(::mkdir(path("shared").c_str(), 0755), 0);
    const std::string deep = path("shared/a/b/c");
    ASSERT_TRUE(create_dir_all(deep).ok());
    for (const char* made : {"shared/a", "shared/a/b", "shared/a/b/c"}) {
        EXPECT_EQ(mode_of(path(made)), 0700u) << made;
    }
    EXPECT_EQ(mode_of(path("shared")), 0755u);
    // Calling again on an existing tree succeeds, and a trailing slash is accepted.
    EXPECT_TRUE(create_dir_all(deep).ok());
    EXPECT_TRUE(create_dir_all(path("shared/a/b/d/")).ok());
    // The result is dereferenced without an ok() check; the previous line already asserted that
    // creation worked.
    EXPECT_TRUE(get_file_metadata(path("shared/a/b/d"))->is_directory);
}

TEST_F(Files, CreateDirAllRefusesAFileInTheWay) {
    ASSERT_TRUE(write_file(path("file"), "x").ok());
    // A file at the exact path gives EEXIST; a path running through the file gives ENOTDIR.
    auto in_place = create_dir_all(path("file"));
    ASSERT_FALSE(in_place.ok());
    EXPECT_EQ(in_place.error().code, EEXIST);
    auto under = create_dir_all(path("file/sub"));
    ASSERT_FALSE(under.ok());
    EXPECT_EQ(under.error().code, ENOTDIR);
    // An empty path fails.
    EXPECT_FALSE(create_dir_all("").ok());
}

TEST_F(Files, NewFilesArePrivate) {
    UmaskScope open_umask(0);
    // With mask 0, 0600 on disk shows each way of creating asks for owner-only modes itself.
    ASSERT_TRUE(open_file(path("append"), OpenMode::append_create).ok());
    ASSERT_TRUE(open_file(path("truncate"), OpenMode::truncate_create).ok());
    ASSERT_TRUE(write_file(path("written"), "data").ok());
    for (const char* name : {"append", "truncate", "written"}) {
        EXPECT_EQ(mode_of(path(name)), 0600u) << name;
    }
}

TEST_F(Files, OpenModesAppendTruncateAndRead) {
    const std::string log = path("wrapper.log");
    for (const char* line : {"one\n", "two\n"}) {
        // Each loop pass opens the file anew, so the second line shows append_create keeps what is
        // there.
        auto file = open_file(log, OpenMode::append_create);
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(write_to_file(*file, line).ok());
    }
    EXPECT_EQ(slurp(log), "one\ntwo\n");

    {
        // This block ends the file object's life before slurp reads the result.
        auto file = open_file(log, OpenMode::truncate_create);
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(write_to_file(*file, "new").ok());
    }
    EXPECT_EQ(slurp(log), "new");

    auto reader = open_file(log, OpenMode::read);
    ASSERT_TRUE(reader.ok());
    // A file opened for reading refuses writes.
    EXPECT_FALSE(write_to_file(*reader, "x").ok());

    auto missing = open_file(path("missing"), OpenMode::read);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ENOENT);
    // A default File is not open, and writes to it fail.
    File closed;
    EXPECT_FALSE(write_to_file(closed, "x").ok());
}

// Every way of writing meets a link at the name the same way: it is not
// followed, and the file it names stays as it was.
TEST_F(Files, WritesNeverFollowALinkAtTheName) {
    // A link to an existing file and a dangling link are both tried.
    ASSERT_TRUE(write_file(path("other"), "another file").ok());
    ASSERT_EQ(::symlink(path("other").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::symlink(path("missing").c_str(), path("dangling").c_str()), 0);
    for (const char* name : {"link", "dangling"}) {
        // The three modes fail with ELOOP at the link instead of opening its target.
        for (OpenMode mode : {OpenMode::append_create, OpenMode::truncate_create, OpenMode::read}) {
            auto opened = open_file(path(name), mode);
            ASSERT_FALSE(opened.ok()) << name;
            EXPECT_EQ(opened.error().code, ELOOP) << name;
        }
        // create_new fails with EEXIST even at the dangling link, whose target does not exist.
        auto created = open_file(path(name), OpenMode::create_new);
        ASSERT_FALSE(created.ok()) << name;
        EXPECT_EQ(created.error().code, EEXIST) << name;
        auto written = write_file(path(name), "x");
        ASSERT_FALSE(written.ok()) << name;
        EXPECT_EQ(written.error().code, ELOOP) << name;
    }
    EXPECT_EQ(slurp(path("other")), "another file");
    // The dangling link's target must still not exist afterwards.
    EXPECT_FALSE(get_file_metadata(path("missing")).ok());
}

TEST_F(Files, CreateNewTakesOnlyAFreeName) {
    UmaskScope open_umask(0);
    // The first create on a free name succeeds with mode 0600; the second fails with EEXIST and
    // leaves the contents alone.
    auto created = open_file(path("hang.dmp"), OpenMode::create_new);
    ASSERT_TRUE(created.ok());
    ASSERT_TRUE(write_to_file(*created, "MDMP").ok());
    EXPECT_EQ(mode_of(path("hang.dmp")), 0600u);
    auto again = open_file(path("hang.dmp"), OpenMode::create_new);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code, EEXIST);
    EXPECT_EQ(slurp(path("hang.dmp")), "MDMP");
}

TEST_F(Files, MakeFolderPrivateClosesTheUsersOwnAndRefusesAnotherUsers) {
    // mode_after is the mode expected after the call, and error is the text expected after the
    // folder path in the message.
    struct Case {
        const char* name;
        mode_t mode;
        bool another_owner;
        mode_t mode_after;
        std::string error;  // after the path
    };
    // Group- or world-writable folders of one's own become 0700, sticky bit included; 0755 stays,
    // as readable by others is allowed. Another user's folder is refused with EPERM and left
    // unchanged, even at 0777.
    const Case cases[] = {
        {"closed", 0700, false, 0700, ""},
        {"readable_by_others", 0755, false, 0755, ""},
        {"writable_by_the_group", 0770, false, 0700, ""},
        {"writable_by_all", 0777, false, 0700, ""},
        {"sticky_and_writable_by_all", 01777, false, 0700, ""},
        {"another_users", 0700, true, 0700, " belongs to another user (uid 65534)"},
        {"another_users_writable_by_all", 0777, true, 0777, " belongs to another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changing the owner needs root, so as an ordinary user the two other-owner cases are
        // skipped.
        if (c.another_owner && ::geteuid() != 0) continue;  // chown needs root
        const std::string folder = path(c.name);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.another_owner) {
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        auto made = make_folder_private(folder);
        if (c.error.empty()) {
            EXPECT_TRUE(made.ok()) << made.error().message;
        } else {
            ASSERT_FALSE(made.ok());
            EXPECT_EQ(made.error().code, EPERM);
            EXPECT_EQ(made.error().message, folder + c.error);
        }
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode_after);
    }
    ASSERT_TRUE(write_file(path("file"), "x").ok());
    // A file gives ENOTDIR and a missing path gives ENOENT.
    EXPECT_EQ(make_folder_private(path("file")).error().code, ENOTDIR);
    EXPECT_EQ(make_folder_private(path("missing")).error().code, ENOENT);
}

TEST_F(Files, ReadFileToStringHonoursTheLimit) {
    const std::string big(40000, 'z');
    ASSERT_TRUE(write_file(path("big"), big).ok());
    // The limit is inclusive: a 40000-byte file reads with limit 40000 and fails with 39999. An
    // empty file reads with limit 0.
    EXPECT_EQ(*read_file_to_string(path("big"), 40000), big);
    EXPECT_FALSE(read_file_to_string(path("big"), 39999).ok());
    ASSERT_TRUE(write_file(path("empty"), "").ok());
    EXPECT_EQ(*read_file_to_string(path("empty"), 0), "");
    EXPECT_EQ(read_file_to_string(path("missing"), 10).error().code, ENOENT);
}

TEST_F(Files, WriteFileReplacesContent) {
    ASSERT_TRUE(write_file(path("marker"), "a longer first text").ok());
    // A shorter second write leaves no tail of the first, so write_file truncates.
    ASSERT_TRUE(write_file(path("marker"), "short").ok());
    EXPECT_EQ(slurp(path("marker")), "short");
}

TEST_F(Files, RenameReplacesTheTarget) {
    ASSERT_TRUE(write_file(path("wrapper.log"), "current").ok());
    ASSERT_TRUE(write_file(path("wrapper.1.log"), "older").ok());
    // The existing target is replaced and the source name is gone afterwards.
    ASSERT_TRUE(rename_file(path("wrapper.log"), path("wrapper.1.log")).ok());
    EXPECT_EQ(slurp(path("wrapper.1.log")), "current");
    EXPECT_FALSE(get_file_metadata(path("wrapper.log")).ok());
    EXPECT_EQ(rename_file(path("missing"), path("x")).error().code, ENOENT);
}

TEST_F(Files, MetadataFollowsLinks) {
    ASSERT_TRUE(write_file(path("file"), "12345").ok());
    ASSERT_EQ(::symlink(path("file").c_str(), path("link").c_str()), 0);
    // Both the file and a link to it report 5 bytes and a regular file, so metadata follows links.
    for (const char* name : {"file", "link"}) {
        auto metadata = get_file_metadata(path(name));
        ASSERT_TRUE(metadata.ok()) << name;
        EXPECT_EQ(metadata->length, 5u);
        EXPECT_TRUE(metadata->is_regular_file);
        EXPECT_FALSE(metadata->is_directory);
    }
    auto folder = get_file_metadata(dir_);
    ASSERT_TRUE(folder.ok());
    EXPECT_TRUE(folder->is_directory);
    EXPECT_FALSE(folder->is_regular_file);
    EXPECT_EQ(get_file_metadata(path("missing")).error().code, ENOENT);
}

TEST_F(Files, ListDirectoryAndRemove) {
    for (const char* name : {"hang-b.dmp", "hang-a.dmp", "wrapper.log"}) {
        ASSERT_TRUE(write_file(path(name), "").ok());
    }
    ASSERT_TRUE(create_dir_all(path("sub")).ok());
    // The order of the listing is not fixed, hence the sort. The listing holds names only, with no
    // "." or "..".
    auto names = list_directory(dir_);
    ASSERT_TRUE(names.ok());
    sort_strings(*names);
    EXPECT_THAT(*names, testing::ElementsAre("hang-a.dmp", "hang-b.dmp", "sub", "wrapper.log"));

    ASSERT_TRUE(remove_file(path("hang-a.dmp")).ok());
    EXPECT_EQ(remove_file(path("hang-a.dmp")).error().code, ENOENT);
    // remove_file refuses a folder.
    EXPECT_FALSE(remove_file(path("sub")).ok());
    EXPECT_THAT(*list_directory(dir_),
                testing::UnorderedElementsAre("hang-b.dmp", "sub", "wrapper.log"));
    EXPECT_EQ(list_directory(path("missing")).error().code, ENOENT);
    EXPECT_EQ(list_directory(path("wrapper.log")).error().code, ENOTDIR);
}

// ---- Network ---------------------------------------------------------------------------

// A listening loopback socket on a free port; never accepts.
class Listener {
public:
    // The zeroed address has port 0, so bind takes a free port, which getsockname then reads back.
    explicit Listener(int backlog = 16) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, backlog) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            // On failure the test is marked failed and port_ stays 0.
            ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
            return;
        }
        // Ports come back in network byte order.
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(); }
    // Resetting fd_ to -1 makes a second close, such as the destructor's after an explicit close,
    // do nothing.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(ResolveSocketAddresses, NumericAndLocalNames) {
    struct Case {
        const char* host;
        int family;
        const char* ip;
        std::size_t raw_size;
    };
    // Numeric IPv4, IPv6 and bracketed IPv6 each resolve to exactly one address, whose raw bytes
    // have the size of that family's socket address.
    const Case cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1", sizeof(sockaddr_in)},
        {"::1", AF_INET6, "::1", sizeof(sockaddr_in6)},
        {"[::1]", AF_INET6, "::1", sizeof(sockaddr_in6)},
    };
    for (const auto& c : cases) {
        auto addresses = resolve_socket_addresses(c.host, 8443);
        ASSERT_TRUE(addresses.ok()) << c.host << ": " << addresses.error().message;
        ASSERT_EQ(addresses->size(), 1u) << c.host;
        const auto& address = addresses->front();
        EXPECT_EQ(address.family, c.family);
        EXPECT_EQ(address.ip, c.ip);
        EXPECT_EQ(address.port, 8443);
        EXPECT_EQ(address.raw.size(), c.raw_size);
    }

    // localhost may resolve to IPv4, IPv6 or both, so any loopback answer is accepted.
    auto local = resolve_socket_addresses("localhost", 80);
    ASSERT_TRUE(local.ok()) << local.error().message;
    ASSERT_FALSE(local->empty());
    for (const auto& address : *local) {
        EXPECT_THAT(address.ip, testing::AnyOf("127.0.0.1", "::1"));
        EXPECT_EQ(address.port, 80);
    }
}

TEST(ResolveSocketAddresses, FailureCarriesTheResolverText) {
    // An empty host must fail with a nonzero code and some text.
    auto none = resolve_socket_addresses("", 80);
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.error().code, 0);
    EXPECT_FALSE(none.error().message.empty());
}

TEST(ConnectTcpWithTimeout, ConnectsToALoopbackListener) {
    Listener listener;
    auto addresses = resolve_socket_addresses("127.0.0.1", listener.port());
    ASSERT_TRUE(addresses.ok());
    auto connected = connect_tcp_with_timeout(addresses->front(), 1500ms);
    EXPECT_TRUE(connected.ok()) << connected.error().message;
}

TEST(ConnectTcpWithTimeout, ClosedPortIsAnError) {
    Listener listener;
    std::uint16_t port = listener.port();
    // Closing the listener frees its port, so a connect to it is refused right away on loopback,
    // well inside a second.
    listener.close();
    auto addresses = resolve_socket_addresses("127.0.0.1", port);
    ASSERT_TRUE(addresses.ok());
    auto started = std::chrono::steady_clock::now();
    auto connected = connect_tcp_with_timeout(addresses->front(), 1500ms);
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().code, ECONNREFUSED) << connected.error().message;
    EXPECT_LT(elapsed_ms(started), 1000ms);
}

TEST(ConnectTcpWithTimeout, UnansweredConnectTimesOut) {
    // Once the accept queue of a listener that never accepts is full, the
    // kernel drops further handshakes and a connect hangs.
    Listener listener(0);
    auto addresses = resolve_socket_addresses("127.0.0.1", listener.port());
    ASSERT_TRUE(addresses.ok());
    bool timed_out = false;
    // The first attempts may still land in the queue and succeed. The loop stops at the first
    // failure and checks that it is a time-out, trying at most 8 times.
    for (int attempt = 0; attempt < 8 && !timed_out; ++attempt) {
        auto started = std::chrono::steady_clock::now();
        auto connected = connect_tcp_with_timeout(addresses->front(), 300ms);
        if (connected) continue;
        timed_out = true;
        auto took = elapsed_ms(started);
        EXPECT_EQ(connected.error().message, "timed out");
        EXPECT_EQ(connected.error().code, ETIMEDOUT);
        // The wait must last at least the 300 ms limit and end well before 1500 ms.
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 1500ms);
    }
    EXPECT_TRUE(timed_out);
}

TEST(ConnectTcpWithTimeout, BrokenAddressIsAnError) {
    // An address with empty raw bytes and one with 1000 bytes must both fail.
    SocketAddress empty;
    EXPECT_FALSE(connect_tcp_with_timeout(empty, 100ms).ok());
    SocketAddress oversized;
    oversized.raw.assign(1000, '\0');
    EXPECT_FALSE(connect_tcp_with_timeout(oversized, 100ms).ok());
}

// ---- Locks -----------------------------------------------------------------------------

TEST(Guarded, ExceptionLeavingTheLockMarksItBroken) {
    // lock_mutex returns a lock that gives the value by dereference; broken() reports whether an
    // earlier holder left by an exception.
    Guarded<int> guarded(1);
    {
        auto lock = lock_mutex(guarded);
        *lock = 2;
        // A holder that finishes normally leaves the lock whole, as the next line confirms.
        EXPECT_FALSE(lock.broken());
    }
    EXPECT_FALSE(lock_mutex(guarded).broken());

    // The exception leaves the scope while the lock is held, which marks it broken; the value
    // written before, 3, stays.
    try {
        auto lock = lock_mutex(guarded);
        *lock = 3;
        throw std::runtime_error("failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
    auto lock = lock_mutex(guarded);
    EXPECT_TRUE(lock.broken());
    EXPECT_EQ(*lock, 3);  // a broken lock still gives the value
}

TEST(Guarded, ExceptionCaughtInsideTheSectionLeavesItWhole) {
    Guarded<int> guarded;
    {
        auto lock = lock_mutex(guarded);
        // An exception thrown and caught inside the locked section never leaves it, so nothing is
        // marked.
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_FALSE(lock_mutex(guarded).broken());

    // A lock taken while another exception is already in flight (a destructor
    // during unwinding) and released normally does not count either.
    struct TakesLockInDestructor {
        Guarded<int>& guarded;
        // This destructor runs while "unwinding" is in flight, takes the lock and releases it
        // normally.
        ~TakesLockInDestructor() { auto lock = lock_mutex(guarded); }
    };
    try {
        TakesLockInDestructor taker{guarded};
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(lock_mutex(guarded).broken());
}

TEST(Guarded, TimedLockTakesAFreeLockAndGivesUpOnAHeldOneAfterTheLimit) {
    Guarded<int> guarded(1);
    {
        // A free lock is taken at once; held() tells a taken lock from a refused one.
        auto lock = try_lock_mutex_for(guarded, 50ms);
        ASSERT_TRUE(lock.held());
        *lock = 2;
    }
    {
        // A limit of milliseconds::max() must still take the free lock.
        auto lock = try_lock_mutex_for(guarded, std::chrono::milliseconds::max());
        EXPECT_TRUE(lock.held());
    }

    std::promise<void> taken;
    std::promise<void> release;
    // The holder signals taken once it has the lock and keeps it until release is set.
    std::thread holder([&] {
        auto lock = lock_mutex(guarded);
        taken.set_value();
        release.get_future().wait();
    });
    taken.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    try {
        // The timed try must give up after 200 ms without the lock. The exception thrown
        // afterwards leaves no lock held, so nothing is marked.
        auto lock = try_lock_mutex_for(guarded, 200ms);
        EXPECT_FALSE(lock.held());
        throw std::runtime_error("failed without the lock");
    } catch (const std::runtime_error&) {
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 5s);
    release.set_value();
    holder.join();
    // Only a holder that fails breaks the lock.
    EXPECT_FALSE(lock_mutex(guarded).broken());
    // The 2 written in the first section survived the failed timed try.
    EXPECT_EQ(*lock_mutex(guarded), 2);
}

}  // namespace
}  // namespace tolvek
