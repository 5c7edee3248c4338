#include "shell/log_file.h"

#include <chrono>
#include <cstdio>

#include "platform/outside_text.h"

namespace tolvek {

OnceValue<std::string> LOG_FILE_PATH;
// Leaked: background threads may still log while the process ends.
Guarded<std::monostate>& LOG_FILE_LOCK = *new Guarded<std::monostate>;

namespace {

constexpr std::uint64_t ROTATION_LIMIT = 1'048'576;

// Written only by its own thread.
thread_local std::chrono::milliseconds LOG_WAIT_LIMIT = std::chrono::milliseconds::max();

std::uint64_t wall_clock_seconds() {
    auto since_epoch = get_system_time().since_epoch;
    if (since_epoch.count() <= 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// One step: the previous generation is replaced, so at most two files exist.
// Under the lock, so that two threads never rotate the same file.
void rotate_if_long(const std::string& path) TOLVEK_REQUIRES(LOG_FILE_LOCK) {
    auto metadata = get_file_metadata(path);
    if (!metadata || metadata->length <= ROTATION_LIMIT) return;
    // A refused rename leaves the line to the long file; the next line tries again.
    (void)rename_file(path, replace_extension(path, "1.log"));
}

// The escape of one character of the message, or nothing when it stands as it is.
std::string escape_of(const Utf8Step& step, unsigned char first_byte) {
    static constexpr char HEX[] = "0123456789abcdef";
    if (!step.valid) return {'\\', 'x', HEX[first_byte >> 4], HEX[first_byte & 0xf]};
    const auto code = static_cast<unsigned>(step.code);
    if (is_invisible_format_character(step.code)) {
        return {
            '\\',           'u', HEX[code >> 12], HEX[(code >> 8) & 0xf], HEX[(code >> 4) & 0xf],
            HEX[code & 0xf]};
    }
    // Doubled, so that a backslash of the message never reads as an escape.
    if (step.code == '\\') return "\\\\";
    if (!is_control_character(step.code)) return {};
    switch (step.code) {
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            break;
    }
    if (code < 0x80) return {'\\', 'x', HEX[code >> 4], HEX[code & 0xf]};
    return {'\\', 'u', '0', '0', HEX[code >> 4], HEX[code & 0xf]};
}

}  // namespace

void bound_log_waits_of_this_thread(std::chrono::milliseconds limit) { LOG_WAIT_LIMIT = limit; }

std::string log_text(std::string_view message) {
    std::string text;
    std::size_t at = 0;
    while (at < message.size()) {
        const Utf8Step step = read_utf8(message, at);
        const std::string escape = escape_of(step, static_cast<unsigned char>(message[at]));
        const std::size_t length = escape.empty() ? step.length : escape.size();
        if (text.size() + length > LOG_LINE_LIMIT) break;
        if (escape.empty()) {
            text.append(message.substr(at, step.length));
        } else {
            text.append(escape);
        }
        at += step.length;
    }
    if (at < message.size()) {
        const std::size_t cut = message.size() - at;
        text += "... (" + std::to_string(cut) + (cut == 1 ? " more byte cut)" : " more bytes cut)");
    }
    return text;
}

void init_log_file(const AppHandle& app) {
    auto folder = resolve_app_log_dir(app);
    if (!folder) return;
    if (!create_dir_all(*folder)) return;
    // A folder that others may write to could hold a link or a file of
    // theirs under the log's or a dump's name; it is closed first, or not
    // used at all when it is not the user's own.
    if (auto own = make_folder_private(*folder); !own) {
        log_line("log: " + format_io_error(own.error()) + "; the log goes to standard error only");
        return;
    }
    LOG_FILE_PATH.set(join_path(*folder, "wrapper.log"));
}

const std::string* log_file_path() { return LOG_FILE_PATH.get(); }

std::string format_log_stamp(std::uint64_t seconds) {
    const std::uint64_t days = seconds / 86'400;
    const std::uint64_t second_of_day = seconds % 86'400;
    const std::uint64_t hour = second_of_day / 3'600;
    const std::uint64_t minute = (second_of_day % 3'600) / 60;
    const std::uint64_t second = second_of_day % 60;

    // Civil date of a day count, proleptic Gregorian, in eras of 400 years
    // counted from 0000-03-01.
    const std::uint64_t z = days + 719'468;
    const std::uint64_t era = z / 146'097;
    const std::uint64_t day_of_era = z - era * 146'097;
    const std::uint64_t year_of_era =
        (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::uint64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::uint64_t mp = (5 * day_of_year + 2) / 153;
    const std::uint64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::uint64_t year = era * 400 + year_of_era + (month <= 2 ? 1 : 0);

    char text[64];
    std::snprintf(text, sizeof text, "%04llu-%02llu-%02lluT%02llu:%02llu:%02lluZ",
                  static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                  static_cast<unsigned long long>(day), static_cast<unsigned long long>(hour),
                  static_cast<unsigned long long>(minute), static_cast<unsigned long long>(second));
    return text;
}

void log_line(std::string_view message) {
    const std::string text = log_text(message);
    write_to_stderr_within(text + '\n', LOG_WAIT_LIMIT);

    const std::string* path = LOG_FILE_PATH.get();
    if (!path) return;

    // A broken mark only says an earlier holder failed; the lock guards no data.
    auto lock = try_lock_mutex_for(LOG_FILE_LOCK, LOG_WAIT_LIMIT);
    if (!lock.held()) return;
    rotate_if_long(*path);
    auto file = open_file(*path, OpenMode::append_create);
    if (!file) return;
    std::string line = format_log_stamp(wall_clock_seconds());
    line.reserve(line.size() + text.size() + 2);
    line.push_back(' ');
    line.append(text);
    line.push_back('\n');
    (void)write_to_file(*file, line);
}

}  // namespace tolvek
