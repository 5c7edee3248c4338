/*
 * Reacts to each finished page load of the main window. It wakes the theme thread and reads the
 * loaded address's query for the page-command keys. A "hotkeys" key starts the hotkey sync, and a
 * "toast" key starts a detached thread that shows a test notification with its report. Loads still
 * in progress and loads in other windows are ignored.
 */
#include "shell/page_load.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "features/hotkey_sync.h"
#include "platform/url.h"
#include "shell/fatal.h"
#include "shell/main_thread_place.h"
#include "shell/title_bar_theme.h"
#include "shell/toasts.h"

namespace tolvek {

namespace {

constexpr std::string_view MAIN_LABEL = "main";

// Keys are compared after percent-decoding, case-sensitively; values are not
// looked at.
bool has_query_key(const QueryPairs& pairs, std::string_view key) {
    return std::any_of(pairs.begin(), pairs.end(),
                       [key](const auto& pair) { return pair.first == key; });
}

}  // namespace

// Runs on a thread of its own, so the notification never holds the main thread's handler.
void test_toast_thread(AppHandle app) {
    toast_and_report(app, "Tolvek", "Test notification. If you can see this, toasts work.", "test");
}

void on_page_load(const WebviewWindow& webview, const PageLoadPayload& payload) {
    MainThreadPlaceGuard place(MainThreadPlace::PageLoad);
    if (payload.event != PageLoadPayload::Event::finished) return;
    if (window_label(webview) != MAIN_LABEL) return;
    const AppHandle app = window_app_handle(webview);

    wake_theme_thread();

    const QueryPairs pairs = parse_query_pairs(get_url_query(payload.url).value_or(""));
    // One of each at most, however often a key repeats; the sync first.
    if (has_query_key(pairs, "hotkeys")) start_hotkey_sync(app);
    if (has_query_key(pairs, "toast")) {
        // The handle is cloned into the thread, which may outlive this handler.
        spawn_or_die("test_toast", [app = clone_app_handle(app)]() mutable {
            test_toast_thread(std::move(app));
        });
    }
}

}  // namespace tolvek
