#include "config/window_config.h"

namespace tolvek {

WindowConfig make_main_window_config(std::string_view title) {
    WindowConfig window;
    window.label = "main";
    window.create = true;
    window.url = AppRelativePath{"index.html"};
    window.title = std::string(title);
    window.user_agent = std::string(MAIN_WINDOW_USER_AGENT);
    window.width = 1440;
    window.height = 900;
    window.min_width = 1154;
    window.min_height = 360;
    window.center = true;
    // The shell core shows the window once it knows what to show.
    window.visible = false;
    // Drops belong to the page, not to the framework.
    window.drag_drop_enabled = false;
    window.background_color = Color{255, 255, 255, 255};
    return window;
}

}  // namespace tolvek
