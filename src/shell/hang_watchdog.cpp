#include "shell/hang_watchdog.h"

#include <algorithm>
#include <cerrno>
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
// A stop of the whole process (SIGSTOP, a debugger, Ctrl+Z) is no silence of
// the main thread: nothing ran. It is known by the SIGCONT that ended it, and
// counts when the tick it fell into overran by more than this. A tick that is
// only late (a loaded or swapping machine, where hangs happen most) proves
// nothing: the silence goes on counting.
constexpr std::uint64_t STOPPED_AFTER_MS = 2'000;
// How long a tick that overran waits for the record of a SIGCONT, which the
// handler on another thread may write a moment after this one went on.
constexpr std::chrono::milliseconds CONTINUE_WAIT_LIMIT{250};
// A suspend of the machine stops the monotonic clock but not the boot-time
// one; a difference that grew by more than this during a tick was one.
constexpr std::uint64_t SUSPENDED_AFTER_MS = 1'000;
// How long after an end signal the main thread may take to begin ending
// before the process ends itself: a hung main thread never will.
constexpr std::uint64_t END_BOUND_MS = 3'000;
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

std::uint64_t to_ms(std::chrono::nanoseconds duration) {
    return duration.count() <= 0 ? 0 : static_cast<std::uint64_t>(duration.count() / 1'000'000);
}

// The time the machine has spent suspended, in milliseconds.
std::uint64_t suspended_ms() {
    return to_ms(get_boot_time_now().since_origin - get_monotonic_now().since_origin);
}

std::uint64_t wall_clock_seconds() {
    auto since_epoch = get_system_time().since_epoch;
    if (since_epoch.count() <= 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// "hang-YYYYMMDD-HHMMSS.dmp": the log stamp's digits, its "T" as the one
// separator. When something stands at that name already, "_1" to "_9" go
// before the extension: they sort after it and before the next second's.
constexpr int DUMP_NAME_TRIES = 10;
std::string dump_file_name(std::uint64_t seconds, int attempt) {
    std::string name = "hang-";
    for (char c : format_log_stamp(seconds)) {
        if (c >= '0' && c <= '9') {
            name.push_back(c);
        } else if (c == 'T') {
            name.push_back('-');
        }
    }
    if (attempt > 0) name += "_" + std::to_string(attempt);
    return name + ".dmp";
}

// Only names of the exact form "hang-YYYYMMDD-HHMMSS.dmp", or with "_1" to
// "_9" before the extension, count: any other file (say "hang-notes.dmp")
// would sort after the dated ones and get the dump just written removed in
// its place.
bool is_dump_name(std::string_view name) {
    constexpr std::string_view form = "hang-00000000-000000";
    constexpr std::string_view extension = ".dmp";
    if (!name.starts_with("hang-") || !name.ends_with(extension)) return false;
    std::string_view stem = name.substr(0, name.size() - extension.size());
    if (stem.size() == form.size() + 2 && stem[form.size()] == '_' && stem.back() >= '1' &&
        stem.back() <= '9') {
        stem = stem.substr(0, form.size());
    }
    if (stem.size() != form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        if (form[i] == '0' ? (stem[i] < '0' || stem[i] > '9') : stem[i] != form[i]) return false;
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
    // or suspend of the process when that came later.
    std::uint64_t counted_from = 0;
    // The evidence of a pause, as of the previous tick.
    std::uint64_t continues_seen = get_process_continues().count;
    std::uint64_t suspended_seen = suspended_ms();
    // When this thread first saw an end asked for.
    std::optional<std::uint64_t> end_seen_at;

    for (;;) {
        const std::uint64_t asleep_at = ms_since_start();
        if (!sleep_for(1, 0)) return;
        const std::uint64_t slept = since(ms_since_start(), asleep_at);

        if (!PING_PENDING.exchange(true)) {
            // The event loop is gone: nothing is left to watch.
            if (!run_on_main_thread(app, answer_watchdog_ping)) return;
        }

        // After an overrun the evidence of a stop may be a moment behind.
        const bool overran = slept > TICK_MS + STOPPED_AFTER_MS;
        const ProcessContinues continues =
            overran ? wait_for_process_continue(continues_seen, CONTINUE_WAIT_LIMIT)
                    : get_process_continues();
        const std::uint64_t now = ms_since_start();
        const std::uint64_t suspended = suspended_ms();
        const bool continued = continues.count != continues_seen;
        continues_seen = continues.count;
        const std::uint64_t suspended_for = since(suspended, suspended_seen);
        suspended_seen = suspended;
        if (continued && overran) {
            log_line("hang: the process was stopped for " + seconds_text(slept - TICK_MS) +
                     "s; the count starts again");
            counted_from = since(now, to_ms(get_elapsed_since(continues.last)));
            warned = false;
            dumped = false;
        } else if (suspended_for > SUSPENDED_AFTER_MS) {
            log_line("hang: the machine was suspended for " + seconds_text(suspended_for) +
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

        // An end that was asked for is carried out, hung or not: no dump, no
        // new copy, and the process ends itself once the main thread has had
        // its time to begin.
        const std::optional<EndRequest> end = get_end_request();
        if (end && !has_end_begun()) {
            if (!end_seen_at) end_seen_at = now;
            if (since(now, *end_seen_at) >= END_BOUND_MS) {
                log_line("hang: " + std::string(end->name) + " came " +
                         seconds_text(since(now, *end_seen_at)) +
                         "s ago and the main thread has not begun to end (last entered: " +
                         std::string(place) + "); ending with exit code " +
                         std::to_string(end->exit_code()));
                exit_process(end->exit_code());
            }
        }

        if (gap > RESTART_AFTER_MS && !end) {
            log_line("hang: " + seconds_text(gap) +
                     "s without an answer (last entered: " + std::string(place) + ") — restarting");
            relaunch_after_hang();
        }

        if (gap >= DUMP_MS && !dumped && !end) {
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

    const std::uint64_t seconds = wall_clock_seconds();
    std::string file_name;
    std::string path;
    {
        // Always a new file: whatever stands at a name (a dump of this same
        // second, a link planted towards another file) is left alone.
        std::optional<File> file;
        for (int attempt = 0; attempt < DUMP_NAME_TRIES && !file; ++attempt) {
            file_name = dump_file_name(seconds, attempt);
            path = join_path(*folder, file_name);
            auto opened = open_file(path, OpenMode::create_new);
            if (opened) {
                file = std::move(*opened);
            } else if (opened.error().code != EEXIST || attempt + 1 == DUMP_NAME_TRIES) {
                return fail(format_io_error(opened.error()));
            }
        }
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
    // An end asked for meanwhile stands: no new copy follows it.
    if (auto end = get_end_request()) exit_process(end->exit_code());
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
