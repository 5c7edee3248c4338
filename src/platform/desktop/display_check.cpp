#include "platform/desktop/display_check.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

namespace tolvek::desktop {

Result<void, ShellError> check_display() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::string chosen = platform ? platform : "";
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (chosen.empty()) {
        if (wayland && wayland[0] != '\0') return {};
    } else if (chosen.rfind("xcb", 0) != 0) {
        return {};
    }
    const char* display = std::getenv("DISPLAY");
    // Opened and closed again at once.
    Display* connection = XOpenDisplay(nullptr);
    if (connection == nullptr) {
        return fail(ShellError{
            display && display[0] != '\0'
                ? "cannot open the X display \"" + std::string(display) + "\""
                : std::string("no display: DISPLAY is not set and there is no Wayland display")});
    }
    XCloseDisplay(connection);
    return {};
}

}  // namespace tolvek::desktop
