#pragma once

// The page-load handler: a finished load of the main window's page carries
// the web application's signals to the shell in its query keys ("hotkeys"
// asks for a hotkey sync, "toast" for a test toast).

#include "platform/shell.h"
#include "platform/webview.h"

namespace tolvek {

// Every page-load event of every web view, on the main thread.
void on_page_load(const WebviewWindow& webview, const PageLoadPayload& payload);
// One test toast with its report; the body of a detached thread.
void test_toast_thread(AppHandle app);

}  // namespace tolvek
