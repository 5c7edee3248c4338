#include "update/update_loop.h"

#include <string>
#include <utility>

#include "platform/notification.h"
#include "platform/system.h"
#include "platform/tray.h"
#include "platform/updater.h"
#include "shell/failure_counter.h"
#include "shell/fatal.h"
#include "shell/log_file.h"
#include "shell/tray_menu.h"
#include "update/pending_update.h"

namespace tolvek {

namespace {

constexpr std::uint64_t PAUSE_SECONDS = 21'600;

// The item goes in once: its presence is the only trace of an announcement.
void add_restart_item(const AppHandle& app) {
    auto tray_menu = try_get_managed_state<TrayMenuState>(app);
    if (!tray_menu) return;
    if (find_menu_item(tray_menu->menu, "restart-to-update")) return;
    auto item = create_menu_item(app, "restart-to-update", "Restart to update", true);
    auto separator = create_menu_separator(app);
    if (!item || !separator) return;
    // A failed insertion has no one to tell; the other one is still made.
    (void)insert_menu_item(tray_menu->menu, *item, 0);
    (void)insert_menu_item(tray_menu->menu, *separator, 1);
}

void tell_update_ready(const AppHandle& app, const std::string& version) {
    Notification notice = create_notification(clone_app_handle(app));
    set_notification_title(notice, "Update ready");
    set_notification_body(notice, "Tolvek " + version +
                                      " is downloaded. Choose Restart to update on the tray "
                                      "icon to install it.");
    auto shown = show_notification(std::move(notice));
    if (!shown) {
        log_line("update: the ready notice could not be shown (" +
                 format_notification_error(shown.error()) + ")");
    }
}

}  // namespace

void start_update_check(const AppHandle& app) {
    spawn_or_die("update_check",
                 [app = clone_app_handle(app)]() mutable { update_check_thread(std::move(app)); });
}

void update_check_thread(AppHandle app) {
    AppHandle report_app = clone_app_handle(app);
    update_check_job(std::move(report_app), "the update check", std::move(app));
}

void update_check_job(AppHandle report_app, std::string_view job_name, AppHandle app) {
    run_guarded_job(std::move(report_app), job_name, std::move(app),
                    [](const AppHandle& job_app) { update_check_loop(job_app); });
}

void update_check_loop(const AppHandle& app) {
    for (;;) {
        auto result = block_on(check_and_download(app));
        if (!result) {
            log_line("update: " + format_updater_error(result.error()));
        } else if (result->has_value()) {
            add_restart_item(app);
            tell_update_ready(app, **result);
        }
        if (!sleep_for(PAUSE_SECONDS, 0)) return;
    }
}

}  // namespace tolvek
