/*
 * Tests build_tray and the handlers it installs: the tray icon and its managed menu, clicks on the
 * icon, and the show, autostart and quit items. The Tray fixture makes an app with file logging
 * on, so each log line reads the clock, and builds the tray on the app's event loop through
 * run_sync. Calls the platform receives go into the fake state's call list. build_or_fail empties
 * that list, so each test sees only the calls its own action caused. The last test uses PlaceClock
 * to check which main-thread place each handler marks while it reads the time.
 */
#include "shell/tray_menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/app_context.h"
#include "fake/fake_clock.h"
#include "fake/fake_platform.h"
#include "fake/test_support.h"
#include "shell/log_file.h"
#include "shell/main_thread_place.h"
#include "shell/main_window.h"

namespace tolvek {
namespace {

using fake::PlaceClock;

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Notes the place at every reading of the time: the log stamps each line with
// it and the reload guard reads it.
PlaceClock& place_clock() {
    // Never deleted, so the returned reference stays valid until the process ends.
    static auto* clock = new PlaceClock();
    return *clock;
}

// Removed once the whole program has run.
const std::string& log_dir() { return fake::program_temp_dir("tolvek-tray-test"); }

// The byte form of a place, as PlaceClock records it and LAST_ENTERED holds it.
constexpr auto code_of(MainThreadPlace place) { return static_cast<std::uint8_t>(place); }

class Tray : public ::testing::Test {
protected:
    // Creates the clock before any test builds an app that logs through it.
    static void SetUpTestSuite() { place_clock(); }

    void SetUp() override {
        // File logging on, so that each log line reads the clock.
        fake::AppOptions options;
        options.log_dir = log_dir();
        app = fake::make_app(options);
        init_log_file(app);
    }

    Result<void, ShellError> build(bool autostart_on) {
        // Starts as a "not run" failure, so if run_sync never ran the lambda the test sees an
        // error rather than a success.
        Result<void, ShellError> result = fail(ShellError{"not run"});
        fake::state(app).loop.run_sync([&] { result = build_tray(app, autostart_on); });
        return result;
    }

    void build_or_fail(bool autostart_on) {
        auto built = build(autostart_on);
        ASSERT_TRUE(built) << format_shell_error(built.error());
        // Drops the calls made while building, so tests compare only the calls their own action
        // caused.
        fake::state(app).calls.take();
    }

    TrayIcon::Impl& tray() { return *fake::state(app).trays.at("main").impl; }
    std::vector<std::string> menu() {
        return fake::describe_menu(get_managed_state<TrayMenuState>(app).menu);
    }
    fake::WindowState& main_window() { return *fake::state(app).windows.at("main"); }

    AppHandle app;
};

// ---- Construction -------------------------------------------------------------------

TEST_F(Tray, FreshMenuHasFiveEntries) {
    // SetUp runs again each round, so each autostart value gets a fresh app and log.
    for (bool autostart_on : {false, true}) {
        SetUp();
        build_or_fail(autostart_on);
        EXPECT_THAT(menu(), ElementsAre("show:Show Tolvek", "---",
                                        std::string(autostart_on ? "[x]" : "[ ]") +
                                            " autostart:Start with Windows",
                                        "---", "quit:Quit"))
            << "autostart_on " << autostart_on;
        // Every item starts enabled, whatever the autostart tick.
        for (const auto& item : get_managed_state<TrayMenuState>(app).menu.impl->items) {
            EXPECT_TRUE(item.impl->enabled) << item.impl->id;
        }
    }
}

TEST_F(Tray, IconCarriesTheWindowIconTooltipAndMenu) {
    build_or_fail(false);
    auto& icon = tray();
    EXPECT_EQ(icon.id, "main");
    EXPECT_EQ(icon.tooltip, "Tolvek");
    // Left clicks open the window (see TrayClick), so the menu opens only on the other button.
    EXPECT_FALSE(icon.menu_on_left_click);
    ASSERT_TRUE(icon.icon);
    EXPECT_EQ(icon.icon->width, 16u);
    EXPECT_EQ(icon.icon->height, 16u);
    // An owned copy: the tray keeps it while the configuration's bytes stay put.
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(icon.icon->pixels));
    auto expected = DEFAULT_WINDOW_ICON.rgba();
    auto got = icon.icon->rgba();
    // 16 by 16 pixels at 4 bytes each gives 1024 bytes.
    ASSERT_EQ(got.size(), 1024u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin(), expected.end()));
    // Equal bytes at a different address show the tray holds its own copy.
    EXPECT_NE(got.data(), expected.data());
    // The managed menu is the tray's menu, so an item added later shows in it.
    ASSERT_TRUE(icon.menu);
    // Same impl pointer: the tray and the managed state share one menu.
    EXPECT_EQ(icon.menu->impl, get_managed_state<TrayMenuState>(app).menu.impl);
    EXPECT_TRUE(icon.menu_handler);
    EXPECT_TRUE(icon.click_handler);
}

struct BuildFailureCase {
    const char* name;
    bool menu_fails;
};

class TrayBuildFailure : public Tray, public ::testing::WithParamInterface<BuildFailureCase> {};

TEST_P(TrayBuildFailure, ReturnsTheError) {
    auto& s = fake::state(app);
    (GetParam().menu_fails ? s.menu_error : s.tray_error) = ShellError{"no notification area"};
    auto built = build(false);
    ASSERT_FALSE(built);
    EXPECT_EQ(format_shell_error(built.error()), "no notification area");
    // No menu state is managed after a failure, whichever step failed.
    EXPECT_FALSE(try_get_managed_state<TrayMenuState>(app));
}

INSTANTIATE_TEST_SUITE_P(Cases, TrayBuildFailure,
                         ::testing::Values(BuildFailureCase{"menu", true},
                                           BuildFailureCase{"icon", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TrayDeathTest, MissingWindowIconIsAFatalStop) {
    // The threadsafe style re-runs the test binary for the child, which avoids forking a process
    // that has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            AppHandle app = fake::make_app();
            fake::state(app).window_icon = std::nullopt;
            (void)build_tray(app, false);
        },
        ::testing::ExitedWithCode(101), HasSubstr("the bundle always carries a window icon\n"));
}

// ---- Clicks on the icon --------------------------------------------------------------

using Kind = TrayIconEvent::Kind;
using Button = TrayIconEvent::Button;
using State = TrayIconEvent::ButtonState;

struct ClickCase {
    const char* name;
    TrayIconEvent event;
    bool opens;
};

class TrayClick : public Tray, public ::testing::WithParamInterface<ClickCase> {};

// Only a left-button release opens the window; every other event must cause no platform call at
// all.
TEST_P(TrayClick, OpensTheWindowOnlyOnTheLeftRelease) {
    build_or_fail(false);
    fake::click_tray(app, "main", GetParam().event);
    auto calls = fake::state(app).calls.all();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "show_window main"), GetParam().opens ? 1 : 0);
    EXPECT_EQ(main_window().visible, GetParam().opens);
    if (!GetParam().opens) {
        // A streamed message is evaluated only when the expectation fails, so front() is read only
        // when calls is not empty.
        EXPECT_TRUE(calls.empty()) << calls.front();
    }
}

// A double click or a pointer event with left and released still does not open the window, so the
// kind is checked as well as the button and state.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrayClick,
    ::testing::Values(
        ClickCase{"left_released", {Kind::click, Button::left, State::released}, true},
        ClickCase{"left_pressed", {Kind::click, Button::left, State::pressed}, false},
        ClickCase{"right_released", {Kind::click, Button::right, State::released}, false},
        ClickCase{"middle_released", {Kind::click, Button::middle, State::released}, false},
        ClickCase{"double_click_left", {Kind::double_click, Button::left, State::released}, false},
        ClickCase{"pointer_entered", {Kind::enter, Button::left, State::released}, false},
        ClickCase{"pointer_moved", {Kind::move, Button::left, State::released}, false},
        ClickCase{"pointer_left", {Kind::leave, Button::left, State::released}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The menu's items -------------------------------------------------------------------

struct AutostartCase {
    const char* name;
    // State of the autostart switch before the choice.
    bool enabled;
    bool ticked;  // before the choice
    bool query_fails;
    bool enable_fails;
    bool disable_fails;
    // Platform calls expected, in order.
    std::vector<std::string> calls;
    std::string line;  // empty: no line
    bool ticked_after;
};

class TrayAutostart : public Tray, public ::testing::WithParamInterface<AutostartCase> {};

TEST_P(TrayAutostart, SwitchesAndTicksFromAFreshQuery) {
    const AutostartCase& c = GetParam();
    // The tick is built from c.ticked, and the switch state and errors are set only afterwards, so
    // construction is not affected by them.
    build_or_fail(c.ticked);
    auto& s = fake::state(app);
    s.autostart_enabled = c.enabled;
    if (c.query_fails) s.autostart_query_error = AutostartError{"the registry cannot be read"};
    if (c.enable_fails) s.autostart_enable_error = AutostartError{"access is denied"};
    if (c.disable_fails) s.autostart_disable_error = AutostartError{"access is denied"};

    ::testing::internal::CaptureStderr();
    fake::choose_menu_item(app, "main", "autostart");
    std::string err = ::testing::internal::GetCapturedStderr();

    // The switch is queried, changed and queried again; the new tick comes from the second query.
    EXPECT_EQ(s.calls.all(), c.calls);
    EXPECT_THAT(menu(), Contains(std::string(c.ticked_after ? "[x]" : "[ ]") +
                                 " autostart:Start with Windows"));
    EXPECT_EQ(err, c.line.empty() ? "" : c.line + "\n");
}

// The re-query follows the change even when the change failed.
const std::vector<std::string> DISABLE = {"is_autostart_enabled", "disable_autostart",
                                          "is_autostart_enabled"};
const std::vector<std::string> ENABLE = {"is_autostart_enabled", "enable_autostart",
                                         "is_autostart_enabled"};

// On a failed query the code enables; the tick then comes from the second query, which also fails,
// so it is cleared with no log line. Switch on, tick off and a failing disable: the query says on,
// the disable fails and is logged, and the re-query says on, so the tick ends set.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrayAutostart,
    ::testing::Values(
        AutostartCase{"ticked_turns_off", true, true, false, false, false, DISABLE, "", false},
        AutostartCase{"unticked_turns_on", false, false, false, false, false, ENABLE, "", true},
        // The tick follows the switch, not what it showed before.
        AutostartCase{"stale_tick_turns_on", false, true, false, false, false, ENABLE, "", true},
        AutostartCase{"query_fails_enable_is_tried", false, true, true, false, false, ENABLE, "",
                      false},
        AutostartCase{"query_and_enable_fail", false, true, true, true, false, ENABLE,
                      "autostart could not be changed: access is denied", false},
        AutostartCase{"disable_fails_still_enabled", true, false, false, false, true, DISABLE,
                      "autostart could not be changed: access is denied", true},
        AutostartCase{"enable_fails_still_disabled", false, true, false, true, false, ENABLE,
                      "autostart could not be changed: access is denied", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tray, AutostartTickThatCannotBeSetIsDropped) {
    build_or_fail(false);
    auto item = find_menu_item(get_managed_state<TrayMenuState>(app).menu, "autostart");
    ASSERT_TRUE(item);
    // Setting the tick fails after the switch has changed.
    item->impl->set_check_error = ShellError{"the menu is gone"};
    ::testing::internal::CaptureStderr();
    fake::choose_menu_item(app, "main", "autostart");
    // A failed tick update writes no log line, and the switch change stands.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fake::state(app).autostart_enabled);
}

TEST_F(Tray, AutostartTogglesBackAndForth) {
    build_or_fail(false);
    // Starting from off, each choice flips the switch and the tick follows it.
    for (bool expected : {true, false, true}) {
        fake::choose_menu_item(app, "main", "autostart");
        EXPECT_EQ(fake::state(app).autostart_enabled, expected);
        EXPECT_THAT(menu(), Contains(std::string(expected ? "[x]" : "[ ]") +
                                     " autostart:Start with Windows"));
    }
}

struct ItemCase {
    const char* name;
    std::string id;
    std::vector<std::string> calls;
    // Expected exit code; empty means the app must not exit.
    std::optional<int> exit_code;
};

class TrayItem : public Tray, public ::testing::WithParamInterface<ItemCase> {};

TEST_P(TrayItem, CarriesOutTheChosenEntry) {
    build_or_fail(false);
    main_window().visible = true;  // opening only shows, unminimises and focuses
    // Ids must match exactly: "Quit" and the empty id do nothing, and restart-to-update does
    // nothing while no update is ready.
    fake::choose_menu_item(app, "main", GetParam().id);
    EXPECT_EQ(fake::state(app).calls.all(), GetParam().calls);
    EXPECT_EQ(fake::state(app).exit_code, GetParam().exit_code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrayItem,
    ::testing::Values(ItemCase{"show",
                               "show",
                               {"show_window main", "unminimize_window main", "focus_window main"},
                               std::nullopt},
                      ItemCase{"quit", "quit", {"exit_app 0"}, 0},
                      // Nothing until an update is ready to install.
                      ItemCase{"restart_to_update", "restart-to-update", {}, std::nullopt},
                      ItemCase{"unknown", "settings", {}, std::nullopt},
                      ItemCase{"other_case", "Quit", {}, std::nullopt},
                      ItemCase{"empty", "", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Main-thread places ---------------------------------------------------------------------

TEST_F(Tray, HandlersMarkTheirPlaces) {
    // HandlersMarkTheirPlaces: a hotkey toggle hides the visible window, giving the click a fresh
    // reload guard to read the clock in.
    build_or_fail(false);
    // A fresh reload guard (a hotkey toggle hides the visible window), so the
    // click's reload reads the clock.
    main_window().visible = true;
    fake::state(app).loop.run_sync([&] { toggle_main_window(app); });
    ASSERT_FALSE(main_window().visible);

    // Discards places recorded while building and toggling, so only the click's places are
    // compared.
    place_clock().take_places();
    fake::click_tray(app, "main", {Kind::click, Button::left, State::released});
    EXPECT_THAT(place_clock().take_places(), Contains(code_of(MainThreadPlace::TrayClick)));
    // Once the handler returns, the last entered place is the event loop again.
    EXPECT_EQ(LAST_ENTERED.load(), code_of(MainThreadPlace::EventLoop));

    // A failing enable forces a log line, and logging reads the clock inside the menu handler, so
    // its place is recorded.
    fake::state(app).autostart_enable_error = AutostartError{"access is denied"};
    ::testing::internal::CaptureStderr();
    fake::choose_menu_item(app, "main", "autostart");
    ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(place_clock().take_places(), Contains(code_of(MainThreadPlace::TrayMenuItem)));
    EXPECT_EQ(LAST_ENTERED.load(), code_of(MainThreadPlace::EventLoop));
}

}  // namespace
}  // namespace tolvek
