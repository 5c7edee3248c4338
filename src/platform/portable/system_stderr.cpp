// Writing to standard error, at once or within a time limit.

#include "platform/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/portable/system_internal.h"

namespace tolvek {

void write_to_stderr(std::string_view text) {
    // A process without standard error simply drops the text.
    (void)posix::write_all(STDERR_FILENO, text);
}

void write_to_stderr_within(std::string_view text, std::chrono::milliseconds limit) {
    struct stat info {};
    // A file takes the write at once; so does the unbounded form.
    if (limit == std::chrono::milliseconds::max() || ::fstat(STDERR_FILENO, &info) != 0 ||
        S_ISREG(info.st_mode)) {
        write_to_stderr(text);
        return;
    }
    // What is left at the deadline is dropped.
    posix::WriteOptions within;
    within.deadline = posix::deadline_after(limit);
    if (S_ISSOCK(info.st_mode)) {
        within.socket = true;
        (void)posix::write_all(STDERR_FILENO, text, within);
        return;
    }
    // Descriptor 2 itself must stay as it is (other processes share it), so
    // a pipe or terminal is opened anew without blocking. A pipe without a
    // reader cannot be opened: the text would go nowhere anyway.
    posix::UniqueFd own(posix::open_retrying("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY));
    if (own.get() >= 0) (void)posix::write_all(own.get(), text, within);
}

}  // namespace tolvek
