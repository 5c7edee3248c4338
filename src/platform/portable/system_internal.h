#pragma once

// What the POSIX code of the platform (portable and desktop) shares: a call
// retried while a signal interrupts it, writing all of a buffer, descriptors
// that close themselves, and deadlines on the real monotonic clock for poll.
// Never included by the core.

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"

namespace tolvek::posix {

// Calls again while a signal interrupts the call (-1 with EINTR). Not for
// close(): on Linux the descriptor is gone even then.
template <class Call>
auto retry_on_eintr(Call&& call) {
    while (true) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

// open() with O_CLOEXEC added, retried while a signal interrupts it.
int open_retrying(const char* path, int flags, mode_t mode = 0);

// Closes the descriptor on every path out of a function.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

IoError os_error(int code);
IoError last_os_error();  // of errno

// A point of the real monotonic clock: waits on the system (poll, locks) go
// by it, never by the replaceable time source.
using Deadline = std::chrono::steady_clock::time_point;

// Now plus the time-out; a negative one is none, a huge one saturates.
Deadline deadline_after(std::chrono::milliseconds timeout);
// The time left for poll in milliseconds, rounded up so that a poll never
// ends before the deadline; 0 once it has passed.
int poll_timeout_until(Deadline deadline);
// Waits until the descriptor has one of the events or the deadline passes,
// through interruptions and early wake-ups: 1 when it has, 0 at the deadline,
// -1 with errno when poll fails.
int poll_until(int fd, short events, Deadline deadline);

struct WriteOptions {
    // Written from this offset on (pwrite); the descriptor's position stays.
    std::optional<std::uint64_t> offset;
    // For a descriptor that may not block: waits for room until then, and
    // leaves the rest unwritten (ETIMEDOUT) once it has passed.
    std::optional<Deadline> deadline;
    // A socket: sent without SIGPIPE, and without blocking under a deadline.
    bool socket = false;
};

// What the SIGCONT handler recorded (the real time source's continues).
ProcessContinues recorded_continues();

// Writes all of the data: 0, or the errno that stopped it (EIO for a write
// that took nothing).
int write_all(int fd, std::string_view data, const WriteOptions& options = {});

// As spawn_process, with one more descriptor inherited: passed, as 3.
Result<std::uint32_t, IoError> spawn_passing(const std::string& program,
                                             const std::vector<std::string>& args, int passed);

}  // namespace tolvek::posix
