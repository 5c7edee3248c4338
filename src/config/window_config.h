#pragma once

// The program's one window, "main", in the shell framework's window record.

#include <string_view>

#include "platform/window_definition.h"

namespace tolvek {

// A desktop browser's user agent followed by the program's two product tokens.
inline constexpr std::string_view MAIN_WINDOW_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/151.0.0.0 Safari/537.36 Edg/151.0.0.0 TolvekDesktop/1 TolvekShell/2";

// The main window: hidden, centred, 1440 x 900 and no smaller than 1154 x 360,
// white until the page paints, with the program's user agent. The texts are
// the window's own copies.
WindowConfig make_main_window_config(std::string_view title);

}  // namespace tolvek
