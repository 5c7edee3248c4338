// The descriptor helpers that every POSIX call site of the platform shares:
// writing all of a buffer (through signals, at an offset, with a deadline, to
// a socket) and the deadlines poll waits by.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "platform/portable/system_internal.h"

namespace tolvek::posix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<int> ALARMS{0};
extern "C" void count_alarm(int) { ALARMS.fetch_add(1); }

// SIGALRM every millisecond, without SA_RESTART, so that blocking calls of
// this thread come back with EINTR while it runs.
class Interruptions {
public:
    Interruptions() {
        struct sigaction action {};
        action.sa_handler = count_alarm;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGALRM, &action, &previous_);
        itimerval every{{0, 1000}, {0, 1000}};
        ::setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~Interruptions() {
        itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &previous_, nullptr);
    }

private:
    struct sigaction previous_ {};
};

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
    return text;
}

std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t got = retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// Many times a pipe's capacity, read slowly on another thread while signals
// keep interrupting the writer: every byte arrives once and in order, for a
// pipe and for a socket.
TEST(WriteAll, WritesEverythingThroughInterruptionsAndPartialWrites) {
    const std::string text = pattern(4 << 20);
    for (bool socket : {false, true}) {
        int fds[2];
        if (socket) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        } else {
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        }
        UniqueFd reader(fds[0]);
        std::string received;
        std::thread draining([&] {
            // The timer's signals go to the process; only the writer takes them.
            sigset_t alarm;
            sigemptyset(&alarm);
            sigaddset(&alarm, SIGALRM);
            ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
            received = read_to_end(reader.get());
        });
        ALARMS.store(0);
        int result = -1;
        {
            Interruptions interrupting;
            WriteOptions options;
            options.socket = socket;
            result = write_all(fds[1], text, options);
        }
        ::close(fds[1]);
        draining.join();
        EXPECT_EQ(result, 0) << (socket ? "socket" : "pipe");
        EXPECT_EQ(received.size(), text.size()) << (socket ? "socket" : "pipe");
        EXPECT_TRUE(received == text) << (socket ? "socket" : "pipe");
        EXPECT_GT(ALARMS.load(), 0);
    }
}

// Written at the offset, the descriptor's own position untouched; a file
// that takes nothing more (a full or closed reader) reports why.
TEST(WriteAll, OffsetWritesLeaveThePositionAndFailuresCarryTheirCode) {
    char name[] = "/tmp/tolvek-write-all-XXXXXX";
    UniqueFd file(::mkstemp(name));
    ASSERT_GE(file.get(), 0);
    ::unlink(name);
    ASSERT_EQ(write_all(file.get(), "0123456789"), 0);
    WriteOptions at;
    at.offset = 3;
    ASSERT_EQ(write_all(file.get(), "abc", at), 0);
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 10);
    at.offset = 12;
    ASSERT_EQ(write_all(file.get(), "ZZ", at), 0);
    ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
    EXPECT_EQ(read_to_end(file.get()), std::string("012abc6789\0\0ZZ", 14));

    // A socket whose peer is gone: an error, not SIGPIPE ending the test.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd writer(pair[0]);
    ::close(pair[1]);
    WriteOptions socket;
    socket.socket = true;
    EXPECT_EQ(write_all(writer.get(), "lost", socket), EPIPE);

    EXPECT_EQ(write_all(-1, "x"), EBADF);
    EXPECT_EQ(write_all(-1, ""), 0) << "nothing to write is done at once";
}

// A reader that takes nothing: the write gives up at the deadline, never
// before it, whether the descriptor is a pipe or a socket; what fits is
// written.
TEST(WriteAll, StalledReaderHoldsTheWriterUntilTheDeadlineOnly) {
    for (bool socket : {false, true}) {
        int fds[2];
        if (socket) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        } else {
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        }
        UniqueFd reader(fds[0]);
        UniqueFd writer(fds[1]);
        WriteOptions options;
        options.socket = socket;
        const auto limit = 150ms;
        const std::string text(16 << 20, 'a');
        const auto started = Clock::now();
        options.deadline = deadline_after(limit);
        const int result = write_all(writer.get(), text, options);
        const auto took = Clock::now() - started;
        EXPECT_EQ(result, ETIMEDOUT) << (socket ? "socket" : "pipe");
        EXPECT_GE(took, limit) << (socket ? "socket" : "pipe");
        EXPECT_LT(took, limit + 3s) << (socket ? "socket" : "pipe");
        char byte = 0;
        EXPECT_EQ(::read(reader.get(), &byte, 1), 1) << "the part that fitted was written";
        EXPECT_EQ(byte, 'a');
    }
}

// poll counts whole milliseconds: the time left is rounded up, so that a
// wait never ends before its deadline; a passed deadline is no wait, and the
// extremes of a time-out neither wrap nor go back in time.
TEST(Deadlines, PollWaitsRoundUpAndTimeOutsSaturate) {
    const auto now = Clock::now();
    EXPECT_EQ(poll_timeout_until(now - 1s), 0);
    EXPECT_EQ(poll_timeout_until(now), 0);
    // Bounded by the time left before and after the call: rounding down
    // would fall short of the time left after it.
    for (auto ahead : {1500us, 10500us, 250000us}) {
        const Deadline deadline = Clock::now() + ahead;
        const auto before = Clock::now();
        const int ms = poll_timeout_until(deadline);
        const auto after = Clock::now();
        EXPECT_GE(std::chrono::milliseconds(ms), deadline - after) << ahead.count();
        EXPECT_LT(std::chrono::milliseconds(ms), deadline - before + 1ms) << ahead.count();
    }
    EXPECT_EQ(poll_timeout_until(Deadline::max()), std::numeric_limits<int>::max());

    const Deadline none = deadline_after(-5s);
    EXPECT_GE(none, now);
    EXPECT_LE(none, Clock::now());
    EXPECT_GT(deadline_after(std::chrono::milliseconds::max()), now + 24h * 365 * 100);
    EXPECT_GE(deadline_after(20ms), now + 20ms);

    // A descriptor that never becomes ready: the wait takes its time, through
    // interruptions, and says 0.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd reader(fds[0]);
    UniqueFd writer(fds[1]);
    for (auto limit : {0ms, 1ms, 3ms, 40ms}) {
        Interruptions interrupting;
        const auto started = Clock::now();
        EXPECT_EQ(poll_until(reader.get(), POLLIN, deadline_after(limit)), 0) << limit.count();
        EXPECT_GE(Clock::now() - started, limit) << limit.count();
    }
    ASSERT_EQ(::write(writer.get(), "x", 1), 1);
    EXPECT_EQ(poll_until(reader.get(), POLLIN, deadline_after(5s)), 1);
}

}  // namespace
}  // namespace tolvek::posix
