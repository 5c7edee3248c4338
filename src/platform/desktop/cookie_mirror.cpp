#include "platform/desktop/cookie_mirror.h"

#include <chrono>

namespace tolvek::desktop {

std::int64_t unix_now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void CookieMirror::added(StoredCookie cookie) {
    MutexLock lock(mutex_);
    if (last_removed_ && last_removed_->same_key(cookie)) {
        cookie.creation_unix_us = last_removed_->creation_unix_us;
    }
    last_removed_.reset();
    for (auto& existing : cookies_) {
        if (existing.same_key(cookie)) {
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
    last_removed_.reset();
}

std::vector<Cookie> CookieMirror::cookies_for(const Url& url) const {
    MutexLock lock(mutex_);
    return cookies_for_request(cookies_, url, unix_now_us());
}

}  // namespace tolvek::desktop
