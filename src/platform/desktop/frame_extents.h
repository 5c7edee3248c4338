#pragma once

// The frame that the window manager will put around a window, asked before
// the window is first shown, so that the window can be made to fit the screen
// with it.

#include <optional>

#include "platform/desktop/window_fit.h"

class QWidget;

namespace tolvek::desktop {

// The frame's margins in logical pixels (device pixels over the ratio given),
// from a window manager that says it answers _NET_REQUEST_FRAME_EXTENTS and
// does so within a moment; nothing without X11, without such a window
// manager, or without its answer in time. Makes the window's X window. Main
// thread.
std::optional<FrameMargins> expected_frame_margins(QWidget& window, double device_pixel_ratio);

}  // namespace tolvek::desktop
