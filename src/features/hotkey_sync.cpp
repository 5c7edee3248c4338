#include "features/hotkey_sync.h"

#include <utility>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/notification.h"
#include "platform/outside_text.h"
#include "shell/failure_counter.h"
#include "shell/fatal.h"
#include "shell/log_file.h"
#include "shell/main_thread_place.h"
#include "shell/main_window.h"
#include "shell/session.h"

namespace tolvek {

// Leaked, as every process-wide static: a sync thread may still hold it at exit.
Guarded<std::monostate>& HOTKEY_SYNC_LOCK = *new Guarded<std::monostate>;
std::atomic<bool> HOTKEY_SYNC_WAITING{false};

namespace {

constexpr std::string_view HOTKEYS_PATH = "api/desktop/hotkeys";
constexpr std::string_view HOTKEY_REQUEST = "the hotkey request";

HotkeyChoice default_choice() {
    return HotkeyChoice{std::string(DEFAULT_HOTKEY_COMBINATION), true};
}

// The server's choice, or the default when it gives no usable answer.
HotkeyChoice fetch_hotkey_choice(const AppHandle& app) {
    auto session = address_with_session(app);
    if (!session) return default_choice();

    auto sent = api_get(api_agent(), *session, HOTKEYS_PATH);
    if (!sent) {
        report_network_failure(app, HOTKEY_REQUEST, format_http_error(sent.error()));
        return default_choice();
    }
    auto text = read_response_text(std::move(*sent));
    if (!text) {
        log_line("hotkeys: the answer could not be read (" + format_http_error(text.error()) + ")");
        return default_choice();
    }
    auto answer = parse_json(*text);
    if (!answer) {
        log_line("hotkeys: the answer is not json (" + format_json_error(answer.error()) + ")");
        return default_choice();
    }
    const JsonValue* combination = get_json_member(*answer, "toggleMain");
    if (!combination || !combination->is_string()) {
        log_line("hotkeys: the answer names no combination");
        return default_choice();
    }
    // Only a JSON false turns the hotkey off; anything else leaves it on.
    const JsonValue* enabled = get_json_member(*answer, "toggleMainEnabled");
    const bool* flag = enabled ? enabled->as_bool() : nullptr;
    return HotkeyChoice{*combination->as_string(), flag ? *flag : true};
}

void show_busy_notice(const AppHandle& app) {
    Notification notice = create_notification(app);
    set_notification_title(notice, "Tolvek");
    set_notification_body(
        notice, "Another program is holding that combination - Tolvek will not answer it.");
    auto shown = show_notification(std::move(notice));
    if (!shown) {
        log_line("the busy-hotkey notice could not be shown: " +
                 format_notification_error(shown.error()));
    }
}

// The state travels as compact JSON text inside a JSON string.
JsonValue hotkey_report_body(const std::string& combination, bool registered) {
    JsonValue hotkey = JsonValue::object();
    insert_json_member(hotkey, "combo", combination);
    insert_json_member(hotkey, "registered", registered);
    JsonValue state = JsonValue::object();
    insert_json_member(state, "toggleMain", std::move(hotkey));
    JsonValue body = JsonValue::object();
    insert_json_member(body, "state", write_json_text(state));
    return body;
}

}  // namespace

void start_hotkey_sync(const AppHandle& app) {
    bool waiting = false;
    if (!HOTKEY_SYNC_WAITING.compare_exchange_strong(waiting, true)) return;
    spawn_or_die("hotkey_sync",
                 [app = clone_app_handle(app)]() mutable { hotkey_sync_thread(std::move(app)); });
}

void hotkey_sync_thread(AppHandle app) {
    run_guarded_job(clone_app_handle(app), HOTKEY_REQUEST, app, hotkey_sync_job);
}

void hotkey_sync_job(const AppHandle& app) {
    // Released on every way out, a crash's unwinding included.
    auto lock = lock_mutex(HOTKEY_SYNC_LOCK);
    // From here on a new request needs a sync of its own.
    HOTKEY_SYNC_WAITING.store(false);

    const HotkeyChoice choice = fetch_hotkey_choice(app);

    // Cleared for every choice: a disabled one must silence the old combination.
    auto cleared = unregister_all_shortcuts(app);
    if (!cleared) {
        log_line("hotkeys: the previous pair could not be cleared (" +
                 format_shortcut_error(cleared.error()) + ")");
    }
    if (!choice.enabled) return;

    auto registration = register_shortcut(app, choice.combination, on_hotkey);
    const bool registered = registration.ok();
    if (!registered) {
        // The server's text, bounded: the line quotes it.
        log_line("the hotkey (" + bounded_outside_text(choice.combination) +
                 ") could not be registered: " + format_shortcut_error(registration.error()));
        show_busy_notice(app);
    }

    // A fresh look: the page may have changed while the first request ran.
    auto session = address_with_session(app);
    if (!session) return;
    auto reported = api_post(api_agent(), *session, HOTKEYS_PATH,
                             hotkey_report_body(choice.combination, registered));
    // Not counted as a network failure: the next sync reports again.
    if (!reported) {
        log_line("the hotkey state could not be reported: " + format_http_error(reported.error()));
    }
}

void on_hotkey(const AppHandle& app, const std::string& /*shortcut*/, const ShortcutEvent& event) {
    MainThreadPlaceGuard place(MainThreadPlace::Hotkey);
    if (event.state == ShortcutState::pressed) toggle_main_window(app);
}

}  // namespace tolvek
