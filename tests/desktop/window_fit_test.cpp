#include "platform/desktop/window_fit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvek::desktop {
namespace {

// The main window's configured size and minimum.
constexpr FitSize WANTED{1440, 900};
constexpr FitSize MINIMUM{1154, 360};
// A window manager's frame: thin borders and a title bar.
constexpr FrameMargins FRAME{4, 28, 4, 4};

struct FitCase {
    const char* name;
    FitRect area;
    FrameMargins frame;
    FitSize size;
    FitSize minimum;
    FitPoint at;  // the window's own corner
};

class FirstFrameFit : public testing::TestWithParam<FitCase> {};

TEST_P(FirstFrameFit, KeepsTheFrameAndTheMinimumOnTheWorkArea) {
    const auto& c = GetParam();
    const FirstFrame fitted = fit_first_frame(WANTED, MINIMUM, true, c.area, c.frame);
    EXPECT_EQ(fitted.size, c.size);
    ASSERT_TRUE(fitted.minimum);
    EXPECT_EQ(*fitted.minimum, c.minimum);
    ASSERT_TRUE(fitted.at);
    EXPECT_EQ(*fitted.at, c.at);
    // The frame lies on the area, and so would a window at its minimum.
    EXPECT_GE(fitted.at->x - c.frame.left, c.area.x);
    EXPECT_GE(fitted.at->y - c.frame.top, c.area.y);
    EXPECT_LE(fitted.at->x + fitted.size.width + c.frame.right, c.area.x + c.area.width);
    EXPECT_LE(fitted.at->y + fitted.size.height + c.frame.bottom, c.area.y + c.area.height);
    EXPECT_LE(fitted.minimum->width + c.frame.left + c.frame.right, c.area.width);
    EXPECT_LE(fitted.minimum->height + c.frame.top + c.frame.bottom, c.area.height);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, FirstFrameFit,
    testing::Values(
        // Room to spare: the configured size, centred with its frame.
        FitCase{"full_hd", {0, 0, 1920, 1080}, FRAME, WANTED, MINIMUM, {240, 102}},
        // A panel along the top: the work area starts below it.
        FitCase{"full_hd_under_a_panel", {0, 32, 1920, 1048}, FRAME, WANTED, MINIMUM, {240, 118}},
        // The common laptop screen: too short for 900, and its panel takes more.
        FitCase{"laptop", {0, 0, 1366, 740}, FRAME, {1358, 708}, {1154, 360}, {4, 28}},
        FitCase{"small", {0, 0, 1024, 768}, FRAME, {1016, 736}, {1016, 360}, {4, 28}},
        // 1920 x 1080 at scale 2: 960 x 540 logical pixels.
        FitCase{"full_hd_at_scale_two",
                {0, 0, 960, 540},
                {2, 14, 2, 2},
                {956, 524},
                {956, 360},
                {2, 14}},
        // No window manager: no frame.
        FitCase{"bare_display", {0, 0, 1024, 768}, {}, {1024, 768}, {1024, 360}, {0, 0}},
        // A second screen right of the first: the place is on it.
        FitCase{
            "second_screen", {1920, 0, 1280, 1024}, FRAME, {1272, 900}, {1154, 360}, {1924, 74}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirstFrameFit, LeavesThePlaceToTheWindowManagerWhenNotCentred) {
    const FirstFrame fitted =
        fit_first_frame(WANTED, std::nullopt, false, {0, 0, 1024, 768}, FRAME);
    EXPECT_EQ(fitted.size, (FitSize{1016, 736}));
    EXPECT_FALSE(fitted.minimum);
    EXPECT_FALSE(fitted.at);
}

TEST(FirstFrameFit, NeverGoesBelowOnePixelOnAnAreaSmallerThanTheFrame) {
    const FirstFrame fitted = fit_first_frame(WANTED, MINIMUM, true, {0, 0, 6, 20}, FRAME);
    EXPECT_EQ(fitted.size, (FitSize{1, 1}));
    EXPECT_EQ(*fitted.minimum, (FitSize{1, 1}));
}

}  // namespace
}  // namespace tolvek::desktop
