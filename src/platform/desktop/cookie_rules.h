#pragma once

// Which of the stored cookies a request to an address carries, and in what
// order: the rules of the web view's cookie store (RFC 6265 as Chromium keeps
// it), for the cookie mirror.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/url.h"
#include "platform/webview.h"

namespace tolvek::desktop {

struct StoredCookie {
    std::string name;
    std::string value;
    std::string domain;  // lower case, without a leading dot
    bool host_only = true;
    std::string path = "/";
    bool secure = false;
    std::optional<std::int64_t> expires_unix_us;  // nothing: a session cookie
    std::int64_t creation_unix_us = 0;

    // The store's identity of a cookie: a new one with the same key replaces it.
    bool same_key(const StoredCookie& other) const {
        return name == other.name && domain == other.domain && host_only == other.host_only &&
               path == other.path;
    }
};

// The request host matches the cookie's domain: equal, or for a domain cookie
// a sub-domain of it (never for an IP address).
bool cookie_domain_matches(const StoredCookie& cookie, const std::string& host);
// RFC 6265 section 5.1.4.
bool cookie_path_matches(const std::string& stored_path, const std::string& request_path);
// Secure cookies travel over https and wss, and to localhost and loopback
// addresses, which the web view treats as trustworthy.
bool secure_cookies_allowed(const Url& url);

// The cookies a request to the address carries: only for http, https, ws and
// wss; longer paths first, then the earlier created.
std::vector<Cookie> cookies_for_request(const std::vector<StoredCookie>& cookies, const Url& url,
                                        std::int64_t now_unix_us);

// The store's domain text (".example.com" for a domain cookie) as a cookie's
// domain and host-only flag.
void set_cookie_domain(StoredCookie& cookie, std::string store_domain);

}  // namespace tolvek::desktop
