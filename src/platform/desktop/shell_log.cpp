#include "platform/desktop/shell_log.h"

#include <atomic>
#include <string>

#include "platform/shell.h"
#include "platform/system.h"

namespace tolvek {

namespace {

// Set by the program before run_app; read from any thread.
std::atomic<ShellLogSink> LOG_SINK{nullptr};

}  // namespace

void set_shell_log_sink(ShellLogSink sink) { LOG_SINK.store(sink); }

namespace desktop {

void shell_log(std::string_view message) {
    if (ShellLogSink sink = LOG_SINK.load()) {
        sink(message);
        return;
    }
    // One message, one line: a control character cannot start another.
    std::string line(message);
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    write_to_stderr(line + "\n");
}

}  // namespace desktop

}  // namespace tolvek
