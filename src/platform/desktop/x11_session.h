#pragma once

// The program draws, grabs keys and hints its frame through X11, so it runs
// on Qt's X11 platform, in a Wayland session through XWayland. What that
// means there is decided here, before Qt starts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::desktop {

// Whether the desktop session is a Wayland one, XWayland or not:
// XDG_SESSION_TYPE says so where it is set, else a Wayland display does.
bool is_wayland_session(std::optional<std::string_view> session_type,
                        std::optional<std::string_view> wayland_display);
bool in_wayland_session();  // from the process environment

// The arguments that make Qt take its X11 platform without first trying (and
// warning about) its Wayland one: none where QT_QPA_PLATFORM names a
// platform, which is the user's to choose.
std::vector<std::string> platform_arguments(std::optional<std::string_view> qpa_platform);
std::vector<std::string> platform_arguments();  // from the process environment

}  // namespace tolvek::desktop
