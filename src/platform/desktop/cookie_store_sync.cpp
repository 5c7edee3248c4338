// The cookie mirror's side that talks to Qt: the store's database file and
// its change signals.

#include "platform/desktop/cookie_mirror.h"

#include <QDateTime>
#include <QFileInfo>
#include <QNetworkCookie>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QWebEngineCookieStore>

namespace tolvek::desktop {

namespace {

// The store counts microseconds from 1601-01-01.
constexpr std::int64_t WINDOWS_EPOCH_OFFSET_US = 11'644'473'600LL * 1'000'000LL;

}  // namespace

StoredCookie stored_cookie_from(const QNetworkCookie& cookie, std::int64_t now_unix_us) {
    StoredCookie stored;
    stored.name = cookie.name().toStdString();
    stored.value = cookie.value().toStdString();
    set_cookie_domain(stored, cookie.domain().toStdString());
    stored.path = cookie.path().isEmpty() ? std::string("/") : cookie.path().toStdString();
    stored.secure = cookie.isSecure();
    if (!cookie.isSessionCookie()) {
        stored.expires_unix_us = cookie.expirationDate().toMSecsSinceEpoch() * 1000;
    }
    stored.creation_unix_us = now_unix_us;
    return stored;
}

std::optional<std::string> CookieMirror::load_database(const std::string& path) {
    const QString file = QString::fromStdString(path);
    if (!QFileInfo::exists(file)) return std::nullopt;

    // Qt says only "driver not loaded"; the reader of the log needs the package.
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
        return "Qt's SQLite driver is missing (Debian package libqt6sql6-sqlite)";
    }
    const QString connection = QStringLiteral("tolvek-cookie-mirror");
    std::optional<std::string> error;
    std::vector<StoredCookie> loaded;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(file);
        if (!db.open()) {
            error = db.lastError().text().toStdString();
        } else {
            QSqlQuery query(db);
            if (!query.exec(QStringLiteral(
                    "SELECT creation_utc, host_key, top_frame_site_key, name, value, "
                    "length(encrypted_value), path, expires_utc, is_secure, has_expires "
                    "FROM cookies"))) {
                error = query.lastError().text().toStdString();
            }
            while (!error && query.next()) {
                // Partitioned cookies go only to their partition; an encrypted
                // value cannot be read here.
                if (!query.value(2).toString().isEmpty()) continue;
                const QByteArray value = query.value(4).toByteArray();
                if (value.isEmpty() && query.value(5).toLongLong() > 0) continue;
                StoredCookie cookie;
                cookie.creation_unix_us = query.value(0).toLongLong() - WINDOWS_EPOCH_OFFSET_US;
                set_cookie_domain(cookie, query.value(1).toString().toStdString());
                cookie.name = query.value(3).toByteArray().toStdString();
                cookie.value = value.toStdString();
                cookie.path = query.value(6).toString().toStdString();
                if (cookie.path.empty()) cookie.path = "/";
                if (query.value(9).toLongLong() != 0) {
                    cookie.expires_unix_us = query.value(7).toLongLong() - WINDOWS_EPOCH_OFFSET_US;
                }
                cookie.secure = query.value(8).toLongLong() != 0;
                loaded.push_back(std::move(cookie));
            }
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(connection);
    if (error) return error;
    MutexLock lock(mutex_);
    for (auto& cookie : loaded) {
        bool known = false;
        for (auto& existing : cookies_) {
            if (existing.same_key(cookie)) {
                existing = cookie;
                known = true;
            }
        }
        if (!known) cookies_.push_back(std::move(cookie));
    }
    return std::nullopt;
}

void CookieMirror::follow(QWebEngineCookieStore* store) {
    QObject::connect(
        store, &QWebEngineCookieStore::cookieAdded, store,
        [this](const QNetworkCookie& cookie) { added(stored_cookie_from(cookie, unix_now_us())); });
    QObject::connect(store, &QWebEngineCookieStore::cookieRemoved, store,
                     [this](const QNetworkCookie& cookie) {
                         removed(stored_cookie_from(cookie, unix_now_us()));
                     });
}

}  // namespace tolvek::desktop
