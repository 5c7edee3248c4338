/*
 * Builds the desktop API calls that carry the web application's session. current_site_root cuts
 * the main window's page address down to its root, session_cookie picks the session cookie that
 * the web view holds for that root, and address_with_session retries the two together until both
 * are found. api_get and api_post then append a relative path to the root and add the cookie and
 * an origin derived from the same root, so every call goes to the site the window shows right now.
 */
#include "shell/session.h"

#include <chrono>
#include <utility>
#include <vector>

#include "platform/system.h"
#include "platform/webview.h"
#include "shell/log_file.h"

namespace tolvek {

namespace {

constexpr std::string_view MAIN_LABEL = "main";
constexpr std::string_view SESSION_COOKIE_NAME = "tolvek_session";
constexpr int SESSION_TRIES = 10;
// 300'000'000 ns is 300 ms; with 10 tries there are only 9 pauses, so a lookup gives up after
// about 2.7 s of waiting.
constexpr std::uint32_t TRY_PAUSE_NS = 300'000'000;
constexpr auto API_TIMEOUT = std::chrono::seconds(5);

// A refused header value (CR, LF or NUL in a cookie) is not lost: the client
// keeps the refusal on the request and the send fails with it.
HttpRequest with_session_headers(HttpRequest request, const SessionPair& session) {
    (void)set_request_header(request, "Cookie", session.cookie);
    (void)set_request_header(request, "Origin", api_origin(session.root));
    return request;
}

std::string api_address(const SessionPair& session, std::string_view path) {
    std::string address = serialize_url(session.root);
    address.append(path);
    return address;
}

}  // namespace

std::optional<Url> current_site_root(const AppHandle& app) {
    auto main = get_webview_window(app, MAIN_LABEL);
    if (!main) return std::nullopt;
    auto page = get_webview_url(*main);
    if (!page) return std::nullopt;
    Url root = std::move(*page);
    const std::string scheme = get_url_scheme(root);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    // Path, query and fragment are dropped, so a page deep in the site still yields the bare base
    // that api_address appends to.
    set_url_path(root, "");
    set_url_query(root, std::nullopt);
    set_url_fragment(root, std::nullopt);
    return root;
}

std::optional<std::string> session_cookie(const AppHandle& app, const Url& address) {
    auto main = get_webview_window(app, MAIN_LABEL);
    if (!main) return std::nullopt;
    auto cookies = get_cookies_for_url(*main, address);
    if (!cookies) {
        log_line("hotkeys: the cookie jar refused (" + format_shell_error(cookies.error()) + ")");
        return std::nullopt;
    }
    // The first cookie named exactly "tolvek_session" wins, and its value goes out as read.
    for (const Cookie& cookie : *cookies) {
        const std::string name = read_cookie_text(cookie.name);
        if (name == SESSION_COOKIE_NAME) return name + "=" + read_cookie_text(cookie.value);
    }
    return std::nullopt;
}

std::optional<SessionPair> address_with_session(const AppHandle& app) {
    // Each attempt rereads both the page address and the cookie, so a page that is still loading,
    // or a login that has not set the cookie yet, can still succeed on a later try.
    for (int attempt = 1; attempt <= SESSION_TRIES; ++attempt) {
        if (auto root = current_site_root(app)) {
            if (auto cookie = session_cookie(app, *root)) {
                return SessionPair{std::move(*root), std::move(*cookie)};
            }
        }
        // A stop is for endless loops; these tries run out soon anyway.
        if (attempt < SESSION_TRIES) (void)sleep_for(0, TRY_PAUSE_NS);
    }
    log_line("hotkeys: no address with a session after " + std::to_string(SESSION_TRIES) +
             " attempts");
    return std::nullopt;
}

HttpAgent api_agent() { return create_http_agent(API_TIMEOUT); }

std::string api_origin(const Url& root) {
    Url origin = root;
    origin.username.clear();
    origin.password.clear();
    std::string text = serialize_url(origin);
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

Result<HttpResponse, HttpError> api_get(const HttpAgent& agent, const SessionPair& session,
                                        std::string_view path) {
    HttpRequest request =
        with_session_headers(create_get_request(agent, api_address(session, path)), session);
    return send_request(std::move(request));
}

Result<HttpResponse, HttpError> api_post(const HttpAgent& agent, const SessionPair& session,
                                         std::string_view path, const JsonValue& body) {
    HttpRequest request =
        with_session_headers(create_post_request(agent, api_address(session, path)), session);
    (void)set_request_header(request, "Content-Type", "application/json");
    return send_request_with_body(std::move(request), write_json_text(body));
}

}  // namespace tolvek
