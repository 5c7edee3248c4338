#pragma once

// The failures of the background jobs, counted in one process-wide counter,
// and the guarded job, whose crash is counted like a network failure.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/shell.h"

namespace tolvek {

// Failures since the last readable reminder answer. Raised by every reporting
// thread; cleared (a plain store of 0) only by the reminder poll.
extern std::atomic<std::uint32_t> NETWORK_FAILURES;

// Counts the failure and logs it; exactly the third count since the counter
// was cleared also shows "Tolvek cannot reach the server".
void report_network_failure(const AppHandle& app, std::string_view what, std::string_view detail);

// Runs the body once with app. An exception escaping it is the job's crash:
// it is reported under the job's name with report_app, and the job is over.
// Nothing escapes this call.
void run_guarded_job(AppHandle report_app, std::string_view job_name, AppHandle app,
                     const std::function<void(const AppHandle&)>& job_body);

}  // namespace tolvek
