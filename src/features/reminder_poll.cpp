#include "features/reminder_poll.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/system.h"
#include "shell/failure_counter.h"
#include "shell/fatal.h"
#include "shell/log_file.h"
#include "shell/session.h"
#include "shell/toasts.h"

namespace tolvek {

namespace {

constexpr std::string_view JOB_NAME = "the reminder poll";
constexpr std::uint64_t PAUSE_SECONDS = 30;
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(15);
// Each toast waits for its own report (session tries and a 5-second POST), so
// a server that lists thousands would hold the desktop under a flood for
// hours; the rest stay unacknowledged and come again in the next round.
constexpr std::size_t REMINDERS_PER_ROUND = 100;

// Like api_agent, with more time for a list that may be long.
HttpAgent reminder_agent() { return create_http_agent(REQUEST_TIMEOUT); }

const std::string* string_member(const JsonValue& element, std::string_view key) {
    const JsonValue* member = get_json_member(element, key);
    return member ? member->as_string() : nullptr;
}

void acknowledge(const SessionPair& session, const std::vector<std::string>& tags) {
    JsonValue ack = JsonValue::object();
    insert_json_member(ack, "tags", make_json_string_array(tags));
    auto sent = api_post(reminder_agent(), session, "api/reminders/ack", ack);
    // Not counted and not retried: the server returns the reminders again.
    if (!sent) log_line("підтвердження показу не пройшло: " + format_http_error(sent.error()));
}

void poll_round(const AppHandle& app) {
    // No page with a session (the offline page, signed out): a quiet round.
    auto root = current_site_root(app);
    if (!root) return;
    auto cookie = session_cookie(app, *root);
    if (!cookie) return;
    const SessionPair session{std::move(*root), std::move(*cookie)};

    auto answer = api_get(reminder_agent(), session, "api/reminders/due");
    if (!answer) {
        report_network_failure(app, "the reminder request", format_http_error(answer.error()));
        return;
    }
    auto text = read_response_text(std::move(*answer));
    if (!text) {
        report_network_failure(app, "the answer could not be read",
                               format_http_error(text.error()));
        return;
    }
    // A readable body shows the server is reachable, whatever it holds.
    NETWORK_FAILURES.store(0);

    auto parsed = parse_json(*text);
    if (!parsed) return;
    const JsonValue* reminders = get_json_member(*parsed, "reminders");
    if (!reminders || !reminders->is_array()) return;
    const JsonValue::Array& due = *reminders->as_array();

    const std::size_t shown = std::min(due.size(), REMINDERS_PER_ROUND);
    std::vector<std::string> tags;
    for (std::size_t i = 0; i < shown; ++i) {
        const JsonValue& element = due[i];
        const std::string* title = string_member(element, "title");
        const std::string* body = string_member(element, "body");
        toast_and_report(app, title ? *title : std::string("Tolvek"), body ? *body : std::string(),
                         "reminder");
        if (const std::string* tag = string_member(element, "tag")) tags.push_back(*tag);
    }
    if (due.size() > shown) {
        log_line("reminders: " + std::to_string(due.size() - shown) + " of " +
                 std::to_string(due.size()) + " due reminders wait for the next round");
    }
    if (!tags.empty()) acknowledge(session, tags);
}

}  // namespace

void start_reminder_poll(const AppHandle& app) {
    spawn_or_die("reminder_poll",
                 [app = clone_app_handle(app)]() mutable { reminder_poll_thread(std::move(app)); });
}

void reminder_poll_thread(AppHandle app) {
    AppHandle report_app = clone_app_handle(app);
    reminder_poll_job(std::move(report_app), JOB_NAME, std::move(app));
}

void reminder_poll_job(AppHandle report_app, std::string_view job_name, AppHandle app) {
    run_guarded_job(std::move(report_app), job_name, std::move(app), reminder_poll_loop);
}

void reminder_poll_loop(const AppHandle& app) {
    for (;;) {
        if (!sleep_for(PAUSE_SECONDS, 0)) return;
        poll_round(app);
    }
}

}  // namespace tolvek
