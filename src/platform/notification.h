#pragma once

// The notification service: notifications attributed to the application
// identifier, with a title and a body. Showing hands the notification to a
// background task and returns at once; an error only says that it could not
// be handed over.

#include <string>

#include "platform/result.h"
#include "platform/shell.h"

namespace tolvek {

struct NotificationError {
    std::string message;
};

struct Notification {
    AppHandle app;
    std::string title;
    std::string body;
};

// Registers the service with the application (a plugin added by start-up).
Plugin init_notifications();

Notification create_notification(const AppHandle& app);
void set_notification_title(Notification& notification, std::string title);
void set_notification_body(Notification& notification, std::string body);
Result<void, NotificationError> show_notification(Notification notification);
std::string format_notification_error(const NotificationError& error);

}  // namespace tolvek
