#include "shell/second_launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fake/fake_clock.h"
#include "fake/fake_platform.h"
#include "shell/main_thread_place.h"
#include "shell/main_window.h"

namespace tolvek {
namespace {

using namespace std::chrono_literals;

std::uint8_t code(MainThreadPlace place) { return static_cast<std::uint8_t>(place); }

class SecondLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        lock_mutex(RELOAD_GUARD)->clear();
        main_ = fake::state(app_).windows.at("main");
        LAST_ENTERED.store(code(MainThreadPlace::EventLoop));
    }

    void launch(std::vector<std::string> arguments) {
        fake::state(app_).loop.run_sync(
            [&] { on_second_launch(app_, std::move(arguments), "/home/someone"); });
    }

    fake::FakeClock clock_;
    AppHandle app_ = fake::make_app();
    std::shared_ptr<fake::WindowState> main_;
};

struct OpenCase {
    const char* name;
    std::vector<std::string> arguments;
};

class SecondLaunchOpensTest : public SecondLaunchTest,
                              public ::testing::WithParamInterface<OpenCase> {};

TEST_P(SecondLaunchOpensTest, HiddenWindowIsShownAndReloaded) {
    ::testing::internal::CaptureStderr();
    launch(GetParam().arguments);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    EXPECT_TRUE(main_->visible);
    EXPECT_TRUE(main_->focused);
    EXPECT_EQ(main_->navigations.size(), 1u);
    EXPECT_TRUE(clock_.sleeps().empty());
    EXPECT_EQ(LAST_ENTERED.load(), code(MainThreadPlace::EventLoop));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, SecondLaunchOpensTest,
    ::testing::Values(OpenCase{"no_arguments", {}},
                      OpenCase{"program_path_only", {"/opt/tolvek/tolvek"}},
                      OpenCase{"other_arguments",
                               {"/opt/tolvek/tolvek", "--autostart", "https://x.example/"}},
                      OpenCase{"other_case", {"/opt/tolvek/tolvek", "--DEBUG-HOLD-MAIN"}},
                      OpenCase{"with_a_value", {"/opt/tolvek/tolvek", "--debug-hold-main=1"}},
                      OpenCase{"with_a_space", {"/opt/tolvek/tolvek", "--debug-hold-main "}},
                      OpenCase{"single_dash", {"/opt/tolvek/tolvek", "-debug-hold-main"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SecondLaunchTest, VisibleWindowIsOnlyBroughtToTheFront) {
    main_->visible = true;
    main_->minimized = true;
    launch({"/opt/tolvek/tolvek"});
    EXPECT_FALSE(main_->minimized);
    EXPECT_TRUE(main_->focused);
    EXPECT_TRUE(main_->navigations.empty());
}

struct HoldCase {
    const char* name;
    std::vector<std::string> arguments;
};

class DebugHoldTest : public SecondLaunchTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(DebugHoldTest, HoldsTheMainThreadTwentySecondsAndLeavesTheWindowAlone) {
    std::vector<std::uint8_t> places_during_sleep;
    std::vector<std::uint64_t> stamps_during_sleep;
    bool on_main_thread = false;
    clock_.on_sleep([&](std::chrono::nanoseconds) {
        places_during_sleep.push_back(LAST_ENTERED.load());
        stamps_during_sleep.push_back(LAST_ENTERED_AT_MS.load());
        on_main_thread = fake::state(app_).loop.on_loop_thread();
    });
    clock_.advance(3s);
    const std::uint64_t before = ms_since_start();
    fake::state(app_).calls.take();

    // An outer place shows that the handler puts back what was there.
    LAST_ENTERED.store(code(MainThreadPlace::TrayClick));
    ::testing::internal::CaptureStderr();
    launch(GetParam().arguments);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "debug: holding the main thread for 20s (--debug-hold-main)\n");

    EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::nanoseconds>{20s});
    EXPECT_EQ(places_during_sleep, std::vector<std::uint8_t>{code(MainThreadPlace::DebugHold)});
    EXPECT_EQ(stamps_during_sleep, std::vector<std::uint64_t>{before});
    EXPECT_TRUE(on_main_thread);
    EXPECT_EQ(LAST_ENTERED.load(), code(MainThreadPlace::TrayClick));

    EXPECT_FALSE(main_->visible);
    EXPECT_TRUE(main_->navigations.empty());
    EXPECT_TRUE(fake::state(app_).calls.all().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, DebugHoldTest,
    ::testing::Values(HoldCase{"flag_after_path", {"/opt/tolvek/tolvek", "--debug-hold-main"}},
                      HoldCase{"flag_among_others",
                               {"/opt/tolvek/tolvek", "--autostart", "--debug-hold-main", "x"}},
                      HoldCase{"flag_twice",
                               {"/opt/tolvek/tolvek", "--debug-hold-main", "--debug-hold-main"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvek
