/*
 * Drives on_window_event through a fake app and checks what a close or other window event does.
 * Closing main hides it, shows the tray hint once and records that in a marker file under the data
 * folder. Closing any other window only hides it. Without a tray host, closing main exits. Focus
 * and theme events leave windows and files alone, and only main's events wake the title-bar theme.
 * Each event is delivered on the fake loop's thread. The fixture gives each test a fresh temporary
 * folder. It also resets LAST_ENTERED, because the handler and the theme tests share that global
 * and other global state.
 */
#include "shell/window_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fake/fake_clock.h"
#include "fake/fake_platform.h"
#include "shell/main_thread_place.h"
#include "shell/title_bar_theme.h"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The exact bytes the handler writes into the marker; tests compare the file against them byte for
// byte.
constexpr const char* MARKER_TEXT =
    "Tolvek has explained the tray once. Delete this file to be told again.\n";
constexpr const char* HINT_BODY =
    "Tolvek keeps running in the tray. To leave, choose Quit on its icon.";

// Converts a place to the byte stored in LAST_ENTERED, so the tests compare the same
// representation the handler writes.
std::uint8_t code(MainThreadPlace place) { return static_cast<std::uint8_t>(place); }

// Reads in binary, so a missing file gives an empty string rather than an error.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

WindowEvent close_event() {
    WindowEvent event;
    event.kind = WindowEvent::Kind::close_requested;
    // A fresh shared Impl gives the handler an object to mark prevented; deliver reads the mark
    // through the same pointer.
    event.close_request.impl = std::make_shared<CloseRequest::Impl>();
    return event;
}

class WindowEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so pattern then holds the path of the folder it
        // created.
        char pattern[] = "/tmp/tolvek-window-events-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        // Not there yet: the marker's write creates it.
        data_dir_ = root_ / "roaming" / "com.tolvek.desktop";
        // LAST_ENTERED is global, so each test starts from the event-loop place whatever an
        // earlier test left in it.
        LAST_ENTERED.store(code(MainThreadPlace::EventLoop));
    }
    void TearDown() override { fs::remove_all(root_); }

    // Passing nullopt gives an app without a data folder; main is made visible so a close has
    // something to hide.
    AppHandle make_app(std::optional<std::string> data_dir) {
        fake::AppOptions options;
        options.data_dir = std::move(data_dir);
        AppHandle app = fake::make_app(options);
        fake::state(app).windows.at("main")->visible = true;
        return app;
    }

    // Delivers the event on the main thread; true when the close was prevented.
    bool deliver(const AppHandle& app, const std::string& label, const WindowEvent& event) {
        // run_sync runs the handler on the loop's thread and returns after it has finished, so the
        // checks that follow see its effects.
        fake::state(app).loop.run_sync(
            [&] { on_window_event(fake::window_of(app, label), event); });
        // Events built without an Impl, such as focus or theme events, always count as not
        // prevented.
        return event.close_request.impl && event.close_request.impl->prevented;
    }
    bool close(const AppHandle& app, const std::string& label = "main") {
        return deliver(app, label, close_event());
    }

    std::vector<fake::ShownNotification> notifications(const AppHandle& app) {
        // Returns a copy taken under the fake's mutex, so later checks use a snapshot rather than
        // a reference into shared state.
        std::lock_guard lock(fake::state(app).mutex);
        return fake::state(app).notifications;
    }
    fs::path marker() const { return data_dir_ / "tray-hint-shown"; }

    fake::FakeClock clock_;
    fs::path root_;
    fs::path data_dir_;
};

TEST_F(WindowEventsTest, FirstCloseOfMainHidesItShowsTheHintOnceAndWritesTheMarker) {
    AppHandle app = make_app(data_dir_.string());
    auto main = fake::state(app).windows.at("main");

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(close(app));
    EXPECT_FALSE(main->visible);
    ASSERT_EQ(notifications(app).size(), 1u);
    EXPECT_EQ(notifications(app)[0].title, "Tolvek");
    EXPECT_EQ(notifications(app)[0].body, HINT_BODY);
    EXPECT_EQ(read_all(marker()), MARKER_TEXT);
    // 71 is the byte length of MARKER_TEXT, counting its final newline.
    EXPECT_EQ(fs::file_size(marker()), 71u);

    // The first close hid main, so it is shown again to give the second close something to hide.
    main->visible = true;
    EXPECT_TRUE(close(app));
    EXPECT_FALSE(main->visible);
    EXPECT_EQ(notifications(app).size(), 1u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Both closes reached hide_window, so the marker only suppresses the hint and not the hide.
    EXPECT_EQ(fake::state(app).calls.count("hide_window main"), 2u);
}

struct PresentMarkerCase {
    const char* name;
    bool as_folder;
    const char* content;
};

class PresentMarkerTest : public WindowEventsTest,
                          public ::testing::WithParamInterface<PresentMarkerCase> {};

// Any entry at the marker path counts as the hint already shown: a folder, an empty file or other
// text. The handler leaves that entry untouched.
TEST_P(PresentMarkerTest, AnythingAtThePathCountsAndIsLeftAlone) {
    // The marker lies inside the data folder, so the folder is made before writing it.
    fs::create_directories(data_dir_);
    if (GetParam().as_folder) {
        fs::create_directory(marker());
    } else {
        std::ofstream(marker(), std::ios::binary) << GetParam().content;
    }
    AppHandle app = make_app(data_dir_.string());

    EXPECT_TRUE(close(app));
    EXPECT_FALSE(fake::state(app).windows.at("main")->visible);
    EXPECT_TRUE(notifications(app).empty());
    if (GetParam().as_folder) {
        EXPECT_TRUE(fs::is_directory(marker()));
    } else {
        EXPECT_EQ(read_all(marker()), GetParam().content);
    }
}

INSTANTIATE_TEST_SUITE_P(Markers, PresentMarkerTest,
                         ::testing::Values(PresentMarkerCase{"folder", true, ""},
                                           PresentMarkerCase{"empty_file", false, ""},
                                           PresentMarkerCase{"other_text", false, "x"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowEventsTest, WithoutADataFolderNoHintIsShownAndNothingWritten) {
    AppHandle app = make_app(std::nullopt);
    // With no data folder there is no marker path, and the marker counts as present, which
    // suppresses the hint.
    EXPECT_FALSE(tray_hint_marker_path(app).has_value());
    EXPECT_TRUE(tray_hint_marker_exists(app));

    EXPECT_TRUE(close(app));
    EXPECT_FALSE(fake::state(app).windows.at("main")->visible);
    EXPECT_TRUE(notifications(app).empty());
    // The handler must not create anything, not even the data folder.
    EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(WindowEventsTest, AMarkerThatCannotBeWrittenBringsTheHintOnEveryClose) {
    // A file where a folder should be: neither the folder nor the marker can
    // be made, whoever runs the test.
    std::ofstream(root_ / "blocker") << "in the way";
    // The data folder would sit under a regular file, so creating it fails and the marker is never
    // written.
    AppHandle app = make_app((root_ / "blocker" / "com.tolvek.desktop").string());

    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(close(app));
    // A failed marker write is silent, yet the missing marker means the hint shows again on each
    // of the three closes.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(notifications(app).size(), 3u);
    EXPECT_FALSE(tray_hint_marker_exists(app));
}

TEST_F(WindowEventsTest, ARefusedHintIsLoggedAndTheMarkerWrittenAllTheSame) {
    AppHandle app = make_app(data_dir_.string());
    // Setting this error makes the fake refuse to show a notification, and the error text appears
    // in the log line below.
    fake::state(app).notification_error = NotificationError{"no notification server"};

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(close(app));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "the tray hint could not be shown: no notification server\n");
    // The marker is written even though the hint failed, so after the error is cleared the next
    // close shows no hint.
    EXPECT_EQ(read_all(marker()), MARKER_TEXT);

    fake::state(app).notification_error.reset();
    EXPECT_TRUE(close(app));
    EXPECT_TRUE(notifications(app).empty());
}

TEST_F(WindowEventsTest, WithoutATrayClosingMainEndsAsQuitDoesAndAfterOneAppearsItHidesAgain) {
    AppHandle app = make_app(data_dir_.string());
    auto other = fake::add_window(app, "settings");
    other->visible = true;
    fake::state(app).tray_host = false;

    // Another window still only hides: the main one is there to come back to.
    EXPECT_TRUE(close(app, "settings"));
    EXPECT_FALSE(other->visible);
    EXPECT_FALSE(fake::state(app).exit_code.has_value());

    EXPECT_TRUE(close(app));
    EXPECT_FALSE(fake::state(app).windows.at("main")->visible);
    // Closing main without a tray ends the app with code 0 through exit_app, called once, and
    // writes no marker.
    EXPECT_EQ(fake::state(app).exit_code, 0);
    EXPECT_EQ(fake::state(app).calls.count("exit_app 0"), 1u);
    EXPECT_TRUE(notifications(app).empty()) << "no tray to explain";
    EXPECT_FALSE(fs::exists(marker()));

    // The stale exit code is cleared so the next check shows whether this close exits too.
    fake::state(app).exit_code.reset();
    fake::state(app).tray_host = true;
    fake::state(app).windows.at("main")->visible = true;
    EXPECT_TRUE(close(app));
    EXPECT_FALSE(fake::state(app).exit_code.has_value());
    EXPECT_EQ(notifications(app).size(), 1u);
    EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(WindowEventsTest, ClosingAnotherWindowHidesItWithoutAHint) {
    AppHandle app = make_app(data_dir_.string());
    auto other = fake::add_window(app, "settings");
    other->visible = true;

    EXPECT_TRUE(close(app, "settings"));
    EXPECT_FALSE(other->visible);
    EXPECT_TRUE(fake::state(app).windows.at("main")->visible);
    EXPECT_TRUE(notifications(app).empty());
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(WindowEventsTest, AFailedHideStillPreventsTheClose) {
    AppHandle app = make_app(data_dir_.string());
    // The fake's hide returns this error; the close is still prevented, nothing is logged, and the
    // hint and marker still happen.
    fake::state(app).windows.at("main")->hide_error = ShellError{"gone"};

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(close(app));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(notifications(app).size(), 1u);
    EXPECT_TRUE(fs::exists(marker()));
}

struct QuietEventCase {
    const char* name;
    const char* label;
    WindowEvent::Kind kind;
    bool focused;
    Theme theme;
};

class QuietEventTest : public WindowEventsTest,
                       public ::testing::WithParamInterface<QuietEventCase> {};

// For non-close events the handler calls nothing on the fake, creates no data folder and restores
// LAST_ENTERED to the place it found. It does not restore the time stored beside it; it stamps the
// current time instead.
TEST_P(QuietEventTest, TouchesNeitherWindowNorMarkerAndRestoresThePlace) {
    AppHandle app = make_app(data_dir_.string());
    fake::add_window(app, "settings")->visible = true;
    // Drops the calls recorded while the test set up, so the later empty check sees only calls
    // made by the handler.
    fake::state(app).calls.take();
    // Moving the fake clock makes the current time nonzero, which tells it apart from the 0 stored
    // just below.
    clock_.advance(7s);
    const std::uint64_t entered_at = ms_since_start();
    LAST_ENTERED.store(code(MainThreadPlace::TrayClick));
    LAST_ENTERED_AT_MS.store(0);

    WindowEvent event;
    event.kind = GetParam().kind;
    event.focused = GetParam().focused;
    event.theme = GetParam().theme;
    EXPECT_FALSE(deliver(app, GetParam().label, event));

    EXPECT_TRUE(fake::state(app).calls.all().empty());
    EXPECT_TRUE(fake::state(app).windows.at(GetParam().label)->visible);
    EXPECT_TRUE(notifications(app).empty());
    EXPECT_FALSE(fs::exists(data_dir_));
    EXPECT_EQ(LAST_ENTERED.load(), code(MainThreadPlace::TrayClick));
    // The 0 was overwritten with the time the handler left at, which equals entered_at because
    // nothing moves the fake clock in between.
    EXPECT_EQ(LAST_ENTERED_AT_MS.load(), entered_at);
}

INSTANTIATE_TEST_SUITE_P(
    Events, QuietEventTest,
    ::testing::Values(QuietEventCase{"main_focus_gained", "main", WindowEvent::Kind::focus_changed,
                                     true, Theme::light},
                      QuietEventCase{"main_focus_lost", "main", WindowEvent::Kind::focus_changed,
                                     false, Theme::light},
                      QuietEventCase{"main_theme_dark", "main", WindowEvent::Kind::theme_changed,
                                     false, Theme::dark},
                      QuietEventCase{"main_other", "main", WindowEvent::Kind::other, false,
                                     Theme::light},
                      QuietEventCase{"other_focus_gained", "settings",
                                     WindowEvent::Kind::focus_changed, true, Theme::light},
                      QuietEventCase{"other_theme_dark", "settings",
                                     WindowEvent::Kind::theme_changed, false, Theme::dark}),
    [](const auto& info) { return std::string(info.param.name); });

struct ThemeSignalCase {
    const char* name;
    const char* label;
    WindowEvent::Kind kind;
    bool focused;
    Theme theme;
    bool wakes;
    // Only theme events on main change SYSTEM_THEME_DARK, to match the event's theme:
    // main_theme_light turns it false. Every other case leaves the starting true.
    bool system_dark;  // SYSTEM_THEME_DARK afterwards; it starts true
};

class ThemeSignalTest : public WindowEventsTest,
                        public ::testing::WithParamInterface<ThemeSignalCase> {};

// THEME_WAKE is set only by main's focus gained or theme changed events. Lost focus, other windows
// and close requests leave it false.
TEST_P(ThemeSignalTest, OnlyTheMainWindowWakesTheTitleBarTheme) {
    const ThemeSignalCase& c = GetParam();
    AppHandle app = make_app(data_dir_.string());
    fake::add_window(app, "settings");
    // Both globals start at known values, because other tests in the same process write them too.
    SYSTEM_THEME_DARK.store(true);
    *lock_mutex(THEME_WAKE) = false;

    WindowEvent event;
    event.kind = c.kind;
    event.focused = c.focused;
    event.theme = c.theme;
    deliver(app, c.label, event);

    // The globals are reset afterwards, so a later test does not start with a pending wake or a
    // dark theme.
    EXPECT_EQ(*lock_mutex(THEME_WAKE), c.wakes);
    EXPECT_EQ(SYSTEM_THEME_DARK.load(), c.system_dark);
    *lock_mutex(THEME_WAKE) = false;
    SYSTEM_THEME_DARK.store(false);
}

INSTANTIATE_TEST_SUITE_P(
    Events, ThemeSignalTest,
    ::testing::Values(ThemeSignalCase{"main_focus_gained", "main", WindowEvent::Kind::focus_changed,
                                      true, Theme::light, true, true},
                      ThemeSignalCase{"main_focus_lost", "main", WindowEvent::Kind::focus_changed,
                                      false, Theme::light, false, true},
                      ThemeSignalCase{"main_theme_light", "main", WindowEvent::Kind::theme_changed,
                                      false, Theme::light, true, false},
                      ThemeSignalCase{"main_theme_dark", "main", WindowEvent::Kind::theme_changed,
                                      false, Theme::dark, true, true},
                      ThemeSignalCase{"other_focus_gained", "settings",
                                      WindowEvent::Kind::focus_changed, true, Theme::light, false,
                                      true},
                      ThemeSignalCase{"other_theme_light", "settings",
                                      WindowEvent::Kind::theme_changed, false, Theme::light, false,
                                      true},
                      ThemeSignalCase{"main_close", "main", WindowEvent::Kind::close_requested,
                                      true, Theme::light, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// While it runs, the handler sets LAST_ENTERED to the window-event place and puts back the
// tray-click place afterwards. Holding the fake's lock stalls the hide, which keeps the handler
// inside so the test can read the place.
TEST_F(WindowEventsTest, TheHandlerRunsInThePlaceWindowEvent) {
    AppHandle app = make_app(data_dir_.string());
    LAST_ENTERED.store(code(MainThreadPlace::TrayClick));
    WindowEvent event = close_event();
    WebviewWindow main = fake::window_of(app, "main");

    std::uint8_t seen = 0;
    {
        // The hide waits for the application's lock, holding the handler there.
        std::unique_lock lock(fake::state(app).mutex);
        // post queues the handler on the loop thread and returns at once, unlike run_sync, so this
        // thread can keep holding the lock.
        ASSERT_TRUE(fake::state(app).loop.post([&] { on_window_event(main, event); }));
        // The deadline makes a handler that never sets the place fail after 10 s instead of
        // hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (LAST_ENTERED.load() != code(MainThreadPlace::WindowEvent) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        // Read while the lock is still held, so the handler cannot have finished and restored the
        // place yet.
        seen = LAST_ENTERED.load();
    }
    // Once the lock is released the hide can proceed; drain lets the queued handler finish before
    // the place is checked again.
    fake::state(app).loop.drain();
    EXPECT_EQ(seen, code(MainThreadPlace::WindowEvent));
    EXPECT_EQ(LAST_ENTERED.load(), code(MainThreadPlace::TrayClick));
    EXPECT_TRUE(event.close_request.impl->prevented);
}

}  // namespace
}  // namespace tolvek
