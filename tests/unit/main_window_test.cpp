/*
 * Checks how the main window is shown. open_main_window shows, unminimises and focuses it, and if
 * it was hidden, or its visibility can't be read, it reloads the window's http or https address
 * with the hotkeys and toast query keys removed. A guard in RELOAD_GUARD counts these reloads and
 * stops them at the sixth within ten seconds, telling the user through a notification and a log
 * line only while RELOAD_STOP_TOLD has no record. toggle_main_window resets that guard. Handlers
 * run on the fake app's main loop, and the broken-lock cases run in separate processes.
 */
#include "shell/main_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake/fake_clock.h"
#include "fake/fake_platform.h"
#include "fake/test_support.h"

namespace tolvek {
namespace {

using fake::app_without_window;

using namespace std::chrono_literals;

// The line logged when the guard stops reloads; tests count it in captured standard error.
constexpr const char* STOP_LINE = "navigation: main — цикл зупинено\n";

// Parses a test address, aborting on a malformed one since every caller passes a fixed literal.
Url url(const std::string& text) {
    auto parsed = parse_url(text);
    if (!parsed) std::abort();
    return *parsed;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The guard's maps live for the process; each test starts a fresh run.
        lock_mutex(RELOAD_GUARD)->clear();
        lock_mutex(RELOAD_STOP_TOLD)->clear();
        main_ = fake::state(app_).windows.at("main");
        // An https address with a query, so opening the hidden window reloads unless a test
        // changes it.
        main_->url = url("https://app.tolvek.example/today?x=1");
    }

    // The handlers run on the main thread; so do they here.
    void on_main(const std::function<void()>& work) { fake::state(app_).loop.run_sync(work); }
    void open() {
        on_main([&] { open_main_window(app_); });
    }
    void toggle() {
        on_main([&] { toggle_main_window(app_); });
    }
    void reopen_hidden() {
        // Marking the window hidden is what makes the next open reload and count against the
        // guard.
        main_->visible = false;
        open();
    }

    std::size_t navigations() const { return main_->navigations.size(); }
    std::vector<fake::ShownNotification> notifications() {
        std::lock_guard lock(fake::state(app_).mutex);
        return fake::state(app_).notifications;
    }

    // Reopens the hidden window until the guard stops reloads (the 6th time).
    void run_into_stop() {
        for (int i = 0; i < 6; ++i) reopen_hidden();
    }

    fake::FakeClock clock_;
    AppHandle app_ = fake::make_app();
    std::shared_ptr<fake::WindowState> main_;
};

// ---- The reload's address ---------------------------------------------------------

struct RewriteCase {
    const char* name;
    const char* before;
    const char* after;
};

class ReloadAddressTest : public MainWindowTest,
                          public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(ReloadAddressTest, HiddenWindowIsShownAndReloadedWithoutThePageCommands) {
    main_->url = url(GetParam().before);
    open();
    EXPECT_TRUE(main_->visible);
    ASSERT_EQ(navigations(), 1u);
    EXPECT_EQ(serialize_url(main_->navigations[0]), GetParam().after);
}

TEST_P(ReloadAddressTest, StripPageCommandKeysRewritesTheQueryOnly) {
    Url address = url(GetParam().before);
    strip_page_command_keys(address);
    EXPECT_EQ(serialize_url(address), GetParam().after);
}

// Only the exact keys hotkeys and toast go, with or without a value and after percent-decoding, so
// hot%6Beys is dropped and Hotkeys stays. The rest of the query is written back form-encoded, a
// space as +, and a query left empty loses its ?, while path and fragment are untouched.
INSTANTIATE_TEST_SUITE_P(
    Queries, ReloadAddressTest,
    ::testing::Values(
        RewriteCase{"hotkeys_dropped_fragment_kept",
                    "https://app.tolvek.example/a?hotkeys=1&x=2#frag",
                    "https://app.tolvek.example/a?x=2#frag"},
        RewriteCase{"bare_toast_leaves_no_question_mark", "https://app.tolvek.example/a?toast",
                    "https://app.tolvek.example/a"},
        RewriteCase{"empty_query_leaves_no_question_mark", "https://app.tolvek.example/a?",
                    "https://app.tolvek.example/a"},
        RewriteCase{"both_keys_with_values", "https://app.tolvek.example/?toast=hi&y=2&hotkeys",
                    "https://app.tolvek.example/?y=2"},
        RewriteCase{"other_case_stays", "https://app.tolvek.example/?Hotkeys=1",
                    "https://app.tolvek.example/?Hotkeys=1"},
        RewriteCase{"encoded_key_decodes_and_is_dropped",
                    "https://app.tolvek.example/?hot%6Beys=1&z=3",
                    "https://app.tolvek.example/?z=3"},
        RewriteCase{"space_written_back_as_plus", "https://app.tolvek.example/?q=a%20b&toast=1",
                    "https://app.tolvek.example/?q=a+b"},
        RewriteCase{"no_query_untouched", "https://app.tolvek.example/a/b#top",
                    "https://app.tolvek.example/a/b#top"},
        RewriteCase{"offline_page_qualifies", "http://tolvek.localhost/offline?toast=1",
                    "http://tolvek.localhost/offline"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Showing ----------------------------------------------------------------------

TEST_F(MainWindowTest, VisibleWindowIsShownUnminimisedAndFocusedWithoutReloadOrCount) {
    main_->visible = true;
    main_->minimized = true;
    // Clears the recorded calls so the check below sees only those of the opens.
    fake::state(app_).calls.take();
    for (int i = 0; i < 8; ++i) open();

    EXPECT_EQ(navigations(), 0u);
    EXPECT_FALSE(main_->minimized);
    EXPECT_TRUE(main_->focused);
    const auto calls = fake::state(app_).calls.take();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
              (std::vector<std::string>{"show_window main", "unminimize_window main",
                                        "focus_window main"}));
    // Showing an already visible window, even eight times, is no reload and never reaches the
    // guard's map.
    EXPECT_TRUE(lock_mutex(RELOAD_GUARD)->empty());
}

struct NoReloadCase {
    const char* name;
    const char* address;
    bool url_error;
};

class NoReloadTest : public MainWindowTest, public ::testing::WithParamInterface<NoReloadCase> {};

TEST_P(NoReloadTest, HiddenWindowIsShownButNotReloaded) {
    main_->url = url(GetParam().address);
    if (GetParam().url_error) main_->url_error = ShellError{"no address"};
    ::testing::internal::CaptureStderr();
    open();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(main_->visible);
    EXPECT_EQ(navigations(), 0u);
}

// Only http and https addresses are reloaded; other schemes and an address that can't be read
// leave the window shown as it was, with nothing on standard error.
INSTANTIATE_TEST_SUITE_P(
    Addresses, NoReloadTest,
    ::testing::Values(NoReloadCase{"about_blank", "about:blank", false},
                      NoReloadCase{"file", "file:///tmp/page.html", false},
                      NoReloadCase{"custom_scheme", "tolvek://offline/", false},
                      NoReloadCase{"web_socket", "wss://app.tolvek.example/", false},
                      NoReloadCase{"address_unavailable", "https://app.tolvek.example/", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, FailedVisibilityQuestionCountsAsHidden) {
    main_->visible = true;
    // The error wins over the visible flag: a window whose visibility can't be read is treated as
    // hidden and reloaded.
    main_->visible_error = ShellError{"gone"};
    open();
    EXPECT_EQ(navigations(), 1u);
}

TEST_F(MainWindowTest, WithoutMainWindowNothingHappensButToggleStillResetsTheGuard) {
    AppHandle bare = app_without_window();
    fake::state(bare).loop.run_sync([&] {
        open_main_window(bare);
        show_main_window(bare);
        toggle_main_window(bare);
    });
    // Nothing is called on the platform without a window, yet toggle still writes a fresh entry
    // for main with no reloads and no stop.
    EXPECT_TRUE(fake::state(bare).calls.all().empty());
    auto guard = lock_mutex(RELOAD_GUARD);
    ASSERT_EQ(guard->count("main"), 1u);
    EXPECT_EQ(guard->at("main").reloads, 0u);
    EXPECT_FALSE(guard->at("main").stopped);
}

TEST_F(MainWindowTest, NavigationErrorIsDroppedSilently) {
    main_->navigate_error = ShellError{"refused"};
    ::testing::internal::CaptureStderr();
    open();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(main_->visible);
}

// ---- The reload-loop guard ----------------------------------------------------------

TEST_F(MainWindowTest, SixthReopeningInTenSecondsStopsReloadsAndTellsOnce) {
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) {
        reopen_hidden();
        clock_.advance(1s);
    }
    EXPECT_EQ(navigations(), 5u);
    EXPECT_TRUE(notifications().empty());

    // The sixth, at 5 s, stops reloading: the window is still shown but not navigated, and one
    // notice goes out.
    reopen_hidden();
    EXPECT_TRUE(main_->visible);
    EXPECT_EQ(navigations(), 5u);
    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_EQ(notifications()[0].title, "Tolvek");
    EXPECT_EQ(notifications()[0].body, "Stopped a reload loop. Press the combination again.");

    // A minute later the stop still holds and is not announced again; the stop line appears once
    // in all.
    clock_.advance(60s);
    reopen_hidden();
    EXPECT_TRUE(main_->visible);
    EXPECT_EQ(navigations(), 5u);
    EXPECT_EQ(notifications().size(), 1u);
    EXPECT_EQ(occurrences(::testing::internal::GetCapturedStderr(), STOP_LINE), 1u);
}

struct BoundaryCase {
    const char* name;
    std::chrono::nanoseconds after_first;
    bool sixth_reloads;
};

class CountingWindowTest : public MainWindowTest,
                           public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(CountingWindowTest, WindowIsOverOnlyAfterMoreThanTenSeconds) {
    for (int i = 0; i < 5; ++i) reopen_hidden();
    clock_.advance(GetParam().after_first);
    reopen_hidden();
    EXPECT_EQ(navigations(), GetParam().sixth_reloads ? 6u : 5u);
    EXPECT_EQ(notifications().size(), GetParam().sixth_reloads ? 0u : 1u);
}

// Five reloads at 0 and the sixth at exactly 10 s still fall in one window and stop; only from 10
// s + 1 ns is the window over and the sixth reloads.
INSTANTIATE_TEST_SUITE_P(Boundary, CountingWindowTest,
                         ::testing::Values(BoundaryCase{"exactly_ten_seconds", 10s, false},
                                           BoundaryCase{"one_nanosecond_more", 10s + 1ns, true},
                                           BoundaryCase{"a_minute", 60s, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first reload opens a window; 10 s + 1 ns later the next reload opens a new one, so the ten
// seconds count from that reload, and exactly 10 s after it the sixth still stops.
TEST_F(MainWindowTest, NewCountingWindowStartsFromItsOwnFirstReload) {
    reopen_hidden();
    clock_.advance(10s + 1ns);
    for (int i = 0; i < 5; ++i) reopen_hidden();  // 1 to 5 of a new window
    EXPECT_EQ(navigations(), 6u);
    clock_.advance(10s);
    reopen_hidden();  // the 6th of that window
    EXPECT_EQ(navigations(), 6u);
    EXPECT_EQ(notifications().size(), 1u);
}

TEST_F(MainWindowTest, TimeAloneNeverLiftsAStop) {
    run_into_stop();
    // A whole day later the stop still holds: time alone doesn't lift it, while toggle does, as
    // the next test shows.
    clock_.advance(24h);
    reopen_hidden();
    EXPECT_EQ(navigations(), 5u);
}

TEST_F(MainWindowTest, ToggleAfterAStopReloadsAtOnceAndASecondStopIsNotAnnounced) {
    ::testing::internal::CaptureStderr();
    run_into_stop();
    ASSERT_EQ(navigations(), 5u);

    main_->visible = false;
    // Toggle on the hidden window resets the guard and reloads at once, as the first of a fresh
    // counting window.
    toggle();
    EXPECT_TRUE(main_->visible);
    EXPECT_EQ(navigations(), 6u);

    for (int i = 0; i < 5; ++i) reopen_hidden();  // 2nd to 6th of the fresh window
    // Four more reloads make ten, and the fifth reopening, the sixth of the fresh window, stops
    // again; RELOAD_STOP_TOLD already records the notice, so neither the notice nor the line
    // repeats.
    EXPECT_EQ(navigations(), 10u);
    EXPECT_EQ(notifications().size(), 1u);
    EXPECT_EQ(occurrences(::testing::internal::GetCapturedStderr(), STOP_LINE), 1u);
}

TEST_F(MainWindowTest, ToggleHidesAVisibleWindowAndOpensAHiddenOne) {
    main_->visible = true;
    toggle();
    EXPECT_FALSE(main_->visible);
    EXPECT_EQ(navigations(), 0u);

    toggle();
    EXPECT_TRUE(main_->visible);
    EXPECT_TRUE(main_->focused);
    EXPECT_EQ(navigations(), 1u);

    main_->visible_error = ShellError{"gone"};
    toggle();  // the failed question counts as hidden: opened again
    EXPECT_EQ(navigations(), 2u);
}

TEST_F(MainWindowTest, RefusedNoticeToastStillWritesTheLine) {
    fake::state(app_).notification_error = NotificationError{"no service"};
    ::testing::internal::CaptureStderr();
    run_into_stop();
    // The refused notification doesn't stop the line, and nothing else reaches standard error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), STOP_LINE);
    EXPECT_TRUE(notifications().empty());
}

// ---- Broken locks ----------------------------------------------------------------------

// A holder that fails inside the locked section leaves the broken mark for
// the rest of the process, so these run in fresh processes; a failed check
// ends one with code 1 and says why.
template <class T>
void break_lock(Guarded<T>& guarded) {
    try {
        auto lock = lock_mutex(guarded);
        // Throws an int while the lock is held; the catch swallows it so only the broken mark
        // remains.
        throw 1;
    } catch (int) {
    }
}

void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    // std::_Exit ends the death-test child at once with this code, skipping destructors.
    std::_Exit(1);
}

class BrokenGuardTest : public MainWindowTest {
protected:
    void SetUp() override {
        // Makes each EXPECT_EXIT re-run the test binary for this one test, so the broken mark
        // stays in that child.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        MainWindowTest::SetUp();
    }
};

TEST_F(BrokenGuardTest, BrokenReloadGuardShowsWithoutReloadAndToggleGoesOn) {
    // With RELOAD_GUARD broken, opens still show the window but never reload or notify, and toggle
    // still hides and shows, skipping the reset it can't make.
    EXPECT_EXIT(
        {
            break_lock(RELOAD_GUARD);
            for (int i = 0; i < 7; ++i) reopen_hidden();
            require(main_->visible, "shown");
            require(navigations() == 0, "no reload");
            require(notifications().empty(), "no notice");

            toggle();  // visible: hidden, the reset skipped
            require(!main_->visible, "toggle hides");
            toggle();
            require(main_->visible, "toggle opens");
            require(navigations() == 0, "still no reload");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(BrokenGuardTest, BrokenToldRecordGivesTheNoticeWithoutRecordingIt) {
    // With only RELOAD_STOP_TOLD broken the stop can't be recorded, so each reopening after the
    // stop notifies again. The guard and toggle's reset still work, so the toggle's reload is the
    // sixth navigation.
    EXPECT_EXIT(
        {
            break_lock(RELOAD_STOP_TOLD);
            run_into_stop();
            require(notifications().size() == 1, "first stop told");
            reopen_hidden();
            require(notifications().size() == 2, "an unrecorded notice comes again");
            main_->visible = false;
            toggle();
            require(navigations() == 6, "the guard itself still works");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvek
