#include "shell/setup.h"

#include <string>
#include <utility>

#include "features/hotkey_sync.h"
#include "features/reminder_poll.h"
#include "platform/autostart.h"
#include "platform/semver.h"
#include "platform/system.h"
#include "platform/url.h"
#include "platform/webview.h"
#include "shell/fatal.h"
#include "shell/hang_watchdog.h"
#include "shell/log_file.h"
#include "shell/main_thread_place.h"
#include "shell/offline_page.h"
#include "shell/startup.h"
#include "shell/title_bar_theme.h"
#include "shell/tray_menu.h"
#include "update/restart_to_update.h"
#include "update/update_loop.h"

namespace tolvek {

namespace {

std::string start_line(const AppHandle& app, std::optional<std::uint32_t> after_hang_pid) {
    const PackageInfo& package = get_package_info(app);
    std::string line = "start: " + package.name + " " + format_semantic_version(package.version) +
                       " (pid " + std::to_string(get_current_process_id()) + ")";
    if (after_hang_pid) line += ", after a hang of pid " + std::to_string(*after_hang_pid);
    return line;
}

// Writes an enabled entry again, so that it carries the program's current
// path and "--autostart". The query's answer is the tray item's first tick;
// a failed query counts as not enabled, and the rewrite does not change it.
bool refresh_autostart(const AppHandle& app) {
    auto enabled = is_autostart_enabled(app);
    if (!enabled || !*enabled) return false;
    auto rewritten = enable_autostart(app);
    if (!rewritten) {
        log_line("autostart could not be refreshed with the flag: " +
                 format_autostart_error(rewritten.error()));
    }
    return true;
}

}  // namespace

Result<void, ShellError> setup_hook(AppHandle& app, std::optional<std::uint32_t> after_hang_pid) {
    // The log file first, so that the start line reaches it.
    init_log_file(app);
    MainThreadPlaceGuard place(MainThreadPlace::Setup);

    log_line(start_line(app, after_hang_pid));

    start_hang_watchdog(clone_app_handle(app));

    const bool autostart_on = refresh_autostart(app);

    start_hotkey_sync(app);
    start_reminder_poll(app);

    auto configured_url = get_configured_app_url(app);
    const std::string app_url = configured_url ? serialize_url(*configured_url) : std::string();

    if (auto main = get_webview_window(app, "main")) {
        // The frame follows the system theme until the theme thread has read
        // the page's choice. The X11 handle plays the part of the Win32 one.
        auto handle = get_window_handle(*main);
        if (handle && handle->kind != NativeWindowHandle::Kind::none) {
            (void)winapi::SetWindowSubclass(*handle, frame_theme_subclass_proc,
                                            FRAME_THEME_SUBCLASS_ID, 0);
        }
        auto theme = get_window_theme(*main);
        SYSTEM_THEME_DARK.store(theme && *theme == Theme::dark, std::memory_order_relaxed);
        apply_title_bar_theme(app, SYSTEM_THEME_DARK.load(std::memory_order_relaxed));
        start_title_bar_theme_sync(app);

        // Taken, and so deleted, on every start with a main window, before
        // the flag is read.
        const bool marker_taken = take_show_after_update_marker(app);
        const bool autostart_flag = has_autostart_flag();
        const bool show_at_start = after_hang_pid.has_value() || marker_taken || !autostart_flag;

        OfflineWatch watch{clone_webview_window(*main), app_url, show_at_start};
        spawn_or_die("offline_watch", [watch = std::move(watch)]() mutable {
            offline_watch_thread(std::move(watch));
        });
    }

    auto tray = build_tray(app, autostart_on);
    if (!tray) return fail(tray.error());

    start_update_check(app);
    return {};
}

}  // namespace tolvek
