/*
 * Decides which stored cookies go with a request and in what order. cookies_for_request keeps only
 * http, https, ws and wss requests with a host, drops expired cookies and secure ones on insecure
 * addresses, matches domain and path, then sorts longer paths first and older cookies first on
 * equal length. set_cookie_domain turns the store's domain form, where a leading dot marks a
 * domain cookie, into a lower-case domain and the host_only flag that domain matching reads.
 */
#include "platform/desktop/cookie_rules.h"

#include <algorithm>
#include <cctype>

namespace tolvek::desktop {

namespace {

bool is_ip_address(const std::string& host) {
    // A bracketed host is an IPv6 address.
    if (!host.empty() && host.front() == '[') return true;
    if (host.empty()) return false;
    // The URL library writes IPv4 hosts as four dotted decimal numbers.
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

bool cookie_domain_matches(const StoredCookie& cookie, const std::string& host) {
    if (host == cookie.domain) return true;
    // Host-only cookies, cookies without a domain and IP hosts match only exactly.
    if (cookie.host_only || cookie.domain.empty() || is_ip_address(host)) return false;
    // Domain example.com matches a.example.com but not badexample.com, as the suffix includes the
    // dot.
    return ends_with(host, "." + cookie.domain);
}

bool cookie_path_matches(const std::string& stored_path, const std::string& request_path) {
    // An empty path on either side is treated as "/".
    const std::string cookie_path = stored_path.empty() ? std::string("/") : stored_path;
    const std::string path = request_path.empty() ? std::string("/") : request_path;
    if (cookie_path == path) return true;
    if (path.size() <= cookie_path.size() ||
        path.compare(0, cookie_path.size(), cookie_path) != 0) {
        return false;
    }
    // Path /docs matches /docs/a but not /docsx; path /docs/ matches /docs/x.
    return cookie_path.back() == '/' || path[cookie_path.size()] == '/';
}

bool secure_cookies_allowed(const Url& url) {
    if (url.scheme == "https" || url.scheme == "wss") return true;
    if (!url.host) return false;
    const std::string& host = *url.host;
    // Loopback hosts can receive secure cookies even over http or ws.
    if (host == "localhost" || ends_with(host, ".localhost") || host == "[::1]") return true;
    // 127.0.0.0/8
    return host.rfind("127.", 0) == 0 && is_ip_address(host);
}

std::vector<Cookie> cookies_for_request(const std::vector<StoredCookie>& cookies, const Url& url,
                                        std::int64_t now_unix_us) {
    std::vector<Cookie> out;
    if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" &&
        url.scheme != "wss") {
        return out;
    }
    if (!url.host || url.host->empty()) return out;
    // The host is lower-cased to compare with domains, which set_cookie_domain lower-cases.
    const std::string host = lower(*url.host);
    const std::string path = get_url_path(url);
    const bool secure_ok = secure_cookies_allowed(url);

    std::vector<const StoredCookie*> matching;
    for (const auto& cookie : cookies) {
        // A cookie whose expiry equals the current time is already left out.
        if (cookie.expires_unix_us && *cookie.expires_unix_us <= now_unix_us) continue;
        if (cookie.secure && !secure_ok) continue;
        if (!cookie_domain_matches(cookie, host)) continue;
        if (!cookie_path_matches(cookie.path, path)) continue;
        matching.push_back(&cookie);
    }
    // stable_sort keeps the stored order for cookies of equal path length and creation time.
    std::stable_sort(matching.begin(), matching.end(),
                     [](const StoredCookie* a, const StoredCookie* b) {
                         if (a->path.size() != b->path.size()) {
                             return a->path.size() > b->path.size();
                         }
                         return a->creation_unix_us < b->creation_unix_us;
                     });
    out.reserve(matching.size());
    for (const StoredCookie* cookie : matching) out.push_back(Cookie{cookie->name, cookie->value});
    return out;
}

void set_cookie_domain(StoredCookie& cookie, std::string store_domain) {
    store_domain = lower(std::move(store_domain));
    // ".Example.com" gives domain example.com with host_only false; "example.com" or an empty
    // domain gives host_only true.
    cookie.host_only = store_domain.empty() || store_domain.front() != '.';
    if (!cookie.host_only) store_domain.erase(0, 1);
    cookie.domain = std::move(store_domain);
}

}  // namespace tolvek::desktop
