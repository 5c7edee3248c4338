#pragma once

// A window's first size and place on the screen it opens on. The configured
// size holds where it fits; on a smaller work area (a laptop screen, a large
// scale factor) the window and its minimum shrink to what the area holds
// around the window manager's frame, so that the frame, its title bar and its
// buttons are wholly on the screen. All in the toolkit's logical pixels.

#include <optional>

namespace tolvek::desktop {

struct FitSize {
    int width = 0;
    int height = 0;
    bool operator==(const FitSize&) const = default;
};

struct FitPoint {
    int x = 0;
    int y = 0;
    bool operator==(const FitPoint&) const = default;
};

struct FitRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// What the window manager's frame adds on each side.
struct FrameMargins {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct FirstFrame {
    FitSize size;                    // the window without its frame
    std::optional<FitSize> minimum;  // when one was asked for
    std::optional<FitPoint> at;      // the window's own corner, inside its frame, when centred
};

// The size and the minimum, each no larger than the work area less the frame
// (and never below one pixel); when centred, the window's place that puts its
// frame in the middle of the area.
FirstFrame fit_first_frame(FitSize wanted, std::optional<FitSize> minimum, bool centred,
                           const FitRect& work_area, const FrameMargins& frame);

}  // namespace tolvek::desktop
