/*
 * Joins the system library's signal pipe to the Qt event loop. A socket notifier on the pipe reads
 * the one byte a handler writes, turns itself off and passes that byte to on_signal as the signal
 * number. end_signal_name turns the three end signals into text for messages.
 */
#include "platform/desktop/end_signals.h"

#include <QObject>
#include <QSocketNotifier>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/system.h"

namespace tolvek::desktop {

void catch_end_signals() { catch_process_signals(); }

Result<void, ShellError> watch_end_signals(QObject* parent,
                                           std::function<void(int signal)> on_signal) {
    const int pipe = watch_end_requests();
    if (pipe < 0) return fail(ShellError{"the signal pipe: " + format_os_error(errno)});
    auto* notifier = new QSocketNotifier(pipe, QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent,
                     [notifier, pipe, on_signal = std::move(on_signal)] {
                         unsigned char byte = 0;
                         // A short read leaves the notifier on, so a later wakeup can still
                         // deliver the signal.
                         if (::read(pipe, &byte, 1) != 1) return;
                         // Only one byte ever comes: the next signal ends the process.
                         notifier->setEnabled(false);
                         if (on_signal) on_signal(byte);
                     });
    return {};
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
