/*
 * Brings the main window up, hides or shows it for the hotkey, and keeps a reload-loop guard for
 * each window label. open_main_window shows the window and, only when it was not visible, reloads
 * its http or https page without the page-command keys. count_reload lets five such reloads
 * through in one ten-second window, then marks the label stopped, and tell_reload_stopped
 * announces that once per run. toggle_main_window gives the main label a fresh record first, so
 * each hotkey press lifts a stop.
 */
#include "shell/main_window.h"

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/notification.h"
#include "platform/webview.h"
#include "shell/log_file.h"

namespace tolvek {

// Leaked, as every process-wide static: nothing tears them down at exit.
Guarded<std::map<std::string, ReloadWindow>>& RELOAD_GUARD =
    *new Guarded<std::map<std::string, ReloadWindow>>;
Guarded<std::map<std::string, bool>>& RELOAD_STOP_TOLD = *new Guarded<std::map<std::string, bool>>;

namespace {

constexpr std::string_view MAIN_LABEL = "main";
constexpr auto COUNTING_WINDOW = std::chrono::seconds(10);
constexpr std::uint32_t MAX_RELOADS = 5;

ReloadWindow fresh_reload_window() { return ReloadWindow{get_monotonic_now(), 0, false}; }

enum class ReloadDecision { allowed, refused, unknown };

ReloadDecision count_reload(const std::string& label) {
    auto guard = lock_mutex(RELOAD_GUARD);
    // A guard whose holder failed can no longer be trusted to count.
    if (guard.broken()) return ReloadDecision::unknown;
    auto [entry, inserted] = guard->try_emplace(label, fresh_reload_window());
    ReloadWindow& record = entry->second;
    if (record.stopped) return ReloadDecision::refused;
    // The window is not moved on each reload, only restarted once more than ten seconds have
    // passed since its start.
    if (get_elapsed_since(record.window_start) > COUNTING_WINDOW) {
        record.window_start = get_monotonic_now();
        record.reloads = 0;
    }
    record.reloads += 1;
    // The sixth counted reload in one window is the first refused. Reloads at 0, 2, 4, 6 and 8 s
    // pass, and one at 9 s sets stopped. After that every call returns refused before the clock is
    // read.
    if (record.reloads > MAX_RELOADS) {
        record.stopped = true;
        return ReloadDecision::refused;
    }
    return ReloadDecision::allowed;
}

// True when the stop of this label is to be announced now.
bool take_stop_notice(const std::string& label) {
    auto told = lock_mutex(RELOAD_STOP_TOLD);
    // Unreadable record: better a repeated notice than a silent stop.
    if (told.broken()) return true;
    // try_emplace inserts only when the label is absent, so only the first call for a label
    // returns true.
    auto [entry, inserted] = told->try_emplace(label, true);
    return inserted;
}

void tell_reload_stopped(const AppHandle& app, const std::string& label) {
    if (!take_stop_notice(label)) return;
    log_line("navigation: " + label + " — цикл зупинено");
    Notification notification = create_notification(app);
    set_notification_title(notification, "Tolvek");
    set_notification_body(notification, "Stopped a reload loop. Press the combination again.");
    (void)show_notification(std::move(notification));
}

}  // namespace

void show_main_window(const AppHandle& app) {
    auto window = get_webview_window(app, MAIN_LABEL);
    if (!window) return;
    (void)show_window(*window);
    (void)unminimize_window(*window);
    (void)focus_window(*window);
}

void open_main_window(const AppHandle& app) {
    auto window = get_webview_window(app, MAIN_LABEL);
    if (!window) return;
    auto visible = is_window_visible(*window);
    // A failed visibility query counts as hidden, so the reload below still happens.
    const bool was_visible = visible.ok() && *visible;
    show_main_window(app);
    // A window that was already visible is only brought forward; only a window coming back from
    // hidden is reloaded.
    if (was_visible) return;

    window = get_webview_window(app, MAIN_LABEL);
    if (!window) return;
    auto current = get_webview_url(*window);
    if (!current) return;
    Url address = std::move(*current);
    const std::string scheme = get_url_scheme(address);
    // Only http and https pages are reloaded; any other scheme is left as it shows.
    if (scheme != "http" && scheme != "https") return;
    // The reload must not repeat the page commands of the last load.
    strip_page_command_keys(address);

    const std::string label = window_label(*window);
    switch (count_reload(label)) {
        case ReloadDecision::allowed:
            (void)navigate_webview(*window, address);
            break;
        case ReloadDecision::refused:
            tell_reload_stopped(app, label);
            break;
        // With the guard broken, nothing is navigated and nothing is announced.
        case ReloadDecision::unknown:
            break;
    }
}

void toggle_main_window(const AppHandle& app) {
    {
        auto guard = lock_mutex(RELOAD_GUARD);
        // A fresh record clears both the count and the stop of the main label; a broken guard
        // leaves the record as it is.
        if (!guard.broken()) (*guard)[std::string(MAIN_LABEL)] = fresh_reload_window();
    }
    auto window = get_webview_window(app, MAIN_LABEL);
    if (!window) {
        open_main_window(app);
        return;
    }
    auto visible = is_window_visible(*window);
    if (visible.ok() && *visible) {
        (void)hide_window(*window);
        return;
    }
    open_main_window(app);
}

void strip_page_command_keys(Url& url) {
    QueryPairs kept;
    for (auto& pair : parse_query_pairs(get_url_query(url).value_or(""))) {
        // Every occurrence of either key is dropped, and the other pairs keep their order.
        if (pair.first == "hotkeys" || pair.first == "toast") continue;
        kept.push_back(std::move(pair));
    }
    // With no pair left, the query is removed rather than set empty.
    if (kept.empty()) {
        set_url_query(url, std::nullopt);
        return;
    }
    set_url_query(url, write_query_pairs(kept));
}

}  // namespace tolvek
