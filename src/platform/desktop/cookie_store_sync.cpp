// The cookie mirror's side that talks to Qt: the store's change signals.

#include "platform/desktop/cookie_mirror.h"

#include <QDateTime>
#include <QNetworkCookie>
#include <QWebEngineCookieStore>

namespace tolvek::desktop {

// Converts a cookie of the web view's store into the mirror's form. The domain text goes through
// set_cookie_domain to get the host-only flag, an empty path becomes "/", and a session cookie
// gets no expiry.
StoredCookie stored_cookie_from(const QNetworkCookie& cookie, std::int64_t now_unix_us) {
    StoredCookie stored;
    stored.name = cookie.name().toStdString();
    stored.value = cookie.value().toStdString();
    set_cookie_domain(stored, cookie.domain().toStdString());
    stored.path = cookie.path().isEmpty() ? std::string("/") : cookie.path().toStdString();
    stored.secure = cookie.isSecure();
    if (!cookie.isSessionCookie()) {
        // Qt gives milliseconds since the epoch, and StoredCookie keeps microseconds, so 1500 ms
        // becomes 1500000 us.
        stored.expires_unix_us = cookie.expirationDate().toMSecsSinceEpoch() * 1000;
    }
    // Creation is stamped when the signal is handled; no creation time is read from the Qt cookie.
    stored.creation_unix_us = now_unix_us;
    return stored;
}

void CookieMirror::follow(QWebEngineCookieStore* store) {
    // The store is the context object, so Qt drops both connections when the store is destroyed. A
    // removed cookie is converted the same way as an added one, so it has the same name, domain,
    // host-only flag and path that same_key compares.
    QObject::connect(
        store, &QWebEngineCookieStore::cookieAdded, store,
        [this](const QNetworkCookie& cookie) { added(stored_cookie_from(cookie, unix_now_us())); });
    QObject::connect(store, &QWebEngineCookieStore::cookieRemoved, store,
                     [this](const QNetworkCookie& cookie) {
                         removed(stored_cookie_from(cookie, unix_now_us()));
                     });
}

}  // namespace tolvek::desktop
