/*
 * Shows a notification and then reports the outcome to the web application. toast_and_report shows
 * the toast first and only then looks for a session. When a session is found, it posts a JSON
 * report with the outcome, any error text and the system notifier's setting; when none is found,
 * nothing is reported. notifier_state_text and setting_text turn that setting, or the failure to
 * read it, into readable text.
 */
#include "shell/toasts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/notification.h"
#include "platform/winapi.h"
#include "shell/log_file.h"
#include "shell/session.h"

namespace tolvek {

namespace {

// Built in, equal to the configuration's identifier.
constexpr std::string_view TOAST_APP_ID = "com.tolvek.desktop";

// Values 0 to 4 get fixed texts; any other, such as 7, becomes "unknown state 7".
std::string setting_text(std::int32_t setting) {
    switch (setting) {
        case 0:
            return "enabled";
        case 1:
            return "off for Tolvek";
        case 2:
            return "off for this user";
        case 3:
            return "off by policy";
        case 4:
            return "off by manifest";
        default:
            return "unknown state " + std::to_string(setting);
    }
}

// Lets the server tell a user whose toasts never appear why that is.
std::string notifier_state_text() {
    auto notifier = winapi::create_toast_notifier(TOAST_APP_ID);
    // A failed create or read becomes text holding its HRESULT in decimal, so the report is still
    // sent.
    if (!notifier) return "No notifier: " + std::to_string(notifier.error().hresult);
    auto setting = winapi::read_toast_setting(*notifier);
    if (!setting) return "Setting failed: " + std::to_string(setting.error().hresult);
    return setting_text(*setting);
}

}  // namespace

void toast_and_report(const AppHandle& app, std::string_view title, std::string_view body,
                      std::string_view kind) {
    Notification toast = create_notification(clone_app_handle(app));
    set_notification_title(toast, std::string(title));
    set_notification_body(toast, std::string(body));
    // Stays empty when the toast was shown; "ok" is just its absence.
    std::optional<std::string> error;
    if (auto shown = show_notification(std::move(toast)); !shown) {
        error = format_notification_error(shown.error());
        log_line("toast: " + *error);
    }

    // The toast is out before the session is looked for: a missing session or
    // a slow server never holds it back.
    auto session = address_with_session(app);
    if (!session) return;

    JsonValue report = JsonValue::object();
    insert_json_member(report, "ok", !error.has_value());
    // On success "error" is JSON null rather than left out, so the report keeps the same four
    // members either way.
    insert_json_member(report, "error", error ? JsonValue(*error) : JsonValue(nullptr));
    insert_json_member(report, "windows", notifier_state_text());
    insert_json_member(report, "kind", std::string(kind));

    // A send that fails is only logged and not retried.
    auto sent = api_post(api_agent(), *session, "api/desktop/notifications", report);
    if (!sent) log_line("the toast fact could not be reported: " + format_http_error(sent.error()));
}

}  // namespace tolvek
