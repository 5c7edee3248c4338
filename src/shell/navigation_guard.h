#pragma once

// The navigation guard: the main window shows the web application, the
// shell's own offline page and the identity provider's sign-in pages; every
// other web address is refused there and handed to the default browser.

#include <string>
#include <string_view>

#include "platform/shell.h"
#include "platform/url.h"
#include "platform/webview.h"

namespace tolvek {

// Before each navigation of a web view, on the main thread: true lets it go
// ahead. The reserved path "/__shell/theme" on the application's origin is
// the page's theme signal: it wakes the theme thread and is refused.
bool on_navigation(const WebviewWindow& webview, const Url& url);
// The allow-list; app_url_text is the application's address, or "" for none.
bool link_allowed(const Url& url, std::string_view app_url_text);
// Scheme, host and port (the scheme's default when none is written) agree.
// A text that does not parse (the empty text included) is every origin.
bool same_origin(const Url& url, std::string_view text);

// Hands the address to the default browser on a detached thread of its own.
void start_outside_link_open(const AppHandle& app, std::string_view url_text);
void outside_link_thread(AppHandle app, std::string url_text);
// True when the address was handed over.
bool open_outside_link(std::string_view url_text);
// The failure toast with its report, guarded as a job.
void outside_link_failure_job(AppHandle report_app, std::string_view job_name, AppHandle app);

}  // namespace tolvek
