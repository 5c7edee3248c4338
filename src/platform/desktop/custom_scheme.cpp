#include "platform/desktop/custom_scheme.h"

#include <QBuffer>
#include <QMap>
#include <QPointer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <algorithm>
#include <array>
#include <memory>

#include "platform/desktop/app_state.h"
#include "platform/desktop/main_thread.h"
#include "platform/url.h"

namespace tolvek::desktop {

namespace {

constexpr std::string_view LOCAL_HOST_SUFFIX = ".localhost";

// Set once by register_custom_schemes, before any other thread exists.
std::vector<std::string>& schemes() {
    // The list is allocated once and never destroyed, so the reference stays valid for the whole
    // life of the process.
    static auto* list = new std::vector<std::string>;
    return *list;
}

// Gives the first registered scheme S for which is_local_host_of accepts the lower-cased host, or
// nothing when no scheme matches.
std::optional<std::string> scheme_of_local_host(const QString& host) {
    // The same test as the navigation guard's, on the host as the web view
    // writes it (lower case, A-labels).
    const std::string text = host.toLower().toStdString();
    for (const auto& known : schemes()) {
        if (is_local_host_of(text, known)) return known;
    }
    return std::nullopt;
}

bool is_custom_scheme(const QString& scheme) {
    std::string text = scheme.toStdString();
    return std::find(schemes().begin(), schemes().end(), text) != schemes().end();
}

}  // namespace

// Examples: "my-app" and "a1.b" pass. "App" and "1app" fail on their first character, "my_app"
// fails on '_', and "https" fails as one of the 16 reserved names.
bool is_valid_custom_scheme(std::string_view scheme) {
    static constexpr std::array<std::string_view, 16> RESERVED = {
        "http",        "https",      "ws",       "wss",         "file",   "ftp",
        "data",        "blob",       "about",    "javascript",  "chrome", "qrc",
        "view-source", "filesystem", "devtools", "chrome-error"};
    if (scheme.empty() || scheme.front() < 'a' || scheme.front() > 'z') return false;
    for (char c : scheme) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return std::find(RESERVED.begin(), RESERVED.end(), scheme) == RESERVED.end();
}

// Stops at the first invalid name, so names earlier in the list stay registered. A name already in
// the list is skipped rather than registered twice.
Result<void, ShellError> register_custom_schemes(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (!is_valid_custom_scheme(name)) {
            return fail(ShellError{"the URI scheme \"" + name + "\" cannot be registered"});
        }
        if (std::find(schemes().begin(), schemes().end(), name) != schemes().end()) continue;
        QWebEngineUrlScheme scheme(QByteArray::fromStdString(name));
        scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
        // No flags: the pages are served to their own origin only.
        scheme.setFlags({});
        QWebEngineUrlScheme::registerScheme(scheme);
        schemes().push_back(name);
    }
    return {};
}

// For schemes {"app", "doc"} this gives "MAP app.localhost ~NOTFOUND,MAP app.localhost.
// ~NOTFOUND,MAP doc.localhost ~NOTFOUND,MAP doc.localhost. ~NOTFOUND". The second rule of each
// pair covers the host written with a trailing dot. With no schemes registered the result is
// empty.
std::string local_host_resolver_rules() {
    std::string rules;
    for (const auto& scheme : schemes()) {
        if (!rules.empty()) rules += ',';
        std::string host = scheme + std::string(LOCAL_HOST_SUFFIX);
        rules += "MAP " + host + " ~NOTFOUND,MAP " + host + ". ~NOTFOUND";
    }
    return rules;
}

std::optional<QUrl> internal_scheme_url(const QUrl& url) {
    auto scheme = scheme_of_local_host(url.host());
    // An address that already uses a custom scheme gets no rewrite, so a request that was already
    // redirected is not redirected again.
    if (!scheme || is_custom_scheme(url.scheme())) return std::nullopt;
    QUrl internal;
    internal.setScheme(QString::fromStdString(*scheme));
    internal.setHost(QStringLiteral("localhost"));
    internal.setPath(url.path(QUrl::FullyEncoded), QUrl::TolerantMode);
    if (url.hasQuery()) internal.setQuery(url.query(QUrl::FullyEncoded), QUrl::TolerantMode);
    if (url.hasFragment()) {
        internal.setFragment(url.fragment(QUrl::FullyEncoded), QUrl::TolerantMode);
    }
    return internal;
}

QUrl public_scheme_url(const QUrl& url) {
    if (!is_custom_scheme(url.scheme()) || url.host() != QStringLiteral("localhost")) return url;
    QUrl out = url;
    out.setHost(url.scheme() + QString::fromUtf8(LOCAL_HOST_SUFFIX.data(),
                                                 static_cast<qsizetype>(LOCAL_HOST_SUFFIX.size())));
    out.setScheme(QStringLiteral("http"));
    out.setPort(-1);
    return out;
}

std::string logged_address(const QUrl& url) {
    if (url.isEmpty()) return "(no address)";
    // One rule for every logged address, the web view's included.
    return address_for_log(public_scheme_url(url).toString(QUrl::FullyEncoded).toStdString());
}

void LocalHostInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info) {
    auto internal = internal_scheme_url(info.requestUrl());
    if (!internal) return;
    // Only requests without a body can be redirected; the others never leave.
    const QByteArray method = info.requestMethod();
    // GET and HEAD carry no body, so they can be redirected. Any other method to a scheme's local
    // host is blocked instead.
    if (method == "GET" || method == "HEAD") {
        info.redirect(*internal);
    } else {
        info.block(true);
    }
}

SchemeHandler::SchemeHandler(AppHandle app, ProtocolHandler handler, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), app_(std::move(app)), handler_(std::move(handler)) {}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    ProtocolRequest request;
    request.method = job->requestMethod().toStdString();
    request.url = public_scheme_url(job->requestUrl()).toString(QUrl::FullyEncoded).toStdString();
    const auto headers = job->requestHeaders();
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        request.headers.emplace_back(it.key().toStdString(), it.value().toStdString());
    }

    // The responder may be called later and from any thread; the job may be
    // gone by then, and only the first answer counts.
    struct Pending {
        QPointer<QWebEngineUrlRequestJob> job;
        bool answered = false;
    };
    // All copies of the responder share this one Pending record. Because deliver always runs on
    // the main thread, the record's flag and job pointer are only touched there.
    auto pending = std::make_shared<Pending>();
    pending->job = job;
    ProtocolResponder responder = [pending](ProtocolResponse response) {
        auto deliver = [pending, response = std::move(response)] {
            // The QPointer turns null once Qt destroys the job. After the first delivery, every
            // later call returns here without touching the job.
            if (pending->answered || !pending->job) return;
            pending->answered = true;
            QWebEngineUrlRequestJob* target = pending->job;
            // Any status below 200 or from 400 up fails the job, and the body is discarded. 404
            // becomes UrlNotFound; every other such status becomes RequestFailed.
            if (response.status < 200 || response.status >= 400) {
                target->fail(response.status == 404 ? QWebEngineUrlRequestJob::UrlNotFound
                                                    : QWebEngineUrlRequestJob::RequestFailed);
                return;
            }
            QByteArray content_type = "application/octet-stream";
            // The match ignores case and the loop does not stop early, so the last Content-Type
            // header wins. Without one, the type stays application/octet-stream.
            for (const auto& [name, value] : response.headers) {
                if (QByteArray::fromStdString(name).compare("content-type", Qt::CaseInsensitive) ==
                    0) {
                    content_type = QByteArray::fromStdString(value);
                }
            }
            // The buffer is parented to the job, so it is deleted together with the job.
            auto* body = new QBuffer(target);
            body->setData(QByteArray::fromStdString(response.body));
            target->reply(content_type, body);
        };
        if (is_main_thread()) {
            deliver();
        } else {
            post_to_main(std::move(deliver));
        }
    };
    // The lambda captures by reference and runs before requestStarted returns, so moving request
    // and responder into the handler is done while both are still alive.
    invoke_handler("the custom scheme's handler",
                   [&] { handler_(app_, std::move(request), std::move(responder)); });
}

void install_custom_schemes(QWebEngineProfile* profile, const AppHandle& app,
                            const std::vector<std::pair<std::string, ProtocolHandler>>& protocols) {
    // Lives as long as the profile; Qt does not take it over.
    profile->setUrlRequestInterceptor(new LocalHostInterceptor(profile));
    for (const auto& [scheme, handler] : protocols) {
        profile->installUrlSchemeHandler(QByteArray::fromStdString(scheme),
                                         new SchemeHandler(app, handler, profile));
    }
}

}  // namespace tolvek::desktop
