/*
 * Checks before Qt starts whether an X display can be opened, so that a missing display gets a
 * named error instead of Qt's fatal exit. The connection is only opened and then closed at once.
 */
#include "platform/desktop/display_check.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

#include "platform/desktop/x11_session.h"

namespace tolvek::desktop {

Result<void, ShellError> check_display() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::string chosen = platform ? platform : "";
    // Without a choice of the user's the program takes X11 itself.
    if (!chosen.empty() && chosen.rfind("xcb", 0) != 0) return {};
    const char* display = std::getenv("DISPLAY");
    // Opened and closed again at once.
    Display* connection = XOpenDisplay(nullptr);
    if (connection == nullptr) {
        // A DISPLAY that is set but cannot be opened is named in the error. An unset one gets a
        // message that depends on in_wayland_session.
        if (display && display[0] != '\0') {
            return fail(ShellError{"cannot open the X display \"" + std::string(display) + "\""});
        }
        return fail(ShellError{in_wayland_session()
                                   ? "no X display: DISPLAY is not set; in a Wayland session "
                                     "Tolvek needs XWayland"
                                   : "no display: DISPLAY is not set"});
    }
    XCloseDisplay(connection);
    return {};
}

}  // namespace tolvek::desktop
