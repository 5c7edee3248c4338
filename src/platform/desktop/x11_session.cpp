/*
 * Decides from the environment whether the session is a Wayland one and which Qt platform
 * arguments to pass; each function has a form taking the variables' values, which the other calls
 * with the process environment.
 */
#include "platform/desktop/x11_session.h"

#include "platform/desktop/app_folders.h"

namespace tolvek::desktop {

bool is_wayland_session(std::optional<std::string_view> session_type,
                        std::optional<std::string_view> wayland_display) {
    // A non-empty session type wins even when WAYLAND_DISPLAY is also set, e.g. "x11".
    if (session_type && !session_type->empty()) return *session_type == "wayland";
    return wayland_display && !wayland_display->empty();
}

bool in_wayland_session() {
    return is_wayland_session(environment_variable("XDG_SESSION_TYPE"),
                              environment_variable("WAYLAND_DISPLAY"));
}

std::vector<std::string> platform_arguments(std::optional<std::string_view> qpa_platform) {
    if (qpa_platform && !qpa_platform->empty()) return {};
    return {"-platform", "xcb"};
}

std::vector<std::string> platform_arguments() {
    return platform_arguments(environment_variable("QT_QPA_PLATFORM"));
}

}  // namespace tolvek::desktop
