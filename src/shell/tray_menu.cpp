#include "shell/tray_menu.h"

#include <string>
#include <utility>

#include "platform/autostart.h"
#include "platform/image.h"
#include "shell/fatal.h"
#include "shell/log_file.h"
#include "shell/main_thread_place.h"
#include "shell/main_window.h"
#include "update/restart_to_update.h"

namespace tolvek {

namespace {

// Switches the entry over and then ticks the item after a fresh query, so
// that the tick shows the switch's real state whatever it showed before.
void toggle_autostart(const AppHandle& app, const MenuItem& autostart_item) {
    auto enabled = is_autostart_enabled(app);
    auto changed = (enabled && *enabled) ? disable_autostart(app) : enable_autostart(app);
    if (!changed) {
        log_line("autostart could not be changed: " + format_autostart_error(changed.error()));
    }
    auto now = is_autostart_enabled(app);
    (void)set_check_item_state(autostart_item, now && *now);
}

}  // namespace

Result<void, ShellError> build_tray(const AppHandle& app, bool autostart_on) {
    auto show = create_menu_item(app, "show", "Show Tolvek", true);
    if (!show) return fail(show.error());
    auto autostart =
        create_check_menu_item(app, "autostart", "Start with Windows", true, autostart_on);
    if (!autostart) return fail(autostart.error());
    auto quit = create_menu_item(app, "quit", "Quit", true);
    if (!quit) return fail(quit.error());
    auto upper_separator = create_menu_separator(app);
    if (!upper_separator) return fail(upper_separator.error());
    auto lower_separator = create_menu_separator(app);
    if (!lower_separator) return fail(lower_separator.error());
    auto menu = create_menu(app, {*show, *upper_separator, *autostart, *lower_separator, *quit});
    if (!menu) return fail(menu.error());

    // The update loop finds the icon by this id to hide and show it.
    TrayBuilder builder = create_tray_builder("main");
    auto icon = get_default_window_icon(app);
    if (!icon) fatal_stop("the bundle always carries a window icon");
    set_tray_icon(builder, copy_rgba_image(*icon));
    set_tray_tooltip(builder, get_package_info(app).name);
    set_tray_menu(builder, *menu);
    // A left click opens the window; the menu comes with the right button.
    set_tray_menu_on_left_click(builder, false);
    set_tray_menu_handler(builder, [autostart_item = *autostart](const AppHandle& handler_app,
                                                                 const MenuEvent& event) {
        on_tray_menu_item(handler_app, event, autostart_item);
    });
    set_tray_click_handler(builder, on_tray_icon_click);
    auto tray = build_tray_icon(std::move(builder), app);
    if (!tray) return fail(tray.error());

    // Kept as managed state, where the update loop adds its item.
    manage_state(app, TrayMenuState{*menu});
    return {};
}

void on_tray_icon_click(const TrayIcon& tray, const TrayIconEvent& event) {
    MainThreadPlaceGuard place(MainThreadPlace::TrayClick);
    // On the release, not the press; each release of a double click counts
    // as a click of its own, the double-click event itself does nothing.
    if (event.kind == TrayIconEvent::Kind::click && event.button == TrayIconEvent::Button::left &&
        event.state == TrayIconEvent::ButtonState::released) {
        open_main_window(tray_app_handle(tray));
    }
}

void on_tray_menu_item(const AppHandle& app, const MenuEvent& event,
                       const MenuItem& autostart_item) {
    MainThreadPlaceGuard place(MainThreadPlace::TrayMenuItem);
    if (event.id == "restart-to-update") {
        restart_to_update(app);
    } else if (event.id == "autostart") {
        toggle_autostart(app, autostart_item);
    } else if (event.id == "show") {
        open_main_window(app);
    } else if (event.id == "quit") {
        exit_app(app, 0);
    }
}

}  // namespace tolvek
