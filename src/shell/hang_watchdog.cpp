#include "shell/hang_watchdog.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system.h"
#include "platform/winapi.h"
#include "shell/fatal.h"
#include "shell/log_file.h"
#include "shell/main_thread_place.h"

namespace tolvek {

std::atomic<std::uint64_t> LAST_PING_ANSWER_MS{0};
std::atomic<bool> PING_PENDING{false};

namespace {

constexpr std::uint64_t TICK_MS = 1'000;
// A tick's sleep that overran by more than this: the watchdog did not run,
// and neither did the rest of the process (stopped by a signal or a debugger,
// a frozen cgroup, a paused machine). Silence of the main thread in that
// time is no hang. A suspend of the whole system stops the monotonic clock.
constexpr std::uint64_t STOPPED_AFTER_MS = 2'000;
// The longest one of the watchdog's own lines may hold it: a main thread
// hung while it holds the log's lock, or a stalled reader of standard error,
// must not keep it from the dump and the relaunch.
constexpr std::chrono::milliseconds LOG_WAIT_LIMIT{250};
constexpr std::uint64_t WARNING_MS = 4'000;
constexpr std::uint64_t DUMP_MS = 8'000;
constexpr std::uint64_t RESTART_AFTER_MS = 14'999;
constexpr std::size_t DUMPS_KEPT = 3;

std::uint64_t since(std::uint64_t now, std::uint64_t earlier) {
    return now > earlier ? now - earlier : 0;
}

std::string seconds_text(std::uint64_t ms) { return std::to_string(ms / 1'000); }

std::uint64_t wall_clock_seconds() {
    auto since_epoch = get_system_time().since_epoch;
    if (since_epoch.count() <= 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// "hang-YYYYMMDD-HHMMSS.dmp": the log stamp's digits, its "T" as the one
// separator.
std::string dump_file_name(std::uint64_t seconds) {
    std::string name = "hang-";
    for (char c : format_log_stamp(seconds)) {
        if (c >= '0' && c <= '9') {
            name.push_back(c);
        } else if (c == 'T') {
            name.push_back('-');
        }
    }
    return name + ".dmp";
}

// Only names of the exact form "hang-YYYYMMDD-HHMMSS.dmp" count: any other
// file (say "hang-notes.dmp") would sort after the dated ones and get the dump
// just written removed in its place.
bool is_dump_name(std::string_view name) {
    constexpr std::string_view form = "hang-00000000-000000.dmp";
    if (name.size() != form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        if (form[i] == '0' ? (name[i] < '0' || name[i] > '9') : name[i] != form[i]) return false;
    }
    return true;
}

// The names sort by time, so the last ones are the newest; the dump just
// written stays whatever else stands there (a dump dated later by a clock
// that was set ahead, say), with the newest two of the others. Removal
// errors are left alone: the next dump tries again.
void remove_old_dumps(const std::string& folder, const std::string& new_dump) {
    auto entries = list_directory(folder);
    if (!entries) return;
    std::vector<std::string> others;
    for (auto& name : *entries) {
        if (name != new_dump && is_dump_name(name)) others.push_back(std::move(name));
    }
    sort_strings(others);
    constexpr std::size_t others_kept = DUMPS_KEPT - 1;
    for (std::size_t i = 0; i + others_kept < others.size(); ++i) {
        (void)remove_file(join_path(folder, others[i]));
    }
}

}  // namespace

void start_hang_watchdog(AppHandle app) {
    LAST_PING_ANSWER_MS.store(ms_since_start());
    spawn_or_die("hang_watchdog",
                 [app = std::move(app)]() mutable { hang_watchdog_thread(std::move(app)); });
}

void answer_watchdog_ping() {
    LAST_PING_ANSWER_MS.store(ms_since_start());
    PING_PENDING.store(false);
}

void hang_watchdog_thread(AppHandle app) {
    bound_log_waits_of_this_thread(LOG_WAIT_LIMIT);
    // State of the current silence; cleared once the main thread answers.
    bool warned = false;
    bool dumped = false;
    std::uint64_t previous_gap = 0;
    // Silence counts from the last answer, or from the end of the last stop
    // of the process when that came later.
    std::uint64_t counted_from = 0;

    for (;;) {
        const std::uint64_t asleep_at = ms_since_start();
        if (!sleep_for(1, 0)) return;
        const std::uint64_t slept = since(ms_since_start(), asleep_at);

        if (!PING_PENDING.exchange(true)) {
            // The event loop is gone: nothing is left to watch.
            if (!run_on_main_thread(app, answer_watchdog_ping)) return;
        }

        const std::uint64_t now = ms_since_start();
        if (slept > TICK_MS + STOPPED_AFTER_MS) {
            log_line("hang: the process was stopped for " + seconds_text(slept - TICK_MS) +
                     "s; the count starts again");
            counted_from = now;
            warned = false;
            dumped = false;
        }
        const std::uint64_t gap = since(now, std::max(LAST_PING_ANSWER_MS.load(), counted_from));
        // place_name reads any unknown code as the event loop. A view: a tick
        // that logs nothing allocates nothing.
        const std::string_view place = place_name(LAST_ENTERED.load());
        const std::uint64_t since_entered = since(now, LAST_ENTERED_AT_MS.load());

        if (gap > RESTART_AFTER_MS) {
            log_line("hang: " + seconds_text(gap) +
                     "s without an answer (last entered: " + std::string(place) + ") — restarting");
            relaunch_after_hang();
        }

        if (gap >= DUMP_MS && !dumped) {
            if (!warned) {
                log_line("hang: the main thread has not answered for " + seconds_text(gap) +
                         "s; last entered: " + std::string(place));
            }
            auto dump = write_hang_minidump();
            if (dump) {
                log_line("hang: minidump written — " + *dump);
            } else {
                log_line("hang: the minidump could not be written (" + dump.error() + ")");
            }
            warned = true;
            dumped = true;
        } else if (gap >= WARNING_MS) {
            if (!warned) {
                log_line("hang: the main thread has not answered for " + seconds_text(gap) +
                         "s; last entered: " + std::string(place) + " (" +
                         seconds_text(since_entered) + "s ago)");
                warned = true;
            }
        } else {
            if (warned) {
                log_line("hang: the main thread answers again after " + seconds_text(previous_gap) +
                         "s");
            }
            warned = false;
            dumped = false;
        }

        previous_gap = gap;
    }
}

Result<std::string, std::string> write_hang_minidump() {
    const std::string* log_path = log_file_path();
    std::optional<std::string> folder;
    if (log_path) folder = get_parent_path(*log_path);
    if (!folder) return fail(std::string("no log folder"));

    const std::string file_name = dump_file_name(wall_clock_seconds());
    const std::string path = join_path(*folder, file_name);
    {
        auto file = open_file(path, OpenMode::truncate_create);
        if (!file) return fail(format_io_error(file.error()));
        auto written = winapi::MiniDumpWriteDump(
            get_file_descriptor(*file),
            winapi::MiniDumpWithThreadInfo | winapi::MiniDumpWithUnloadedModules);
        // A partly written file stays, and the folder is not cleaned then.
        if (!written) return fail(written.error().message);
    }  // closed here, before the cleaning lists the folder

    remove_old_dumps(*folder, file_name);
    // Reported as written only while it is there to be read.
    auto kept = get_file_metadata(path);
    if (!kept) return fail(format_io_error(kept.error()));
    return path;
}

void relaunch_after_hang() {
    // The path as it was at start-up: after an upgrade replaced the file it
    // names the new program, which is the one to start. Without it there is
    // nothing to start; the process still ends.
    if (auto exe = get_current_exe_path()) {
        auto started =
            spawn_process(*exe, {"--after-hang", std::to_string(winapi::GetCurrentProcessId())});
        if (!started) {
            log_line("hang: the new process did not start (" + format_io_error(started.error()) +
                     ")");
        }
    }
    // At once, without clean-up: the main thread is stuck and cannot be
    // asked to end the event loop.
    winapi::TerminateProcess(2);
}

}  // namespace tolvek
