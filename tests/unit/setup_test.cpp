/*
 * Tests the setup hook that runs on the main loop: the start line it logs, the main-thread place
 * it marks, whether the main window is shown at start, the autostart refresh with its tray item,
 * tray failures, and the title-bar theme paint. A process-wide SetupClock counts the offline
 * watcher's 2-second pauses and ends each background job's loop at its first long pause, so jobs
 * started by one test come to rest before the next one runs. The SetupHook fixture builds a fake
 * app with a main window whose address is refused at once. Its run_setup runs the hook and then
 * waits for the watcher and the theme thread, and TearDown lets the theme thread out and waits
 * until every job rests. Parameterized suites vary the arguments, the fake platform's errors and
 * the window handle.
 */
#include "shell/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake/background_threads.h"
#include "fake/fake_clock.h"
#include "fake/fake_platform.h"
#include "fake/fake_window_theme.h"
#include "fake/test_support.h"
#include "platform/system.h"
#include "shell/main_thread_place.h"
#include "shell/title_bar_theme.h"
#include "shell/tray_menu.h"

namespace tolvek {
namespace {

using fake::set_args;
using fake::wait_until;

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A fake clock that notes the main-thread place at every reading of the
// time (the log stamps every line with it) and ends each job's loop at its
// first pause, so that an offline watcher stops after its decisions. Shorter
// pauses (the session's retries) pass at once.
// Only the watcher's 2-second pauses are counted: the other jobs that setup
// starts (hang watchdog, reminder poll, update check) pause for other lengths.
class SetupClock : public fake::PlaceClock {
public:
    // The hook runs for every pause that a job using this clock takes. A pause under a second
    // returns at once and the loop goes on. A pause of exactly 2 seconds raises the sleeper count
    // under the mutex and wakes the waiters. Every pause of a second or more then ends the job's
    // loop. For example, a 500 ms session retry passes, a 2 s watcher pause is counted and ends
    // the loop, and a longer pause ends the loop without being counted.
    SetupClock() {
        on_sleep([this](std::chrono::nanoseconds pause) {
            if (pause < std::chrono::seconds(1)) return;
            if (pause == std::chrono::seconds(2)) {
                {
                    std::lock_guard lock(gate_mutex_);
                    ++sleepers_;
                }
                // The notification is sent after the lock scope closes, so a woken waiter can take
                // the mutex at once to recheck the count.
                gate_.notify_all();
            }
            end_loop();
        });
    }

    // Read under the same mutex that the background threads take to write the count.
    int sleepers() {
        std::lock_guard lock(gate_mutex_);
        return sleepers_;
    }
    // Waits at most 10 seconds and returns false on timeout, so the caller's EXPECT fails instead
    // of hanging. The predicate also returns at once when the count has already reached the
    // target, and it covers spurious wakes.
    bool wait_for_sleepers(int count) {
        std::unique_lock lock(gate_mutex_);
        return gate_.wait_for(lock, std::chrono::seconds(10), [&] { return sleepers_ >= count; });
    }

private:
    std::mutex gate_mutex_;
    std::condition_variable gate_;
    int sleepers_ = 0;
};

// One for the whole test program: its count of watchers goes across the tests.
SetupClock& setup_clock() {
    // Allocated once and never deleted, so no static destructor tears it down while jobs that
    // still pause at exit may call into it.
    static auto* clock = new SetupClock();
    return *clock;
}

// Removed once the whole program has run.
const std::string& log_dir() { return fake::program_temp_dir("tolvek-setup-test"); }

// A with_main_window of false gives the bare app that the no-window tests use. The folder string
// is moved into the options.
fake::AppOptions app_options(bool with_main_window, std::string dir) {
    fake::AppOptions options;
    options.with_main_window = with_main_window;
    options.log_dir = std::move(dir);
    return options;
}

// Splits on '\n' and drops the separators. A final newline adds no empty element, two newlines in
// a row give an empty element, and empty text gives an empty vector. For example, "a\nb\n" yields
// "a" (start 0, end 1), then "b" (start 2, end 3), and stops when start reaches 4, which is the
// size.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

class SetupHook : public ::testing::Test {
protected:
    // Builds the shared clock before the first test, so its pause handling is in place when
    // setup's jobs first pause.
    static void SetUpTestSuite() { setup_clock(); }

    void SetUp() override {
        // Stops the test early if the program's temp folder came back empty, because the fixture's
        // app logs into it.
        ASSERT_FALSE(log_dir().empty());
        // Refused at once: the watcher goes offline and pauses, the update
        // check logs its failure and pauses.
        fake::state(app).app_url = *parse_url("http://127.0.0.1:1/");
        fake::use_closed_update_endpoint(app);
        // Resets the command line to the program name alone, because the hook reads it and some
        // tests change it.
        set_args({"tolvek"});
    }

    // Every job that setup started has ended or pauses for good before the
    // next test, and before the log folder goes. The theme thread waits for
    // a wake instead: it is let out through the unsupported mark.
    void TearDown() override {
        CAPTION_COLOURS_UNSUPPORTED.store(true);
        wake_theme_thread();
        EXPECT_TRUE(fake::wait_for_threads_at_rest()) << "a job of setup still runs";
        // Cleared only after the wait, once the theme thread has seen the mark and left, so the
        // next test's theme thread paints again.
        CAPTION_COLOURS_UNSUPPORTED.store(false);
        *lock_mutex(THEME_WAKE) = false;
    }

    // Runs the hook on the main loop. When it started an offline watcher for
    // an address, waits until the watcher has decided whether to show the
    // window (it pauses next), so that no watcher outlives its test.
    Result<void, ShellError> run_setup(std::optional<std::uint32_t> after_hang_pid) {
        // An offline watcher is expected only when there is both a main window and a configured
        // address. The theme thread needs only the window.
        const bool watched = fake::state(app).windows.count("main") && fake::state(app).app_url;
        const bool themed = fake::state(app).windows.count("main") > 0;
        // The count is shared across tests, so the wait below is for one pause more than the count
        // taken before the hook ran.
        const int before = setup_clock().sleepers();
        // Starts as a failure, so a hook that never ran on the loop reads as failed.
        Result<void, ShellError> result = fail(ShellError{"not run"});
        fake::state(app).loop.run_sync([&] {
            result = setup_hook(app, after_hang_pid);
            // Cleared before the theme thread's first paint can run here.
            FRAME_THEME.store(0);
        });
        if (watched) {
            EXPECT_TRUE(setup_clock().wait_for_sleepers(before + 1)) << "no offline watcher";
        }
        if (themed) {
            // That paint marks a place of its own: it must not overlap the
            // next test's handlers, which mark the same process-wide place.
            EXPECT_TRUE(wait_until([] { return FRAME_THEME.load() != 0; })) << "no theme thread";
            // Runs here what the loop still holds after the first paint, so none of this test's
            // work runs during the next one.
            fake::state(app).loop.drain();
        }
        return result;
    }

    // Gives an empty list when no tray state was ever managed, as after a tray failure. Otherwise
    // gives the fake's description of each item, such as "[x] autostart:…".
    std::vector<std::string> menu() {
        auto tray_menu = try_get_managed_state<TrayMenuState>(app);
        if (!tray_menu) return {};
        return fake::describe_menu(tray_menu->menu);
    }

    // Each test gets a fresh fake app with a main window, logging into the folder that all tests
    // share.
    AppHandle app = fake::make_app(app_options(true, log_dir()));
};

// ---- The start line ---------------------------------------------------------------

struct StartLineCase {
    const char* name;
    std::optional<std::uint32_t> after_hang_pid;
    std::string suffix;
};

class StartLine : public SetupHook, public ::testing::WithParamInterface<StartLineCase> {};

TEST_P(StartLine, IsTheFirstLine) {
    ::testing::internal::CaptureStderr();
    // The expected line carries this test process's own pid, because the hook runs in-process. The
    // suffix depends on the case.
    auto result = run_setup(GetParam().after_hang_pid);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result);
    // Jobs of earlier tests may still log; that the start line comes first is
    // shown in a fresh process below.
    EXPECT_THAT(lines(err),
                Contains("start: Tolvek 0.2.14 (pid " + std::to_string(get_current_process_id()) +
                         ")" + GetParam().suffix));
}

// An id of 0 still counts as given and gets the suffix: only the absence of an id leaves the
// suffix out.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartLine,
    ::testing::Values(StartLineCase{"ordinary", std::nullopt, ""},
                      StartLineCase{"after_hang", 4242, ", after a hang of pid 4242"},
                      StartLineCase{"after_hang_of_pid_0", 0, ", after a hang of pid 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs in a child process in which no earlier test's jobs exist, using a fresh folder from
// mkdtemp. The file is read with a cap of 1 << 20 = 1,048,576 bytes. The file's text is printed
// right after "log file: ", so the regex holds only when the timestamped start line is the file's
// first line. The exit code is 0 only if the hook succeeded.
TEST(SetupHookDeathTest, StartLineReachesTheLogFileOfAFreshProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            char pattern[] = "/tmp/tolvek-setup-log-XXXXXX";
            std::string dir = ::mkdtemp(pattern) ? pattern : "";
            AppHandle app = fake::make_app(app_options(false, dir));
            fake::use_closed_update_endpoint(app);
            bool ok = false;
            fake::state(app).loop.run_sync([&] { ok = setup_hook(app, std::nullopt).ok(); });
            auto text = read_file_to_string(dir + "/wrapper.log", 1 << 20);
            // The jobs that setup started may still write their first lines.
            std::error_code busy;
            for (int i = 0; i < 100 && std::filesystem::exists(dir); ++i) {
                // The error_code overload keeps a removal that races with a job still writing from
                // throwing. The loop stops as soon as the folder is gone, after at most 100 tries.
                std::filesystem::remove_all(dir, busy);
            }
            write_to_stderr("log file: " + (text ? *text : std::string("none")));
            exit_process(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        ::testing::ContainsRegex("log file: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z start: Tolvek "
                                 "0\\.2\\.14 \\(pid [0-9]+\\)\n"));
}

TEST_F(SetupHook, MarksSetupWhileItRunsAndRestoresThePlace) {
    // The loop's own place before the hook runs, checked again afterwards.
    ASSERT_EQ(LAST_ENTERED.load(), static_cast<std::uint8_t>(MainThreadPlace::EventLoop));
    // Discards the places recorded by earlier clock readings, so only this run's readings are
    // checked below.
    setup_clock().take_places();
    ASSERT_TRUE(run_setup(std::nullopt));
    EXPECT_THAT(setup_clock().take_places(),
                Contains(static_cast<std::uint8_t>(MainThreadPlace::Setup)))
        << "the start line was not written inside the place";
    EXPECT_EQ(LAST_ENTERED.load(), static_cast<std::uint8_t>(MainThreadPlace::EventLoop));
}

// ---- Showing the window at start ------------------------------------------------------

struct ShowCase {
    const char* name;
    bool autostart_flag;
    std::optional<std::uint32_t> after_hang_pid;
    bool shown;
};

class ShowAtStart : public SetupHook, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(ShowAtStart, IsDecidedForTheOfflineWatcher) {
    // Shown unless the autostart flag is set without an after-hang id.
    const ShowCase& c = GetParam();
    set_args(c.autostart_flag ? std::vector<std::string>{"tolvek", "--autostart"}
                              : std::vector<std::string>{"tolvek"});
    ASSERT_TRUE(run_setup(c.after_hang_pid));
    auto& calls = fake::state(app).calls;
    // The watcher got the configured address: it probed it and went offline.
    EXPECT_EQ(calls.count("navigate_webview main"), 1u);
    EXPECT_EQ(serialize_url(fake::state(app).windows.at("main")->url),
              "http://tolvek.localhost/offline");
    EXPECT_EQ(calls.count("show_window main"), c.shown ? 1u : 0u);
    EXPECT_EQ(fake::state(app).windows.at("main")->visible, c.shown);
}

// Autostart alone hides the window. Any after-hang id, including 0, shows it even with the
// autostart flag.
INSTANTIATE_TEST_SUITE_P(Cases, ShowAtStart,
                         ::testing::Values(ShowCase{"ordinary_start", false, std::nullopt, true},
                                           ShowCase{"autostart", true, std::nullopt, false},
                                           ShowCase{"autostart_after_hang", true, 7, true},
                                           ShowCase{"after_hang", false, 7, true},
                                           ShowCase{"autostart_after_hang_of_0", true, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupHook, NoConfiguredAddressGivesTheWatcherAnEmptyText) {
    // With no address, run_setup does not wait for a watcher pause, so the show is awaited below
    // on the watcher's own thread.
    fake::state(app).app_url = std::nullopt;
    ASSERT_TRUE(run_setup(std::nullopt));
    auto& calls = fake::state(app).calls;
    ASSERT_TRUE(wait_until([&] { return calls.count("show_window main") == 1; }));
    EXPECT_EQ(calls.count("navigate_webview main"), 0u) << "an empty address is never probed";
}

TEST_F(SetupHook, WithoutMainWindowStillBuildsTheTray) {
    // A bare app is run directly rather than through run_setup, which works on the fixture's app.
    // The fixture's TearDown still runs as usual.
    AppHandle bare = fake::make_app(app_options(false, log_dir()));
    fake::use_closed_update_endpoint(bare);
    int before = setup_clock().sleepers();
    Result<void, ShellError> result = fail(ShellError{"not run"});
    fake::state(bare).loop.run_sync([&] { result = setup_hook(bare, std::nullopt); });
    ASSERT_TRUE(result);
    EXPECT_EQ(fake::state(bare).calls.count("build_tray_icon main"), 1u);
    EXPECT_TRUE(try_get_managed_state<TrayMenuState>(bare));
    ASSERT_TRUE(fake::wait_for_threads_at_rest()) << "a job of setup still runs";
    // Compared only after every job rests: an unchanged count means no watcher paused, so none
    // started.
    EXPECT_EQ(setup_clock().sleepers(), before) << "an offline watcher started";
}

// ---- The autostart refresh -----------------------------------------------------------

struct AutostartCase {
    const char* name;
    bool enabled;
    bool query_fails;
    bool rewrite_fails;
    bool rewritten;
    bool ticked;
    std::string line;  // empty: no line
};

class AutostartRefresh : public SetupHook, public ::testing::WithParamInterface<AutostartCase> {};

TEST_P(AutostartRefresh, RewritesAnEnabledEntryAndTicksTheItem) {
    // Per case: an enabled entry is rewritten through enable_autostart and its item is ticked. A
    // refused rewrite is logged, and the item is still ticked. A failed query rewrites nothing,
    // leaves the item unticked and logs nothing about autostart.
    const AutostartCase& c = GetParam();
    auto& s = fake::state(app);
    s.autostart_enabled = c.enabled;
    if (c.query_fails) s.autostart_query_error = AutostartError{"the registry cannot be read"};
    if (c.rewrite_fails) s.autostart_enable_error = AutostartError{"the registry is read-only"};

    ::testing::internal::CaptureStderr();
    auto result = run_setup(std::nullopt);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result);

    EXPECT_EQ(s.calls.count("is_autostart_enabled"), 1u);
    EXPECT_EQ(s.calls.count("enable_autostart"), c.rewritten ? 1u : 0u);
    EXPECT_THAT(menu(),
                Contains(std::string(c.ticked ? "[x]" : "[ ]") + " autostart:Start with Windows"));
    if (c.line.empty()) {
        EXPECT_THAT(err, Not(HasSubstr("autostart")));
    } else {
        // The surrounding newlines make the expected text a whole log line rather than part of
        // one.
        EXPECT_THAT(err, HasSubstr("\n" + c.line + "\n"));
    }
}

// The fields are enabled, query_fails, rewrite_fails, rewritten, ticked and line. For example,
// query_fails has an enabled entry, but the query error leaves it neither rewritten nor ticked.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutostartRefresh,
    ::testing::Values(
        AutostartCase{"enabled", true, false, false, true, true, ""},
        AutostartCase{"enabled_rewrite_refused", true, false, true, true, true,
                      "autostart could not be refreshed with the flag: the registry is read-only"},
        AutostartCase{"not_enabled", false, false, false, false, false, ""},
        AutostartCase{"query_fails", true, true, false, false, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A tray that cannot be built ---------------------------------------------------------

struct TrayFailureCase {
    const char* name;
    bool menu_fails;
};

class TrayFailure : public SetupHook, public ::testing::WithParamInterface<TrayFailureCase> {};

TEST_P(TrayFailure, EndsTheHookWithTheError) {
    // Either failure must end the hook with that error's text, leave no tray state managed, and
    // still restore the loop's place.
    auto& s = fake::state(app);
    if (GetParam().menu_fails) {
        s.menu_error = ShellError{"menus are unavailable"};
    } else {
        s.tray_error = ShellError{"menus are unavailable"};
    }
    auto result = run_setup(std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(format_shell_error(result.error()), "menus are unavailable");
    EXPECT_FALSE(try_get_managed_state<TrayMenuState>(app));
    EXPECT_EQ(LAST_ENTERED.load(), static_cast<std::uint8_t>(MainThreadPlace::EventLoop));
}

INSTANTIATE_TEST_SUITE_P(Cases, TrayFailure,
                         ::testing::Values(TrayFailureCase{"menu_entry", true},
                                           TrayFailureCase{"tray_icon", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The title-bar theme -----------------------------------------------------------------

struct FrameCase {
    const char* name;
    std::optional<NativeWindowHandle> handle;  // nothing: the handle cannot be had
    std::optional<Theme> theme;                // nothing: the theme cannot be read
    bool subclassed;
    bool dark;
    // Attribute and value pairs, in the order that setup itself sets them.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> first_paint;
};

// The two first paints expected from setup, compared pair by pair in order.
const std::vector<std::pair<std::uint32_t, std::uint32_t>> DARK_FRAME{
    {35, 0x1C1516}, {20, 1}, {36, 0xF4EAEC}, {34, 0x3A2B2E}};
const std::vector<std::pair<std::uint32_t, std::uint32_t>> LIGHT_FRAME{
    {35, 0xFFFFFF}, {20, 0}, {36, 0x33272A}, {34, 0xECE2E4}};

class SetupFrame : public SetupHook, public ::testing::WithParamInterface<FrameCase> {
protected:
    // Clears the fake's recorded subclass and attribute calls after the base setup, and again
    // after every job rests, so the lists hold only this test's calls.
    void SetUp() override {
        SetupHook::SetUp();
        fake::reset_window_theme();
    }
    void TearDown() override {
        SetupHook::TearDown();
        fake::reset_window_theme();
    }
};

TEST_P(SetupFrame, SubclassesThenPaintsAfterTheSystemThemeAndStartsTheThread) {
    const FrameCase& c = GetParam();
    auto& main = *fake::state(app).windows.at("main");
    if (c.handle) {
        main.handle = *c.handle;
    } else {
        main.handle_error = ShellError{"no native window yet"};
    }
    if (c.theme) {
        main.theme = *c.theme;
    } else {
        main.theme_error = ShellError{"no theme"};
    }
    // Stored as the opposite of the expected value, so the check below proves that setup wrote it.
    SYSTEM_THEME_DARK.store(!c.dark);
    // Only what setup itself paints: the theme thread paints later, in its own place.
    auto in_setup = std::make_shared<fake::Recorder>();
    // Records only the calls made while the main thread is in the Setup place. The theme thread's
    // later paint is left out.
    fake::on_frame_attribute([in_setup](const fake::FrameAttributeCall& call) {
        if (LAST_ENTERED.load() == static_cast<std::uint8_t>(MainThreadPlace::Setup)) {
            in_setup->add(std::to_string(call.attribute) + "=" + std::to_string(call.value));
        }
    });

    ASSERT_TRUE(run_setup(std::nullopt));

    std::vector<std::string> expected_paint;
    for (const auto& [attribute, value] : c.first_paint) {
        expected_paint.push_back(std::to_string(attribute) + "=" + std::to_string(value));
    }
    EXPECT_EQ(in_setup->all(), expected_paint);
    EXPECT_EQ(SYSTEM_THEME_DARK.load(), c.dark);
    const auto subclasses = fake::subclass_calls();
    // One subclass call is expected only for a handle of a usable kind. A none kind or a refused
    // handle gives no call.
    ASSERT_EQ(subclasses.size(), c.subclassed ? 1u : 0u);
    if (c.subclassed) {
        EXPECT_EQ(subclasses[0].kind, fake::SubclassCall::Kind::set);
        EXPECT_EQ(subclasses[0].window, c.handle->id);
        EXPECT_EQ(subclasses[0].procedure, &frame_theme_subclass_proc);
        EXPECT_EQ(subclasses[0].subclass_id, 5913u);
        EXPECT_EQ(subclasses[0].reference_data, 0u);
    }
    // The theme thread shows that it started by reading the cookies for the configured address on
    // the main window.
    EXPECT_TRUE(wait_until([&] {
        return fake::state(app).calls.count("get_cookies_for_url http://127.0.0.1:1/ main") == 1;
    })) << "no theme thread";
}

// A handle of none kind or a refused handle gives no subclass and no paint, yet the stored theme
// still follows the dark theme. An unreadable theme is painted and stored as light.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupFrame,
    ::testing::Values(
        FrameCase{"x11_dark", NativeWindowHandle{NativeWindowHandle::Kind::x11, 0x3c00004},
                  Theme::dark, true, true, DARK_FRAME},
        FrameCase{"x11_light", NativeWindowHandle{NativeWindowHandle::Kind::x11, 0x3c00004},
                  Theme::light, true, false, LIGHT_FRAME},
        FrameCase{"theme_unreadable", NativeWindowHandle{NativeWindowHandle::Kind::x11, 7},
                  std::nullopt, true, false, LIGHT_FRAME},
        FrameCase{"no_native_handle",
                  NativeWindowHandle{NativeWindowHandle::Kind::none, 0},
                  Theme::dark,
                  false,
                  true,
                  {}},
        FrameCase{"handle_refused", std::nullopt, Theme::dark, false, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupHook, WithoutMainWindowLeavesTheFrameAlone) {
    fake::reset_window_theme();
    AppHandle bare = fake::make_app(app_options(false, log_dir()));
    fake::use_closed_update_endpoint(bare);
    // Set to true beforehand, so the checks below show that setup left the value alone.
    SYSTEM_THEME_DARK.store(true);
    Result<void, ShellError> result = fail(ShellError{"not run"});
    fake::state(bare).loop.run_sync([&] { result = setup_hook(bare, std::nullopt); });
    ASSERT_TRUE(result);
    EXPECT_TRUE(SYSTEM_THEME_DARK.load());
    EXPECT_TRUE(fake::subclass_calls().empty());
    EXPECT_TRUE(fake::frame_attribute_calls().empty());
}

}  // namespace
}  // namespace tolvek
