#pragma once

// The program's custom URI schemes. A page addresses a scheme S as
// http://S.localhost/...; the web view cannot serve plain http itself, so
// every request to that host is redirected, before it leaves the web view, to
// S://localhost/..., which a scheme handler answers through the program's
// protocol handler. Addresses are reported back in the http form, so the page
// reads as http://S.localhost/... wherever the program sees it. The host is
// also kept off the resolver, so nothing addressed to it can reach the
// network even if a request got past the redirect.

#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/shell.h"

class QWebEngineProfile;

namespace tolvek::desktop {

// A scheme name the program may take: lower-case, URL syntax, none of the web
// view's own.
bool is_valid_custom_scheme(std::string_view scheme);

// Registers the schemes with the web view; before the GUI application exists.
Result<void, ShellError> register_custom_schemes(const std::vector<std::string>& schemes);

// The Chromium switch that makes the schemes' local hosts unresolvable.
std::string local_host_resolver_rules();

// S://localhost/... for an address on S.localhost (any scheme, any port).
std::optional<QUrl> internal_scheme_url(const QUrl& url);
// http://S.localhost/... for S://localhost/...; any other address unchanged.
QUrl public_scheme_url(const QUrl& url);
// The address as a log line may show it: scheme, host, port and path.
std::string logged_address(const QUrl& url);

class LocalHostInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

class SchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    SchemeHandler(AppHandle app, ProtocolHandler handler, QObject* parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    AppHandle app_;
    ProtocolHandler handler_;
};

// Installs the interceptor and the handlers on the profile.
void install_custom_schemes(QWebEngineProfile* profile, const AppHandle& app,
                            const std::vector<std::pair<std::string, ProtocolHandler>>& protocols);

}  // namespace tolvek::desktop
