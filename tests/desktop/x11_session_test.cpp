/*
 * Checks, case by case, how is_wayland_session decides from a session type and a Wayland display
 * name, and which extra arguments platform_arguments gives for a chosen platform. A session type
 * of x11 or wayland settles the answer whatever display is named. With no session type, or an
 * empty one, a non-empty display name means Wayland.
 */
#include "platform/desktop/x11_session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvek::desktop {
namespace {

struct SessionCase {
    const char* name;
    // nullopt and an empty string both leave the answer to wayland_display, as the
    // tty_with_a_wayland_display and no_session_type cases show.
    std::optional<std::string_view> session_type;
    // An empty name counts as no display: empty_display expects false.
    std::optional<std::string_view> wayland_display;
    bool wayland;
};

class WaylandSession : public testing::TestWithParam<SessionCase> {};

TEST_P(WaylandSession, IsToldByTheSessionTypeElseByAWaylandDisplay) {
    const auto& c = GetParam();
    EXPECT_EQ(is_wayland_session(c.session_type, c.wayland_display), c.wayland);
}

// The last lambda turns each case's name into the test's suffix, so a failure reads as
// Cases/WaylandSession.IsToldByTheSessionTypeElseByAWaylandDisplay/empty_display, for example.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaylandSession,
    testing::Values(SessionCase{"x11", "x11", std::nullopt, false},
                    SessionCase{"wayland", "wayland", std::nullopt, true},
                    // XWayland gives DISPLAY too; the session is Wayland all the same.
                    SessionCase{"wayland_with_display", "wayland", "wayland-0", true},
                    // A nested compositor's display in an X11 session.
                    SessionCase{"x11_with_a_wayland_display", "x11", "wayland-1", false},
                    SessionCase{"tty_with_a_wayland_display", "", "wayland-0", true},
                    SessionCase{"no_session_type", std::nullopt, "wayland-0", true},
                    SessionCase{"nothing", std::nullopt, std::nullopt, false},
                    SessionCase{"empty_display", std::nullopt, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Null and empty both mean no platform is chosen and give the two arguments for xcb; any named
// platform, xcb included, gives an empty list.
TEST(PlatformArguments, AskForX11UnlessThePlatformIsChosen) {
    const std::vector<std::string> x11 = {"-platform", "xcb"};
    EXPECT_EQ(platform_arguments(std::nullopt), x11);
    EXPECT_EQ(platform_arguments(""), x11);
    EXPECT_TRUE(platform_arguments("wayland").empty());
    EXPECT_TRUE(platform_arguments("xcb").empty());
    EXPECT_TRUE(platform_arguments("offscreen").empty());
}

}  // namespace
}  // namespace tolvek::desktop
