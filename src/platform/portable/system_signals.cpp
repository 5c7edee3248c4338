// The signals the program catches: the end requests (SIGTERM, SIGINT,
// SIGHUP) and the continue after a stop (SIGCONT). The handlers touch only
// lock-free atomics, one pipe write and _exit.

#include "platform/system.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/portable/system_internal.h"

namespace tolvek {

namespace {

constexpr int END_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end once somebody watches for ends, else -1; set once.
std::atomic<int> END_PIPE{-1};
int END_PIPE_READ = -1;
// The first end signal that was recorded, or 0.
std::atomic<int> END_SIGNAL{0};
std::atomic<bool> END_BEGUN{false};
std::atomic<std::uint64_t> CONTINUES{0};
std::atomic<std::int64_t> LAST_CONTINUE_NS{0};
static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free,
              "the handlers need lock-free atomics");

extern "C" void on_end_signal(int number) {
    const int pipe = END_PIPE.load();
    int none = 0;
    // Nobody to tell yet, or an end is already asked for: at once.
    if (pipe < 0 || !END_SIGNAL.compare_exchange_strong(none, number)) ::_exit(128 + number);
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // The pipe is empty (this is its first byte), so the write cannot block.
    ssize_t written = ::write(pipe, &byte, 1);
    (void)written;
    errno = saved;
}

extern "C" void on_continue(int) {
    const int saved = errno;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The instant first: a reader that sees the new count sees it too.
    LAST_CONTINUE_NS.store(static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
    CONTINUES.fetch_add(1);
    errno = saved;
}

void install(int number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    // Restarted calls: other threads are not to see EINTR for it. One end
    // signal at a time, so that the second finds the first one recorded.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int end : END_SIGNALS) sigaddset(&action.sa_mask, end);
    ::sigaction(number, &action, nullptr);
}

}  // namespace

void catch_process_signals() {
    for (int number : END_SIGNALS) install(number, on_end_signal);
    install(SIGCONT, on_continue);
    // A parent may have blocked them; they are to reach the handlers.
    sigset_t unblocked;
    sigemptyset(&unblocked);
    for (int number : END_SIGNALS) sigaddset(&unblocked, number);
    sigaddset(&unblocked, SIGCONT);
    ::pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
}

int watch_end_requests() {
    if (END_PIPE.load() < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
        END_PIPE_READ = fds[0];
        END_PIPE.store(fds[1]);
    }
    return END_PIPE_READ;
}

std::optional<EndRequest> get_end_request() {
    const int number = END_SIGNAL.load();
    switch (number) {
        case SIGTERM:
            return EndRequest{number, "SIGTERM"};
        case SIGINT:
            return EndRequest{number, "SIGINT"};
        case SIGHUP:
            return EndRequest{number, "SIGHUP"};
        default:
            return std::nullopt;
    }
}

void note_end_begun() { END_BEGUN.store(true); }

bool has_end_begun() { return END_BEGUN.load(); }

namespace posix {

ProcessContinues recorded_continues() {
    ProcessContinues continues;
    continues.count = CONTINUES.load();
    continues.last.since_origin = std::chrono::nanoseconds(LAST_CONTINUE_NS.load());
    return continues;
}

}  // namespace posix

}  // namespace tolvek
