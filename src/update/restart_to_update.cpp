/*
 * Runs the tray's "Restart to update" and undoes it when the installer does not start.
 * restart_to_update takes the waiting release out of the slot, writes the show-after-update
 * marker, hides the "main" tray icon and moves the release, with a cloned app handle, into a
 * spawned install thread. install_update_thread returns at once when the installer started.
 * Otherwise it removes the marker, shows the icon again, notifies the user and puts the release
 * back, in that order.
 */
#include "update/restart_to_update.h"

#include <string_view>
#include <utility>

#include "platform/notification.h"
#include "platform/system.h"
#include "platform/tray.h"
#include "platform/updater.h"
#include "shell/fatal.h"
#include "shell/log_file.h"

namespace tolvek {

namespace {

constexpr std::string_view MARKER_TEXT =
    "Tolvek restarts to install an update and shows its window.\n";

void write_show_after_update_marker(const AppHandle& app) {
    auto path = show_after_update_marker_path(app);
    if (!path) return;
    // Without the marker the install still goes on; the next start then
    // shows the window only for its other reasons.
    if (auto parent = get_parent_path(*path)) {
        if (!create_dir_all(*parent) || !make_folder_private(*parent)) return;
    }
    (void)write_file(*path, MARKER_TEXT);
}

void set_main_tray_visible(const AppHandle& app, bool visible) {
    if (auto tray = find_tray_icon(app, "main")) (void)set_tray_visible(*tray, visible);
}

void tell_install_failed(const AppHandle& app) {
    Notification notice = create_notification(clone_app_handle(app));
    set_notification_title(notice, "The update did not start");
    set_notification_body(notice, "Tolvek keeps running. Try Restart to update again later.");
    (void)show_notification(std::move(notice));
}

}  // namespace

void restart_to_update(const AppHandle& app) {
    // Taking empties the slot, so a second click while an install thread runs finds nothing and
    // returns here.
    auto pending = take_pending_update();
    if (!pending) return;
    // Marker and hidden icon come before the thread starts, because an installer that starts ends
    // the process and nothing after it runs.
    write_show_after_update_marker(app);
    set_main_tray_visible(app, false);
    spawn_or_die("install_update",
                 [job = InstallJob{std::move(*pending), clone_app_handle(app)}]() mutable {
                     install_update_thread(std::move(job));
                 });
}

void install_update_thread(InstallJob job) {
    auto installed = install_update(job.app, job.pending.update, job.pending.installer_bytes);
    // Started: the process is ending, and the update is let go.
    if (installed) return;
    log_line("update: the installer did not start (" + format_updater_error(installed.error()) +
             ")");
    remove_show_after_update_marker(job.app);
    set_main_tray_visible(job.app, true);
    tell_install_failed(job.app);
    // Put back last, after the marker and icon are undone; it replaces any release the update loop
    // stored meanwhile.
    put_back_pending_update(std::move(job.pending));
}

std::optional<std::string> show_after_update_marker_path(const AppHandle& app) {
    auto folder = resolve_app_data_dir(app);
    if (!folder) return std::nullopt;
    return join_path(*folder, "show-after-update");
}

bool take_show_after_update_marker(const AppHandle& app) {
    auto path = show_after_update_marker_path(app);
    // Any metadata counts as present, a folder as much as a file.
    if (!path || !get_file_metadata(*path)) return false;
    // A folder under the name cannot be removed; it still counts.
    (void)remove_file(*path);
    return true;
}

void remove_show_after_update_marker(const AppHandle& app) {
    if (auto path = show_after_update_marker_path(app)) (void)remove_file(*path);
}

}  // namespace tolvek
