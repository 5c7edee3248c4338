/*
 * Keeps the mirror's cookie list behind one mutex. load_database seeds it from the database file,
 * added and removed follow the store's reported changes, and cookies_for answers from it using the
 * current clock. added keeps one entry per key and carries creation times across an overwrite,
 * which the store reports as a removal followed by an addition.
 */
#include "platform/desktop/cookie_mirror.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "platform/desktop/cookie_database.h"

namespace tolvek::desktop {

std::int64_t unix_now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::string> CookieMirror::load_database(const std::string& path,
                                                       const char* sqlite_library) {
    struct stat info {};
    // A missing file means an empty store and no error; any other stat failure still tries the
    // read, which then reports its own error.
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
    auto loaded = read_cookie_database(path, sqlite_library);
    if (!loaded) return std::move(loaded.error());
    MutexLock lock(mutex_);
    for (auto& cookie : *loaded) {
        bool known = false;
        // Every entry with the same key is replaced, not only the first.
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

void CookieMirror::added(StoredCookie cookie) {
    MutexLock lock(mutex_);
    // For an overwrite the removal saved the old cookie, so the new one keeps its creation time:
    // removed at time 100 and re-added means creation stays 100.
    if (last_removed_ && last_removed_->same_key(cookie)) {
        cookie.creation_unix_us = last_removed_->creation_unix_us;
    }
    // The saved removal applies only to the very next addition.
    last_removed_.reset();
    for (auto& existing : cookies_) {
        if (existing.same_key(cookie)) {
            // Adding a known key keeps that entry's creation time, which orders cookies of equal
            // path length.
            cookie.creation_unix_us = existing.creation_unix_us;
            existing = std::move(cookie);
            return;
        }
    }
    cookies_.push_back(std::move(cookie));
}

void CookieMirror::removed(const StoredCookie& cookie) {
    MutexLock lock(mutex_);
    for (auto it = cookies_.begin(); it != cookies_.end(); ++it) {
        if (it->same_key(cookie)) {
            last_removed_ = *it;
            cookies_.erase(it);
            return;
        }
    }
    // Removing an unknown cookie clears the saved one, so a later addition cannot take a stale
    // creation time.
    last_removed_.reset();
}

std::vector<Cookie> CookieMirror::cookies_for(const Url& url) const {
    MutexLock lock(mutex_);
    return cookies_for_request(cookies_, url, unix_now_us());
}

}  // namespace tolvek::desktop
