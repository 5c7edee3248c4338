#pragma once

// The log: every message goes to standard error and, once the log file is
// prepared, with a UTC stamp to "wrapper.log" in the log folder, which is
// rotated to "wrapper.1.log" past 1 MiB. Logging never fails its caller.
//
// Each call gives exactly one line, whatever the message holds: messages
// quote servers, pages and local clients, and none of them may forge a line,
// put a NUL byte or a terminal's escape sequence into the log, or push the
// history out of the file with one long answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/shell.h"
#include "platform/system.h"

namespace tolvek {

// The log file's path: set once by init_log_file on the main thread, read by
// every logging thread and by the minidump writer.
extern OnceValue<std::string> LOG_FILE_PATH;
// Keeps one line's rotation and append whole; the innermost lock of the
// program.
extern Guarded<std::monostate>& LOG_FILE_LOCK;

// Prepares the log file; file logging stays off when the folder cannot be had.
void init_log_file(const AppHandle& app);
// Standard error gets the same log_text as the file: a raw escape sequence is
// no safer on a terminal than in a file.
void log_line(std::string_view message);
// From now on the calling thread's lines wait at most this long for standard
// error and for the file's lock; past it the rest goes to standard error only,
// or is dropped. For a thread that the log must never hold (the hang
// watchdog, while a hung main thread may hold the lock); others wait as long
// as it takes.
void bound_log_waits_of_this_thread(std::chrono::milliseconds limit);

// The log file's path once init_log_file succeeded, else nullptr.
const std::string* log_file_path();
// Bytes of a message's text that one line keeps; the rest is cut.
inline constexpr std::size_t LOG_LINE_LIMIT = 4096;
// The message as one line's text: a backslash as \\, a line feed, carriage
// return and tab as \n, \r and \t, the other C0 codes, DEL and bytes that
// are not UTF-8 as \xHH, the C1 codes as \u00HH and the invisible format
// characters (is_invisible_format_character) as \uHHHH. Past LOG_LINE_LIMIT bytes the text is cut
// between two characters and ends in "... (N more bytes cut)", N counting the bytes of the message
// that were left out.
std::string log_text(std::string_view message);
// "YYYY-MM-DDTHH:MM:SSZ" of the whole seconds since 1970 (UTC).
std::string format_log_stamp(std::uint64_t seconds);

}  // namespace tolvek
