#include "shell/hang_watchdog.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "fake/fake_clock.h"
#include "fake/fake_platform.h"
#include "platform/system.h"
#include "shell/log_file.h"
#include "shell/main_thread_place.h"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr const char* ROOT_ENV = "TOLVEK_HANG_TEST_ROOT";
constexpr const char* RELAUNCH_RECORD_ENV = "TOLVEK_HANG_TEST_RELAUNCH_RECORD";

// A copy of this program started by relaunch_after_hang (its first argument
// is "--after-hang") runs no tests: it writes its command line where the
// death test looks for it, when one is named, and ends at once. So a test
// that relaunches by mistake cannot start the tests over again.
[[maybe_unused]] const bool RELAUNCHED_COPY = [] {
    char cmdline[4096];
    ssize_t length = 0;
    if (int in = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); in >= 0) {
        length = ::read(in, cmdline, sizeof cmdline);
        ::close(in);
    }
    if (length <= 0) return false;
    const std::string_view args(cmdline, static_cast<std::size_t>(length));
    const auto first_end = args.find('\0');
    if (first_end == std::string_view::npos ||
        !args.substr(first_end + 1).starts_with("--after-hang")) {
        return false;
    }
    if (const char* record = std::getenv(RELAUNCH_RECORD_ENV)) {
        const std::string partial = std::string(record) + ".partial";
        int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            ssize_t written = ::write(out, cmdline, static_cast<std::size_t>(length));
            ::close(out);
            if (written == length) ::rename(partial.c_str(), record);
        }
    }
    ::_exit(0);
}();

// One folder for this program and the children of its death tests, which
// inherit its name; removed by the process that made it.
bool MADE_ROOT = false;
const std::string& test_root() {
    static const std::string* root = [] {
        if (const char* inherited = std::getenv(ROOT_ENV)) return new std::string(inherited);
        char pattern[] = "/tmp/tolvek-hang-watchdog-test-XXXXXX";
        std::string made = ::mkdtemp(pattern) ? pattern : "";
        ::setenv(ROOT_ENV, made.c_str(), 1);
        MADE_ROOT = true;
        return new std::string(made);
    }();
    return *root;
}

class RemoveTestRoot : public ::testing::Environment {
public:
    void TearDown() override {
        if (MADE_ROOT) fs::remove_all(test_root());
    }
};
const auto* const REMOVE_TEST_ROOT = ::testing::AddGlobalTestEnvironment(new RemoveTestRoot);

// Each process's own log folder (LOG_FILE_PATH is set once per process).
const std::string& log_folder() {
    static const std::string* folder = [] {
        auto* path = new std::string(test_root() + "/logs-" + std::to_string(::getpid()));
        fs::create_directories(*path);
        return path;
    }();
    return *folder;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> dumps_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The dated dumps only: "hang-YYYYMMDD-HHMMSS.dmp", or with "_N"
        // before the extension.
        const bool suffixed =
            name.size() == 26 && name[20] == '_' && name[21] >= '1' && name[21] <= '9';
        if ((name.size() == 24 || suffixed) && name.starts_with("hang-") &&
            name.ends_with(".dmp") && std::all_of(name.begin() + 5, name.begin() + 13, ::isdigit)) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The parts, in this order, somewhere in the text.
::testing::Matcher<const std::string&> in_order(std::vector<std::string> parts) {
    return ::testing::Truly([parts](const std::string& text) {
        std::size_t at = 0;
        for (const auto& part : parts) {
            at = text.find(part, at);
            if (at == std::string::npos) return false;
            at += part.size();
        }
        return true;
    });
}

fake::AppOptions without_window() {
    fake::AppOptions options;
    options.with_main_window = false;
    return options;
}

// ---- The driver ----------------------------------------------------------------------

// Runs the watchdog on the fake clock: each of its one-second sleeps is a
// cycle, and the main-thread loop answers each ping at the next cycle unless
// a test holds it. A hold is a task on the loop that waits, in a marked place
// or in none, until released, as a stuck handler does.
class HangWatchdogTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Every fake clock starts at the same instant; the first reading
        // fixes the program's start there, so that each test counts from 0.
        (void)ms_since_start();
        if (with_log_file()) {
            fake::AppOptions options = without_window();
            options.log_dir = log_folder();
            init_log_file(fake::make_app(options));
            ASSERT_NE(log_file_path(), nullptr);
            std::vector<fs::path> entries;
            for (const auto& entry : fs::directory_iterator(log_folder())) entries.push_back(entry);
            for (const auto& entry : entries) fs::remove_all(entry);
        }
        LAST_ENTERED.store(static_cast<std::uint8_t>(MainThreadPlace::EventLoop));
        LAST_ENTERED_AT_MS.store(0);
        LAST_PING_ANSWER_MS.store(0);
        PING_PENDING.store(false);
    }
    virtual bool with_log_file() const { return true; }

    fake::MainLoop& loop() { return fake::state(app_).loop; }

    // The main thread stops answering: it runs a task that waits, in the
    // place (or in none), until release().
    void hold(std::optional<MainThreadPlace> place) {
        close_gate(place);
        held_ = true;
    }
    void release() { held_ = false; }

    // A marked handler runs on the main thread and returns.
    void run_handler(MainThreadPlace place) {
        open_gate();
        loop().run_sync([place] { MainThreadPlaceGuard guard(place); });
    }

    // Runs the watchdog until the cycle `last`, at which the loop ends and
    // so does the watchdog; before the checks of every earlier cycle
    // `at_cycle` runs with the cycle's number (from 1). A late start puts
    // that much time between the start's stamp and the watchdog's first
    // sleep, as when its thread is slow to be scheduled.
    //
    // Between two cycles the loop waits at a gate, so that the ping of a
    // cycle is answered at the start of the next one, on the fake clock's
    // time of that cycle, and never in between.
    void run_watch(int last, const std::function<void(int)>& at_cycle,
                   std::chrono::seconds late_start = {}) {
        int cycle = 0;
        clock_.on_sleep([&](std::chrono::nanoseconds) {
            ++cycle;
            if (cycle >= last) {
                open_gate();
                loop().drain();
                loop().stop();
                return;
            }
            if (at_cycle) at_cycle(cycle);
            if (!held_) close_gate(std::nullopt);
        });
        LAST_PING_ANSWER_MS.store(ms_since_start());
        clock_.advance(late_start);
        std::thread watchdog(
            [app = clone_app_handle(app_)]() mutable { hang_watchdog_thread(std::move(app)); });
        watchdog.join();
        clock_.on_sleep({});
    }

    // The lines the watchdog logged.
    std::vector<std::string> watch(int last, const std::function<void(int)>& at_cycle,
                                   std::chrono::seconds late_start = {}) {
        ::testing::internal::CaptureStderr();
        run_watch(last, at_cycle, late_start);
        return split_lines(::testing::internal::GetCapturedStderr());
    }

    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool started = false;
        bool released = false;
    };

    // Lets the loop run what is queued before the gate, then stops it at a
    // new one.
    void close_gate(std::optional<MainThreadPlace> place) {
        open_gate();
        auto gate = std::make_shared<Gate>();
        loop().post([gate, place] {
            std::optional<MainThreadPlaceGuard> guard;
            if (place) guard.emplace(*place);
            std::unique_lock lock(gate->mutex);
            gate->started = true;
            gate->changed.notify_all();
            gate->changed.wait(lock, [&] { return gate->released; });
        });
        std::unique_lock lock(gate->mutex);
        gate->changed.wait(lock, [&] { return gate->started; });
        gate_ = gate;
    }

    void open_gate() {
        if (!gate_) return;
        {
            std::lock_guard lock(gate_->mutex);
            gate_->released = true;
        }
        gate_->changed.notify_all();
        gate_.reset();
    }

    fake::FakeClock clock_;
    AppHandle app_ = fake::make_app(without_window());
    std::shared_ptr<Gate> gate_;
    bool held_ = false;
};

// ---- Silences and what they produce ------------------------------------------------

struct Hold {
    int from;   // the cycle at which the main thread stops answering
    int until;  // the cycle at which it answers again
    MainThreadPlace place;
};

// What happened to the whole process, or the machine, during a tick.
enum class Pause {
    stop,  // stopped and continued: a SIGCONT is on record
    // The same, with the SIGCONT's record a moment behind the watchdog's
    // waking (its handler ran on another thread).
    stop_recorded_late,
    late,     // the watchdog ran late, with no evidence of a stop
    suspend,  // the machine was suspended: the monotonic clock stood still
};

struct SilenceCase {
    const char* name;
    std::vector<Hold> holds;
    int last_cycle;
    std::vector<std::string> lines;  // "{folder}" stands for the log folder
    std::vector<std::string> dumps;
    // A cycle during whose sleep a pause of pause_seconds came.
    int stop_at = 0;
    int stop_seconds = 0;
    int late_start_seconds = 0;
    Pause pause = Pause::stop;
    // Every sleep of the watchdog ends this much after its time.
    int lateness_ms = 0;
};

class SilenceTest : public HangWatchdogTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceTest, LogsWarningDumpAndRecoveryOncePerSilence) {
    const SilenceCase& c = GetParam();
    clock_.set_lateness(std::chrono::milliseconds(c.lateness_ms));
    auto lines = watch(
        c.last_cycle,
        [&](int cycle) {
            if (cycle == c.stop_at) {
                const auto pause = std::chrono::seconds(c.stop_seconds);
                switch (c.pause) {
                    case Pause::stop:
                        clock_.stop_process(pause);
                        break;
                    case Pause::stop_recorded_late:
                        clock_.stop_process(pause, true);
                        break;
                    case Pause::late:
                        clock_.advance(pause);
                        break;
                    case Pause::suspend:
                        clock_.suspend_machine(pause);
                        break;
                }
            }
            for (const auto& h : c.holds) {
                if (cycle == h.until) release();
                if (cycle == h.from) hold(h.place);
            }
        },
        std::chrono::seconds(c.late_start_seconds));

    std::vector<std::string> expected;
    for (std::string line : c.lines) {
        if (auto at = line.find("{folder}"); at != std::string::npos) {
            line.replace(at, 8, log_folder());
        }
        expected.push_back(line);
    }
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(dumps_in(log_folder()), c.dumps);
    for (auto pause : clock_.sleeps()) EXPECT_EQ(pause, 1s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilenceTest,
    ::testing::Values(
        SilenceCase{"main_thread_that_answers_is_never_warned_about", {}, 40, {}, {}},
        SilenceCase{"busy_3_seconds_stays_quiet", {{2, 6, MainThreadPlace::TrayClick}}, 10, {}, {}},
        SilenceCase{"busy_6_seconds_warns_and_recovers_without_dump",
                    {{2, 8, MainThreadPlace::TrayMenuItem}},
                    12,
                    {"hang: the main thread has not answered for 4s; last entered: a tray menu "
                     "item (4s ago)",
                     "hang: the main thread answers again after 5s"},
                    {}},
        SilenceCase{"busy_10_seconds_writes_one_dump",
                    {{2, 12, MainThreadPlace::Hotkey}},
                    16,
                    {"hang: the main thread has not answered for 4s; last entered: the hotkey "
                     "(4s ago)",
                     "hang: minidump written — {folder}/hang-20231114-221330.dmp",
                     "hang: the main thread answers again after 9s"},
                    {"hang-20231114-221330.dmp"}},
        SilenceCase{"busy_15_seconds_answers_just_before_the_restart",
                    {{2, 17, MainThreadPlace::WindowEvent}},
                    20,
                    {"hang: the main thread has not answered for 4s; last entered: a window "
                     "event (4s ago)",
                     "hang: minidump written — {folder}/hang-20231114-221330.dmp",
                     "hang: the main thread answers again after 14s"},
                    {"hang-20231114-221330.dmp"}},
        SilenceCase{"gap_jumping_past_8_seconds_gives_late_warning_and_dump_at_once",
                    {{1, 3, MainThreadPlace::PageLoad}},
                    6,
                    {"hang: the main thread has not answered for 9s; last entered: a page load",
                     "hang: minidump written — {folder}/hang-20231114-221329.dmp",
                     "hang: the main thread answers again after 10s"},
                    {"hang-20231114-221329.dmp"},
                    0,
                    0,
                    8},
        // SIGSTOP, a debugger's stop, a frozen cgroup: nothing ran, the main
        // thread included, so the stop is no silence of the main thread.
        SilenceCase{"stop_of_the_whole_process_is_no_hang",
                    {{2, 6, MainThreadPlace::Hotkey}},
                    30,
                    {"hang: the process was stopped for 20s; the count starts again"},
                    {},
                    4,
                    20},
        SilenceCase{"warned_silence_cut_by_a_stop_ends_without_a_recovery_line",
                    {{2, 9, MainThreadPlace::TrayClick}},
                    14,
                    {"hang: the main thread has not answered for 4s; last entered: a tray click "
                     "(4s ago)",
                     "hang: the process was stopped for 17s; the count starts again"},
                    {},
                    7,
                    17},
        SilenceCase{"hang_that_goes_on_after_a_stop_counts_from_the_resume",
                    {{2, 16, MainThreadPlace::Navigation}},
                    20,
                    {"hang: the process was stopped for 30s; the count starts again",
                     "hang: the main thread has not answered for 4s; last entered: a navigation "
                     "(35s ago)",
                     "hang: minidump written — {folder}/hang-20231114-221401.dmp",
                     "hang: the main thread answers again after 12s"},
                    {"hang-20231114-221401.dmp"},
                    3,
                    30},
        SilenceCase{"second_hang_after_recovery_gets_its_own_warning_and_dump",
                    {{2, 12, MainThreadPlace::Navigation}, {14, 24, MainThreadPlace::SecondLaunch}},
                    26,
                    {"hang: the main thread has not answered for 4s; last entered: a navigation "
                     "(4s ago)",
                     "hang: minidump written — {folder}/hang-20231114-221330.dmp",
                     "hang: the main thread answers again after 9s",
                     "hang: the main thread has not answered for 4s; last entered: a second "
                     "launch (4s ago)",
                     "hang: minidump written — {folder}/hang-20231114-221342.dmp",
                     "hang: the main thread answers again after 9s"},
                    {"hang-20231114-221330.dmp", "hang-20231114-221342.dmp"}},
        SilenceCase{"stop_recorded_a_moment_after_the_watchdog_woke_is_still_a_stop",
                    {{2, 6, MainThreadPlace::Hotkey}},
                    30,
                    {"hang: the process was stopped for 20s; the count starts again"},
                    {},
                    4,
                    20,
                    0,
                    Pause::stop_recorded_late},
        // A SIGCONT with no late tick: whatever stop it ended was short, and
        // the silence goes on counting.
        SilenceCase{"continue_without_a_late_tick_changes_nothing",
                    {{2, 8, MainThreadPlace::TrayMenuItem}},
                    12,
                    {"hang: the main thread has not answered for 4s; last entered: a tray menu "
                     "item (4s ago)",
                     "hang: the main thread answers again after 5s"},
                    {},
                    4,
                    0},
        // A loaded or swapping machine, where hangs happen most: lateness
        // alone is no evidence of a stop.
        SilenceCase{"one_late_tick_during_a_hang_neither_restarts_the_count_nor_delays_the_dump",
                    {{2, 12, MainThreadPlace::Hotkey}},
                    16,
                    {"hang: the main thread has not answered for 6s; last entered: the hotkey "
                     "(6s ago)",
                     "hang: minidump written — {folder}/hang-20231114-221330.dmp",
                     "hang: the main thread answers again after 12s"},
                    {"hang-20231114-221330.dmp"},
                    5,
                    3,
                    0,
                    Pause::late},
        SilenceCase{"every_tick_late_with_a_main_thread_that_answers_stays_quiet",
                    {},
                    30,
                    {},
                    {},
                    0,
                    0,
                    0,
                    Pause::late,
                    2'100},
        SilenceCase{"every_tick_late_still_counts_a_silence",
                    {{2, 6, MainThreadPlace::Navigation}},
                    9,
                    {"hang: the main thread has not answered for 6s; last entered: a navigation "
                     "(6s ago)",
                     "hang: minidump written — {folder}/hang-20231114-221335.dmp",
                     "hang: the main thread answers again after 9s"},
                    {"hang-20231114-221335.dmp"},
                    0,
                    0,
                    0,
                    Pause::late,
                    2'100},
        // The monotonic clock stood still, so the silence before the suspend
        // is all that counted; the count starts afresh once the machine is
        // back, as after a stop.
        SilenceCase{"suspend_of_the_machine_starts_the_count_again",
                    {{2, 9, MainThreadPlace::TrayClick}},
                    12,
                    {"hang: the machine was suspended for 60s; the count starts again"},
                    {},
                    5,
                    60,
                    0,
                    Pause::suspend}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The place named in the warning ------------------------------------------------------

struct PlaceCase {
    const char* name;
    std::optional<MainThreadPlace> held_in;
    int handler_at = 0;  // a marked handler runs and returns at this cycle
    std::optional<std::uint8_t> stray_code;
    std::string warning;
};

class PlaceTest : public HangWatchdogTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(PlaceTest, WarningNamesWhereTheMainThreadWasLastSeen) {
    const PlaceCase& c = GetParam();
    auto lines = watch(12, [&](int cycle) {
        if (cycle == c.handler_at) run_handler(MainThreadPlace::TrayClick);
        if (cycle == 3) {
            hold(c.held_in);
            if (c.stray_code) LAST_ENTERED.store(*c.stray_code);
        }
        if (cycle == 9) release();
    });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.warning);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceTest,
    ::testing::Values(
        PlaceCase{"debug_hold", MainThreadPlace::DebugHold, 0, std::nullopt,
                  "hang: the main thread has not answered for 4s; last entered: the debug hold "
                  "(--debug-hold-main) (4s ago)"},
        PlaceCase{"task_of_the_theme", MainThreadPlace::MainThreadTask, 0, std::nullopt,
                  "hang: the main thread has not answered for 4s; last entered: a "
                  "run_on_main_thread task (4s ago)"},
        // Stuck outside our handlers: the time counts from the entry of the
        // last marked handler, which has returned since.
        PlaceCase{"no_marked_handler_after_one_returned", std::nullopt, 1, std::nullopt,
                  "hang: the main thread has not answered for 4s; last entered: the event loop "
                  "(none of our handlers) (6s ago)"},
        PlaceCase{"unknown_code_counts_as_the_event_loop", std::nullopt, 0, 42,
                  "hang: the main thread has not answered for 4s; last entered: the event loop "
                  "(none of our handlers) (7s ago)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The thread and its task -------------------------------------------------------------

TEST_F(HangWatchdogTest, StartStampsTheAnswerAndPingsFromItsOwnThread) {
    clock_.advance(5s);
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        int sleeps = 0;
        bool go = false;
        std::thread::id thread;
    };
    auto seen = std::make_shared<Seen>();
    // The first sleep waits for the test; the second ends the loop.
    clock_.on_sleep([seen](std::chrono::nanoseconds) {
        std::unique_lock lock(seen->mutex);
        ++seen->sleeps;
        seen->thread = std::this_thread::get_id();
        seen->changed.notify_all();
        if (seen->sleeps > 1) {
            fake::FakeClock::end_loop();
            return;
        }
        seen->changed.wait(lock, [&] { return seen->go; });
    });

    const std::uint64_t at_start = ms_since_start();
    start_hang_watchdog(clone_app_handle(app_));
    EXPECT_EQ(LAST_PING_ANSWER_MS.load(), at_start);

    std::unique_lock lock(seen->mutex);
    ASSERT_TRUE(seen->changed.wait_for(lock, 10s, [&] { return seen->sleeps == 1; }));
    EXPECT_NE(seen->thread, std::this_thread::get_id());
    seen->go = true;
    seen->changed.notify_all();
    ASSERT_TRUE(seen->changed.wait_for(lock, 10s, [&] { return seen->sleeps == 2; }));
    lock.unlock();

    loop().drain();
    EXPECT_GE(LAST_PING_ANSWER_MS.load(), at_start + 1'000);
    EXPECT_FALSE(PING_PENDING.load());
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1s}));
}

TEST_F(HangWatchdogTest, AnswerStampsTheTimeAndLeavesThePlaceAlone) {
    clock_.advance(7s);
    PING_PENDING.store(true);
    LAST_ENTERED.store(static_cast<std::uint8_t>(MainThreadPlace::TrayClick));
    LAST_ENTERED_AT_MS.store(123);

    answer_watchdog_ping();

    EXPECT_EQ(LAST_PING_ANSWER_MS.load(), ms_since_start());
    EXPECT_FALSE(PING_PENDING.load());
    EXPECT_EQ(LAST_ENTERED.load(), static_cast<std::uint8_t>(MainThreadPlace::TrayClick));
    EXPECT_EQ(LAST_ENTERED_AT_MS.load(), 123u);
}

// ---- The minidump file and the folder's cleaning -------------------------------------------

std::string old_dump(int day) {
    return "hang-202301" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "-000000.dmp";
}

// Dated by a clock that was set ahead: they sort after the new dump.
std::string later_dump(int day) {
    return "hang-203001" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "-000000.dmp";
}

struct CleaningCase {
    const char* name;
    std::vector<std::string> dumps_before;
    std::vector<std::string> left;  // besides the new dump
};

class DumpCleaningTest : public HangWatchdogTest,
                         public ::testing::WithParamInterface<CleaningCase> {};

TEST_P(DumpCleaningTest, KeepsTheNewestThreeAndNothingElseIsTouched) {
    const CleaningCase& c = GetParam();
    for (const auto& name : c.dumps_before) {
        ASSERT_TRUE(write_file(log_folder() + "/" + name, "old").ok());
    }
    const std::vector<std::string> others = {"wrapper.log",
                                             "hang-notes.txt",
                                             "crash-20230101-000000.dmp",
                                             "HANG-20230101-000000.dmp",
                                             "hang-20230101-000000.dmp.bak",
                                             "hang-notes.dmp",  // would sort after every dated dump
                                             "hang-2023010-000000.dmp",
                                             "hang-20230101-000000_0.dmp",
                                             "hang-20230101-000000_12.dmp",
                                             "hang-20230101-000000-1.dmp",
                                             "hang-\xff.dmp"};
    for (const auto& name : others) ASSERT_TRUE(write_file(log_folder() + "/" + name, "x").ok());

    auto written = write_hang_minidump();

    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(*written, log_folder() + "/hang-20231114-221320.dmp");
    EXPECT_GT(fs::file_size(*written), 4u) << "the new dump itself is never removed";
    std::vector<std::string> left = c.left;
    left.push_back("hang-20231114-221320.dmp");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(dumps_in(log_folder()), left);
    for (const auto& name : others) EXPECT_TRUE(fs::exists(log_folder() + "/" + name)) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpCleaningTest,
    ::testing::Values(
        CleaningCase{"first_dump", {}, {}},
        CleaningCase{"two_old_dumps_stay", {old_dump(1), old_dump(2)}, {old_dump(1), old_dump(2)}},
        CleaningCase{"three_old_dumps_lose_the_oldest",
                     {old_dump(1), old_dump(2), old_dump(3)},
                     {old_dump(2), old_dump(3)}},
        CleaningCase{"five_old_dumps_lose_three",
                     {old_dump(1), old_dump(2), old_dump(3), old_dump(4), old_dump(5)},
                     {old_dump(4), old_dump(5)}},
        CleaningCase{"three_later_dated_dumps_keep_the_new_one_and_lose_their_oldest",
                     {later_dump(1), later_dump(2), later_dump(3)},
                     {later_dump(2), later_dump(3)}},
        CleaningCase{"older_and_later_dated_dumps_lose_the_oldest",
                     {old_dump(1), old_dump(2), later_dump(1)},
                     {old_dump(2), later_dump(1)}},
        // A second name of the same second is the newer of the two.
        CleaningCase{"second_name_of_one_second_sorts_after_the_first",
                     {old_dump(2), "hang-20230101-000000_1.dmp", old_dump(1)},
                     {"hang-20230101-000000_1.dmp", old_dump(2)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HangWatchdogTest, DumpIsAPrivateMinidumpFileNamedAfterTheUtcTime) {
    clock_.set_system_time(std::chrono::seconds(951'782'400) + 3'723s);  // 2000-02-29T01:02:03Z
    auto written = write_hang_minidump();
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(*written, log_folder() + "/hang-20000229-010203.dmp");
    struct stat info {};
    ASSERT_EQ(::stat(written->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_all(*written).substr(0, 4), "MDMP");
}

// Whatever stands at the name stays as it was: a link to a file elsewhere
// (planted in a folder others could write to), a dump of the same second.
TEST_F(HangWatchdogTest, DumpIsAlwaysANewFileUnderTheNextFreeName) {
    const std::string elsewhere = test_root() + "/elsewhere-" + std::to_string(::getpid());
    ASSERT_TRUE(write_file(elsewhere, "another file").ok());
    fs::create_symlink(elsewhere, log_folder() + "/hang-20231114-221320.dmp");
    ASSERT_TRUE(write_file(log_folder() + "/hang-20231114-221320_1.dmp", "same second").ok());
    fs::create_symlink(test_root() + "/nothing-there",
                       log_folder() + "/hang-20231114-221320_2.dmp");

    auto written = write_hang_minidump();

    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(*written, log_folder() + "/hang-20231114-221320_3.dmp");
    EXPECT_EQ(read_all(*written).substr(0, 4), "MDMP");
    EXPECT_EQ(read_all(elsewhere), "another file");
    EXPECT_FALSE(fs::exists(test_root() + "/nothing-there"));
    EXPECT_EQ(read_all(log_folder() + "/hang-20231114-221320_1.dmp"), "same second");
    fs::remove(elsewhere);
}

TEST_F(HangWatchdogTest, FileThatCannotBeCreatedGivesTheSystemErrorAndNoCleaning) {
    for (int day = 1; day <= 4; ++day) {
        ASSERT_TRUE(write_file(log_folder() + "/" + old_dump(day), "old").ok());
    }
    // Every name the dump could take is taken.
    fs::create_directory(log_folder() + "/hang-20231114-221320.dmp");
    for (int n = 1; n <= 9; ++n) {
        fs::create_directory(log_folder() + "/hang-20231114-221320_" + std::to_string(n) + ".dmp");
    }
    auto written = write_hang_minidump();
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), format_os_error(EEXIST));
    EXPECT_EQ(dumps_in(log_folder()).size(), 14u);
}

// ---- Fresh processes: no log folder, the restart -------------------------------------------

class HangWatchdogWithoutLogTest : public HangWatchdogTest {
protected:
    bool with_log_file() const override { return false; }
};

TEST_F(HangWatchdogWithoutLogTest, DumpFailureIsLoggedAndTheWatchGoesOn) {
    EXPECT_EXIT(
        {
            if (log_file_path()) exit_process(3);
            run_watch(16, [&](int cycle) {
                if (cycle == 2) hold(MainThreadPlace::Setup);
                if (cycle == 12) release();
            });
            exit_process(0);
        },
        ::testing::ExitedWithCode(0),
        in_order({"hang: the main thread has not answered for 4s; last entered: setup (4s ago)\n",
                  "hang: the minidump could not be written (no log folder)\n",
                  "hang: the main thread answers again after 9s\n"}));
}

std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

struct RelaunchCase {
    const char* name;
    // The log's lock stays taken for good, as by a main thread that hung
    // while it wrote a line: the watchdog's lines then reach standard error
    // only, and nothing keeps it from the dump and the relaunch.
    bool log_lock_held;
};

class RelaunchTest : public HangWatchdogTest, public ::testing::WithParamInterface<RelaunchCase> {};

TEST_P(RelaunchTest, TwentySecondsBusyRelaunchesWithTheOldIdAndEndsWithCode2) {
    const std::string record = test_root() + "/relaunch-record";
    const std::string pid_file = test_root() + "/relaunch-pid";
    fs::remove(record);

    EXPECT_EXIT(
        {
            ::setenv(RELAUNCH_RECORD_ENV, record.c_str(), 1);
            (void)write_file(pid_file, std::to_string(::getpid()));
            std::optional<Guarded<std::monostate>::Lock> log_lock;
            if (GetParam().log_lock_held) log_lock.emplace(LOG_FILE_LOCK);
            run_watch(40, [&](int cycle) {
                if (cycle == 2) hold(MainThreadPlace::DebugHold);
            });
            exit_process(0);  // not reached: the watchdog ends the process
        },
        ::testing::ExitedWithCode(2),
        in_order({"hang: the main thread has not answered for 4s; last entered: the debug hold "
                  "(--debug-hold-main) (4s ago)\n",
                  "hang: minidump written — " + test_root() + "/logs-",
                  "/hang-20231114-221330.dmp\n",
                  "hang: 15s without an answer (last entered: the debug hold "
                  "(--debug-hold-main)) — restarting\n"}));

    // The new copy starts on its own; give it time to write its record.
    for (int i = 0; i < 400 && !fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(record));
    auto exe = get_current_exe_path();
    ASSERT_TRUE(exe.ok());
    EXPECT_THAT(split_nul(read_all(record)), ElementsAre(*exe, "--after-hang", read_all(pid_file)));
}

INSTANTIATE_TEST_SUITE_P(Cases, RelaunchTest,
                         ::testing::Values(RelaunchCase{"main_thread_held", false},
                                           RelaunchCase{"held_with_the_log_lock_taken", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every check comes 3.1 s after the one before, so each threshold is met at
// the first check past it; no tick passes for a stop.
TEST_F(HangWatchdogTest, EveryTickLateStillWarnsDumpsAndRelaunchesAHungMainThread) {
    const std::string record = test_root() + "/relaunch-record-late";
    fs::remove(record);
    EXPECT_EXIT(
        {
            ::setenv(RELAUNCH_RECORD_ENV, record.c_str(), 1);
            clock_.set_lateness(2'100ms);
            run_watch(40, [&](int cycle) {
                if (cycle == 2) hold(MainThreadPlace::DebugHold);
            });
            exit_process(0);
        },
        ::testing::ExitedWithCode(2),
        ::testing::AllOf(
            in_order({"hang: the main thread has not answered for 6s; last entered: the debug hold "
                      "(--debug-hold-main) (6s ago)\n",
                      "hang: minidump written — ",
                      "hang: 15s without an answer (last entered: the debug hold "
                      "(--debug-hold-main)) — restarting\n"}),
            ::testing::Not(::testing::HasSubstr("the count starts again"))));
    for (int i = 0; i < 400 && !fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::exists(record));
}

// ---- An end that a signal asked for ---------------------------------------------------------

struct EndCase {
    const char* name;
    int signal;
    int asked_at;        // the cycle at which the signal comes
    bool end_begins;     // the main thread begins to end as it comes
    int exit_code;       // of the process: 0 when the watch simply ended
    bool dumped_before;  // the silence reached its dump before the signal came
    std::vector<std::string> lines;
};

class EndRequestTest : public HangWatchdogTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndRequestTest, HungMainThreadEndsWithTheSignalsCodeAndNeitherDumpNorNewCopy) {
    const EndCase& c = GetParam();
    const std::string record = test_root() + "/relaunch-record-end";
    fs::remove(record);
    EXPECT_EXIT(
        {
            ::setenv(RELAUNCH_RECORD_ENV, record.c_str(), 1);
            catch_process_signals();
            if (watch_end_requests() < 0) exit_process(3);
            run_watch(30, [&](int cycle) {
                if (cycle == 2) hold(MainThreadPlace::DebugHold);
                if (cycle == c.asked_at) {
                    if (c.end_begins) note_end_begun();
                    ::raise(c.signal);
                }
            });
            exit_process(0);
        },
        ::testing::ExitedWithCode(c.exit_code),
        ::testing::AllOf(in_order(c.lines),
                         c.dumped_before ? ::testing::Matcher<const std::string&>(::testing::_)
                                         : ::testing::Matcher<const std::string&>(
                                               ::testing::Not(::testing::HasSubstr("minidump"))),
                         ::testing::Not(::testing::HasSubstr("restarting"))));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(record)) << "no new copy follows an end that was asked for";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndRequestTest,
    ::testing::Values(
        EndCase{"sigterm_2_seconds_into_a_hang",
                SIGTERM,
                4,
                false,
                128 + SIGTERM,
                false,
                {"hang: the main thread has not answered for 4s; last entered: the debug hold "
                 "(--debug-hold-main) (4s ago)",
                 "hang: SIGTERM came 3s ago and the main thread has not begun to end (last "
                 "entered: the "
                 "debug hold (--debug-hold-main)); ending with exit code 143"}},
        EndCase{
            "sighup_just_before_the_dump",
            SIGHUP,
            9,
            false,
            128 + SIGHUP,
            false,
            {"hang: SIGHUP came 3s ago and the main thread has not begun to end (last entered: the "
             "debug hold (--debug-hold-main)); ending with exit code 129"}},
        // The dump came before the signal; the new copy does not come after it.
        EndCase{
            "sigint_just_before_the_relaunch",
            SIGINT,
            16,
            false,
            128 + SIGINT,
            true,
            {"hang: minidump written — ",
             "hang: SIGINT came 3s ago and the main thread has not begun to end (last entered: the "
             "debug hold (--debug-hold-main)); ending with exit code 130"}},
        // The end is under way (the teardown has its own limit): nothing to force.
        EndCase{"main_thread_that_began_to_end",
                SIGTERM,
                4,
                true,
                0,
                false,
                {"hang: the main thread has not answered for 4s; last entered: the debug hold "
                 "(--debug-hold-main) (4s ago)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HangWatchdogTest, RelaunchThatCannotStartIsLoggedAndStillEndsWithCode2) {
    EXPECT_EXIT(
        {
            // One environment entry longer than the system lets a new
            // program take: the start fails.
            ::setenv("TOLVEK_HANG_TEST_PADDING", std::string(256 * 1024, 'x').c_str(), 1);
            run_watch(40, [&](int cycle) {
                if (cycle == 2) hold(MainThreadPlace::SecondLaunch);
            });
            exit_process(0);
        },
        ::testing::ExitedWithCode(2),
        in_order({"hang: 15s without an answer (last entered: a second launch) — restarting\n",
                  "hang: the new process did not start (" + format_os_error(E2BIG) + ")\n"}));
}

}  // namespace
}  // namespace tolvek
