// Descriptors: closing, deadlines for poll, and writing all of a buffer.

#include "platform/portable/system_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace tolvek::posix {

int open_retrying(const char* path, int flags, mode_t mode) {
    // O_CLOEXEC keeps the descriptor from being inherited by programs started through exec; mode
    // matters only when flags create a file.
    return retry_on_eintr([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

UniqueFd::~UniqueFd() {
    // A negative value from a failed open is held without being closed, so the result of an open
    // can be wrapped before it is checked.
    if (fd_ >= 0) ::close(fd_);
}

Deadline deadline_after(std::chrono::milliseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - now);
    // A negative timeout clamps to zero, which gives a deadline of now; limit keeps now plus
    // timeout from overflowing, so milliseconds::max() ends near Deadline::max().
    return now + std::clamp(timeout, std::chrono::milliseconds::zero(), limit);
}

int poll_timeout_until(Deadline deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return 0;
    // Rounding up makes 1.2 ms left into 2, and the result is capped at INT_MAX for poll's int
    // argument.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
}

int poll_until(int fd, short events, Deadline deadline) {
    while (true) {
        // Each try waits for what is left of the time.
        const int ready = retry_on_eintr([&] {
            pollfd entry{fd, events, 0};
            return ::poll(&entry, 1, poll_timeout_until(deadline));
        });
        // poll returns the number of ready entries, which is 1 here, or -1 with errno.
        if (ready != 0) return ready > 0 ? 1 : -1;
        if (poll_timeout_until(deadline) == 0) return 0;
        // Woke a little early (the timer's granularity): wait again.
    }
}

// The offset moves forward with each partial pwrite. The socket branch is checked first, so offset
// has no effect on sockets.
int write_all(int fd, std::string_view data, const WriteOptions& options) {
    std::uint64_t offset = options.offset.value_or(0);
    auto write_some = [&]() -> ssize_t {
        if (options.socket) {
            const int flags = MSG_NOSIGNAL | (options.deadline ? MSG_DONTWAIT : 0);
            return ::send(fd, data.data(), data.size(), flags);
        }
        if (options.offset) {
            return ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        }
        return ::write(fd, data.data(), data.size());
    };
    while (!data.empty()) {
        const ssize_t written = retry_on_eintr(write_some);
        if (written > 0) {
            data.remove_prefix(static_cast<std::size_t>(written));
            offset += static_cast<std::uint64_t>(written);
            continue;
        }
        // A write that accepts nothing would otherwise repeat forever.
        if (written == 0) return EIO;
        // Without a deadline, EAGAIN is returned as the error and there is no wait for room.
        if (!options.deadline || (errno != EAGAIN && errno != EWOULDBLOCK)) return errno;
        const int room = poll_until(fd, POLLOUT, *options.deadline);
        if (room == 0) return ETIMEDOUT;
        if (room < 0) return errno;
    }
    return 0;
}

}  // namespace tolvek::posix
