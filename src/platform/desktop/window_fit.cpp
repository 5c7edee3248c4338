/*
 * Shrinks a window's first size and minimum to the work area less the frame and, when centred,
 * puts the frame's middle on the area's middle.
 */
#include "platform/desktop/window_fit.h"

#include <algorithm>

namespace tolvek::desktop {

FirstFrame fit_first_frame(FitSize wanted, std::optional<FitSize> minimum, bool centred,
                           const FitRect& work_area, const FrameMargins& frame) {
    // Keeping room at one pixel or more keeps the clamps below valid, even when the frame is wider
    // or taller than the area.
    const FitSize room{std::max(1, work_area.width - frame.left - frame.right),
                       std::max(1, work_area.height - frame.top - frame.bottom)};
    FirstFrame fitted;
    fitted.size = {std::clamp(wanted.width, 1, room.width),
                   std::clamp(wanted.height, 1, room.height)};
    if (minimum) {
        fitted.minimum = FitSize{std::clamp(minimum->width, 0, room.width),
                                 std::clamp(minimum->height, 0, room.height)};
    }
    if (centred) {
        const int outer_width = fitted.size.width + frame.left + frame.right;
        const int outer_height = fitted.size.height + frame.top + frame.bottom;
        // A 1366x768 area at 0,0 with frame 4,30,4,4 and a 1400x900 wish gives size 1358x734 and
        // corner 4,30.
        fitted.at = FitPoint{work_area.x + (work_area.width - outer_width) / 2 + frame.left,
                             work_area.y + (work_area.height - outer_height) / 2 + frame.top};
    }
    return fitted;
}

}  // namespace tolvek::desktop
