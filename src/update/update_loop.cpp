#include "update/update_loop.h"

#include <string>
#include <utility>

#include "platform/notification.h"
#include "platform/semver.h"
#include "platform/system.h"
#include "platform/tray.h"
#include "platform/updater.h"
#include "shell/failure_counter.h"
#include "shell/fatal.h"
#include "shell/log_file.h"
#include "shell/tray_menu.h"
#include "update/pending_update.h"
#include "update/update_memory.h"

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

// The self-update's other notices; a refused one is only logged.
void show_notice(const AppHandle& app, const std::string& title, const std::string& body) {
    Notification notice = create_notification(clone_app_handle(app));
    set_notification_title(notice, title);
    set_notification_body(notice, body);
    auto shown = show_notification(std::move(notice));
    if (!shown) {
        log_line("update: the notice \"" + title + "\" could not be shown (" +
                 format_notification_error(shown.error()) + ")");
    }
}

std::string installer_log_path(const AppHandle& app) {
    auto folder = resolve_app_log_dir(app);
    return folder ? join_path(*folder, "installer.log") : std::string("the installer's log");
}

// The installer leaves an account of a failed install for the version it
// starts again: told once, and that release is not offered for a while.
void tell_failed_install(const AppHandle& app) {
    auto failed = take_failed_install(app);
    // An account of the version that runs now is old news: its install went through since.
    if (!failed || failed->version == format_semantic_version(get_package_info(app).version)) {
        return;
    }
    hold_back_release(app, failed->version);
    const std::string log_path = installer_log_path(app);
    log_line("update: Tolvek " + failed->version + " was not installed (" + failed->reason +
             "); the installer's log is " + log_path);
    show_notice(app, "The update failed",
                "Tolvek " + failed->version +
                    " was not installed, so this version keeps running. The installer's log "
                    "tells why: " +
                    log_path);
}

// The check held the release back already; this is the one notice.
void tell_installer_too_large(const AppHandle& app, const UpdaterError& error) {
    const std::string release =
        error.release_version.empty() ? "The new release" : "Tolvek " + error.release_version;
    show_notice(app, "The update failed",
                release + " was not downloaded: " + format_updater_error(error) + ".");
}

// A copy that the installer does not replace hears of each release once.
void tell_left_to_package_manager(const AppHandle& app, const FoundRelease& found) {
    if (!first_announcement(app, found.version)) return;
    log_line("update: Tolvek " + found.version +
             " is available and left to the package manager that installed this copy: " +
             found.not_installable.value_or(""));
    show_notice(app, "Update available",
                "Tolvek " + found.version +
                    " is available. The package manager that installed this copy installs it.");
}

// Whatever an update that was cut short left behind goes now.
void clear_leftovers() {
    for (const auto& leftover : clear_update_leftovers()) {
        if (!leftover.error) {
            log_line("update: removed " + leftover.path + ", which an interrupted update left");
        } else {
            log_line("update: " + leftover.path +
                     ", which an interrupted update left, could not be removed (" +
                     *leftover.error + ")");
        }
    }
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
    tell_failed_install(app);
    clear_leftovers();
    for (;;) {
        auto result = block_on(check_and_download(app));
        if (!result) {
            log_line("update: " + format_updater_error(result.error()));
            if (result.error().kind == UpdaterError::Kind::installer_too_large) {
                tell_installer_too_large(app, result.error());
            }
        } else if (result->has_value() && (*result)->not_installable) {
            tell_left_to_package_manager(app, **result);
        } else if (result->has_value()) {
            add_restart_item(app);
            tell_update_ready(app, (*result)->version);
        }
        if (!sleep_for(PAUSE_SECONDS, 0)) return;
    }
}

}  // namespace tolvek
