#include "platform/desktop/end_signals.h"

#include <QObject>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/system.h"

namespace tolvek::desktop {

namespace {

constexpr int END_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// Set once, before the first handler is installed; read by the handler.
int PIPE_READ = -1;
int PIPE_WRITE = -1;
// How many end signals have come; the handler's only state.
std::atomic<int> CAUGHT{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free counter");

extern "C" void on_end_signal(int number) {
    if (CAUGHT.fetch_add(1) > 0) exit_process(128 + number);
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // The pipe is empty (this is the first byte), so the write cannot block.
    ssize_t written = ::write(PIPE_WRITE, &byte, 1);
    (void)written;
    errno = saved;
}

}  // namespace

Result<void, ShellError> catch_end_signals() {
    if (PIPE_WRITE < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            return fail(ShellError{"the signal pipe: " + format_os_error(errno)});
        }
        PIPE_READ = fds[0];
        PIPE_WRITE = fds[1];
    }
    struct sigaction action {};
    action.sa_handler = on_end_signal;
    // Restarted calls: other threads are not to see EINTR for it. One end
    // signal at a time, so that the second finds the first one counted.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int number : END_SIGNALS) sigaddset(&action.sa_mask, number);
    for (int number : END_SIGNALS) ::sigaction(number, &action, nullptr);
    return {};
}

void watch_end_signals(QObject* parent, std::function<void(int signal)> on_signal) {
    if (PIPE_READ < 0) return;
    auto* notifier = new QSocketNotifier(PIPE_READ, QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent,
                     [notifier, on_signal = std::move(on_signal)] {
                         unsigned char byte = 0;
                         if (::read(PIPE_READ, &byte, 1) != 1) return;
                         // Only one byte ever comes: the next signal ends the process.
                         notifier->setEnabled(false);
                         if (on_signal) on_signal(byte);
                     });
}

const char* end_signal_name(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

}  // namespace tolvek::desktop
