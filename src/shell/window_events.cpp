#include "shell/window_events.h"

#include <string_view>
#include <utility>

#include "platform/notification.h"
#include "platform/system.h"
#include "platform/tray.h"
#include "shell/log_file.h"
#include "shell/main_thread_place.h"
#include "shell/title_bar_theme.h"

namespace tolvek {

namespace {

constexpr std::string_view MAIN_LABEL = "main";

void on_main_close_requested(const AppHandle& app) {
    if (tray_hint_marker_exists(app)) return;
    // Shown directly, not reported: the server has no use for it.
    Notification hint = create_notification(app);
    set_notification_title(hint, "Tolvek");
    set_notification_body(hint,
                          "Tolvek keeps running in the tray. To leave, choose Quit on its icon.");
    auto shown = show_notification(std::move(hint));
    if (!shown) {
        log_line("the tray hint could not be shown: " + format_notification_error(shown.error()));
    }
    // Written either way: a refused toast is not worth a hint on every close.
    write_tray_hint_marker(app);
}

}  // namespace

std::optional<std::string> tray_hint_marker_path(const AppHandle& app) {
    auto folder = resolve_app_data_dir(app);
    if (!folder) return std::nullopt;
    return join_path(*folder, "tray-hint-shown");
}

bool tray_hint_marker_exists(const AppHandle& app) {
    auto path = tray_hint_marker_path(app);
    if (!path) return true;
    return get_file_metadata(*path).ok();
}

void write_tray_hint_marker(const AppHandle& app) {
    auto path = tray_hint_marker_path(app);
    if (!path) return;
    if (auto folder = get_parent_path(*path)) {
        // Not in a folder of another user's, nor one that others may write to.
        if (!create_dir_all(*folder) || !make_folder_private(*folder)) return;
    }
    (void)write_file(*path,
                     "Tolvek has explained the tray once. Delete this file to be told again.\n");
}

void on_window_event(const WebviewWindow& window, const WindowEvent& event) {
    MainThreadPlaceGuard place(MainThreadPlace::WindowEvent);
    const bool is_main = window_label(window) == MAIN_LABEL;

    switch (event.kind) {
        case WindowEvent::Kind::focus_changed:
            if (is_main) on_main_focus_changed(event.focused);
            return;
        case WindowEvent::Kind::theme_changed:
            if (is_main) on_system_theme_changed(event.theme == Theme::dark);
            return;
        case WindowEvent::Kind::close_requested: {
            // Closing only hides the window; the tray brings it back.
            prevent_window_close(event.close_request);
            (void)hide_window(window);
            if (!is_main) return;
            const AppHandle app = window_app_handle(window);
            // Without a tray nothing would bring the window back: the close
            // ends the program as Quit does, and there is no tray to explain.
            if (!tray_host_available(app)) {
                exit_app(app, 0);
                return;
            }
            on_main_close_requested(app);
            return;
        }
        case WindowEvent::Kind::other:
            return;
    }
}

}  // namespace tolvek
