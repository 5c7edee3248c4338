#pragma once

// Toasts the web application is to hear about: shown through the
// notification service, then reported to "api/desktop/notifications" with the
// notifier's state, when the session is at hand.

#include <string_view>

#include "platform/shell.h"

namespace tolvek {

// Shows the toast, then reports it; kind is "reminder", "outside-failed" or
// "test". Runs wholly on the calling background thread: up to 2.7 s of
// session tries and a 5-second POST.
void toast_and_report(const AppHandle& app, std::string_view title, std::string_view body,
                      std::string_view kind);

}  // namespace tolvek
