#include "shell/failure_counter.h"

#include <exception>
#include <string>
#include <utility>

#include "platform/notification.h"
#include "shell/log_file.h"

namespace tolvek {

std::atomic<std::uint32_t> NETWORK_FAILURES{0};

namespace {

constexpr std::uint32_t NOTICE_AT = 3;

std::string crash_text(const std::exception_ptr& crash) {
    try {
        std::rethrow_exception(crash);
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        if (text) return text;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
    }
    return "a panic with no text";
}

}  // namespace

void report_network_failure(const AppHandle& app, std::string_view what, std::string_view detail) {
    // Each caller gets its own count, so exactly one of them sees the third.
    const std::uint32_t count = NETWORK_FAILURES.fetch_add(1, std::memory_order_seq_cst) + 1;
    std::string line = "network: ";
    line.append(what).append(" — ").append(detail);
    if (count != NOTICE_AT) {
        log_line(line + " (невдача " + std::to_string(count) + ")");
        return;
    }
    log_line(line);

    Notification notice = create_notification(clone_app_handle(app));
    set_notification_title(notice, "Tolvek cannot reach the server");
    std::string body(what);
    body.append(": ").append(detail);
    set_notification_body(notice, std::move(body));
    // A refused notice has nowhere better to go: the count and its line stand.
    (void)show_notification(std::move(notice));
}

void run_guarded_job(AppHandle report_app, std::string_view job_name, AppHandle app,
                     const std::function<void(const AppHandle&)>& job_body) {
    std::exception_ptr crash;
    try {
        job_body(app);
    } catch (...) {
        crash = std::current_exception();
    }
    if (!crash) return;
    try {
        report_network_failure(report_app, job_name, crash_text(crash));
    } catch (...) {
        // The report itself failed (out of memory): there is nothing left to
        // tell it with, and an exception leaving the thread would end the process.
    }
}

}  // namespace tolvek
