/*
 * Checks the main thread's place marker. LAST_ENTERED holds the code of the handler the main
 * thread is in, and LAST_ENTERED_AT_MS holds when it entered, measured by ms_since_start from a
 * start fixed at the first reading. MainThreadPlaceGuard sets both on entry and on exit puts back
 * only the earlier place; place_name turns a code into text. Because the marker and the start are
 * process-wide, the start test must run first and the guard tests reset the marker before each
 * test.
 */
#include "shell/main_thread_place.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "fake/fake_clock.h"

namespace tolvek {
namespace {

using namespace std::chrono_literals;

// The marker stores the enum's uint8_t code, so comparisons go through this cast.
std::uint8_t code(MainThreadPlace place) { return static_cast<std::uint8_t>(place); }

// Declared first, so it sees the marker before any other test of this
// program has touched it; the clock's start is set by its first reading here.
TEST(MainThreadPlaceStartTest, MarkerStartsInTheEventLoopAndTheClockNearZero) {
    EXPECT_EQ(LAST_ENTERED.load(), code(MainThreadPlace::EventLoop));
    EXPECT_EQ(LAST_ENTERED_AT_MS.load(), 0u);
    // Once another test has read the clock the start is fixed elsewhere, so the zero-based
    // readings below can't be checked.
    if (PROCESS_START.get() != nullptr) GTEST_SKIP() << "the clock was started by another test";

    fake::FakeClock clock;
    EXPECT_EQ(ms_since_start(), 0u);
    // 1'234'999'999 ns reads as 1'234 ms, so milliseconds are truncated; adding 3'600 s then gives
    // 3'600'000 + 1'234.
    clock.advance(1'234'999'999ns);
    EXPECT_EQ(ms_since_start(), 1'234u);
    clock.advance(3'600s);
    EXPECT_EQ(ms_since_start(), 3'601'234u);
}

struct NameCase {
    const char* name;
    std::uint8_t code;
    const char* display_name;
};

class PlaceNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(PlaceNameTest, GivesTheDisplayName) {
    EXPECT_EQ(place_name(GetParam().code), GetParam().display_name);
}

// Codes 0 to 10 each have their own name; 11 and 255, which no place uses, fall back to the event
// loop's text.
INSTANTIATE_TEST_SUITE_P(
    Codes, PlaceNameTest,
    ::testing::Values(NameCase{"event_loop", 0, "the event loop (none of our handlers)"},
                      NameCase{"setup", 1, "setup"}, NameCase{"window_event", 2, "a window event"},
                      NameCase{"page_load", 3, "a page load"},
                      NameCase{"navigation", 4, "a navigation"},
                      NameCase{"tray_click", 5, "a tray click"},
                      NameCase{"tray_menu_item", 6, "a tray menu item"},
                      NameCase{"hotkey", 7, "the hotkey"},
                      NameCase{"second_launch", 8, "a second launch"},
                      NameCase{"run_on_main_thread", 9, "a run_on_main_thread task"},
                      NameCase{"debug_hold", 10, "the debug hold (--debug-hold-main)"},
                      NameCase{"unknown_11", 11, "the event loop (none of our handlers)"},
                      NameCase{"unknown_255", 255, "the event loop (none of our handlers)"}),
    [](const auto& info) { return std::string(info.param.name); });

class MainThreadPlaceGuardTest : public ::testing::Test {
protected:
    // The marker is process-wide, so each test starts from the event loop whatever the last one
    // left.
    void SetUp() override { LAST_ENTERED.store(code(MainThreadPlace::EventLoop)); }
    fake::FakeClock clock_;
};

TEST_F(MainThreadPlaceGuardTest, NestedGuardsRestoreTheOuterPlaceAndKeepTheLastEntryStamp) {
    const std::uint64_t outer_entry = ms_since_start();
    {
        MainThreadPlaceGuard outer(MainThreadPlace::SecondLaunch);
        EXPECT_EQ(LAST_ENTERED.load(), code(MainThreadPlace::SecondLaunch));
        EXPECT_EQ(LAST_ENTERED_AT_MS.load(), outer_entry);

        clock_.advance(5s);
        {
            MainThreadPlaceGuard inner(MainThreadPlace::DebugHold);
            EXPECT_EQ(LAST_ENTERED.load(), code(MainThreadPlace::DebugHold));
            EXPECT_EQ(LAST_ENTERED_AT_MS.load(), outer_entry + 5'000);
            clock_.advance(20s);
        }
        EXPECT_EQ(LAST_ENTERED.load(), code(MainThreadPlace::SecondLaunch));
        // Leaving inner restores SecondLaunch but not its time: the stamp stays at the inner
        // entry, outer_entry + 5'000, although 20 s passed inside.
        EXPECT_EQ(LAST_ENTERED_AT_MS.load(), outer_entry + 5'000);
    }
    EXPECT_EQ(LAST_ENTERED.load(), code(MainThreadPlace::EventLoop));
    EXPECT_EQ(LAST_ENTERED_AT_MS.load(), outer_entry + 5'000);
}

TEST_F(MainThreadPlaceGuardTest, RestoresWhatWasThereNotTheEventLoop) {
    LAST_ENTERED.store(code(MainThreadPlace::TrayClick));
    { MainThreadPlaceGuard guard(MainThreadPlace::Hotkey); }
    EXPECT_EQ(LAST_ENTERED.load(), code(MainThreadPlace::TrayClick));
}

TEST_F(MainThreadPlaceGuardTest, RestoresWhenTheHandlerUnwinds) {
    {
        MainThreadPlaceGuard outer(MainThreadPlace::Setup);
        EXPECT_THROW(
            {
                MainThreadPlaceGuard inner(MainThreadPlace::PageLoad);
                throw std::runtime_error("handler failed");
            },
            std::runtime_error);
        // The inner guard's destructor ran while the exception unwound, restoring Setup before
        // EXPECT_THROW returned.
        EXPECT_EQ(LAST_ENTERED.load(), code(MainThreadPlace::Setup));
    }
    EXPECT_EQ(LAST_ENTERED.load(), code(MainThreadPlace::EventLoop));
}

}  // namespace
}  // namespace tolvek
