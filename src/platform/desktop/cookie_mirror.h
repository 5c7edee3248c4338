#pragma once

// A mirror of the web view's cookie store, for answering which cookies the
// view would send to an address. The store gives no list of what it loads
// from disk (its load call reports nothing in this Qt), so the mirror starts
// from the store's own database file, read before the web view opens it, and
// follows every change the store reports from then on.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/cookie_database.h"
#include "platform/desktop/cookie_rules.h"
#include "platform/system.h"
#include "platform/url.h"
#include "platform/webview.h"

class QNetworkCookie;
class QWebEngineCookieStore;

namespace tolvek::desktop {

class CookieMirror {
public:
    // The persistent cookies in the store's database file; an error text when
    // it exists but cannot be read. Call before the web view opens the file.
    std::optional<std::string> load_database(const std::string& path,
                                             const char* sqlite_library = SQLITE_LIBRARY);
    // Follows the store's changes (on the main thread, where it reports them).
    void follow(QWebEngineCookieStore* store);

    // From any thread.
    std::vector<Cookie> cookies_for(const Url& url) const;

    // The store's changes; public for the tests.
    void added(StoredCookie cookie);
    void removed(const StoredCookie& cookie);

private:
    mutable Mutex mutex_;
    std::vector<StoredCookie> cookies_ TOLVEK_GUARDED_BY(mutex_);
    // The store reports an overwrite as a removal and then the new cookie,
    // which keeps the old one's creation time.
    std::optional<StoredCookie> last_removed_ TOLVEK_GUARDED_BY(mutex_);
};

StoredCookie stored_cookie_from(const QNetworkCookie& cookie, std::int64_t now_unix_us);
std::int64_t unix_now_us();

}  // namespace tolvek::desktop
