#pragma once

// The web application's session as the desktop API calls need it: the root of
// the page that the main window shows now, the "tolvek_session" cookie that
// the web view holds for it, and the common form of every desktop API call.
// Nothing here keeps state between calls; everything runs on the caller's
// background thread (the web view's reads wait for the main thread).

#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/shell.h"
#include "platform/url.h"

namespace tolvek {

// Where a desktop API call goes and whose session it carries.
struct SessionPair {
    Url root;            // http or https, path "/", no query, no fragment
    std::string cookie;  // the "Cookie" header value: "tolvek_session=<value>"
};

// The root of the main window's page, or nothing (no window, an unreadable
// address, a scheme other than http and https).
std::optional<Url> current_site_root(const AppHandle& app);
// "tolvek_session=<value>" of the first such cookie the web view would send to
// the address, or nothing.
std::optional<std::string> session_cookie(const AppHandle& app, const Url& address);
// The two together, with up to 10 tries 300 ms apart.
std::optional<SessionPair> address_with_session(const AppHandle& app);
// A fresh agent with the 5-second overall time-out of the short API calls.
HttpAgent api_agent();

// The "Origin" of a root: scheme, host and any non-default port. Unlike the
// root, it never carries a user name or password, which an origin cannot hold.
std::string api_origin(const Url& root);
// The desktop API's common form: the root's text followed directly by the
// relative path; "Cookie", "Origin" and, for the POST, "Content-Type"
// "application/json" with the compact JSON text as the body, in that order.
Result<HttpResponse, HttpError> api_get(const HttpAgent& agent, const SessionPair& session,
                                        std::string_view path);
Result<HttpResponse, HttpError> api_post(const HttpAgent& agent, const SessionPair& session,
                                         std::string_view path, const JsonValue& body);

}  // namespace tolvek
