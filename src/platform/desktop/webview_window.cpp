#include "platform/desktop/webview_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QColor>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPalette>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <malloc.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/desktop/app_folders.h"
#include "platform/desktop/cookie_mirror.h"
#include "platform/desktop/custom_scheme.h"
#include "platform/desktop/downloads.h"
#include "platform/desktop/frame_extents.h"
#include "platform/desktop/main_thread.h"
#include "platform/desktop/shell_log.h"
#include "platform/desktop/window_fit.h"
#include "platform/system.h"

namespace tolvek::desktop {

namespace {

// The cookie database's reader: SQLite, no deep recursion.
constexpr std::size_t COOKIE_READ_STACK_SIZE = 1024 * 1024;

std::optional<Url> public_address(const QUrl& url) {
    auto parsed = parse_url(public_scheme_url(url).toString(QUrl::FullyEncoded).toStdString());
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

int whole_pixels(double logical) {
    return static_cast<int>(std::lround(std::max(0.0, std::min(logical, 1e6))));
}

Result<ShellWindow*, ShellError> live_window(const WebviewWindow& window) {
    if (!window.impl || !window.impl->window.get()) {
        return fail(ShellError{"the window \"" + (window.impl ? window.impl->label : "") +
                               "\" no longer exists"});
    }
    return window.impl->window.get().data();
}

template <class T>
using WindowWork = std::function<Result<T, ShellError>(ShellWindow&)>;

template <class T>
Result<T, ShellError> on_window(const WebviewWindow& window, WindowWork<T> work) {
    return call_on_main<T>([window, work = std::move(work)]() -> Result<T, ShellError> {
        auto live = live_window(window);
        if (!live) return fail(live.error());
        return work(**live);
    });
}

}  // namespace

Theme system_theme() {
    const QPalette palette = QGuiApplication::palette();
    return palette.color(QPalette::Window).lightness() <
                   palette.color(QPalette::WindowText).lightness()
               ? Theme::dark
               : Theme::light;
}

// ---- Page --------------------------------------------------------------------

namespace {

// The engine's start, the cookie read and the first requests free much of
// what they took, but the allocator keeps those pages. Once the first page is
// in and the start's requests have had their moment, they go back.
constexpr std::chrono::milliseconds START_UP_SETTLED{5'000};

void return_start_up_memory_once() {
    static bool scheduled = false;  // main thread
    if (scheduled) return;
    scheduled = true;
    QTimer::singleShot(START_UP_SETTLED, [] { ::malloc_trim(0); });
}

// window.open("") arrives as "about:blank#blocked", the web engine's name for
// an address it would not load; the page fills such a window in by script.
bool is_blank(const QUrl& url) {
    return url.isEmpty() ||
           url.adjusted(QUrl::RemoveFragment) == QUrl(QStringLiteral("about:blank"));
}

QUrl offline_page_url(const AppHandle& app) {
    return QUrl(QString::fromStdString(app.impl->offline_page.get()));
}

}  // namespace

bool opens_in_new_window(const QUrl& url) {
    const QString scheme = url.scheme();
    return is_blank(url) || scheme == QStringLiteral("http") || scheme == QStringLiteral("https") ||
           scheme == QStringLiteral("blob");
}

ShellPage::ShellPage(std::shared_ptr<WebviewWindow::Impl> window, QWebEngineProfile* profile,
                     WindowKind kind, QObject* parent)
    : QWebEnginePage(profile, parent), window_(window), kind_(kind) {
    connect(this, &QWebEnginePage::loadingChanged, this,
            [this](const QWebEngineLoadingInfo& info) { on_loading_changed(info); });
    connect(this, &QWebEnginePage::newWindowRequested, this,
            [this](QWebEngineNewWindowRequest& request) { on_new_window_requested(request); });
    if (kind_ == WindowKind::popup) {
        // window.close(): a sign-in popup ends itself once it is done.
        connect(this, &QWebEnginePage::windowCloseRequested, this, [this] {
            if (auto window = window_.lock(); window && window->window.get())
                window->window.get()->close();
        });
    }
}

bool ShellPage::navigation_allowed(const QUrl& url) {
    auto window = window_.lock();
    if (!window) return false;
    // An address the program cannot read is not one it can allow.
    auto address = public_address(url);
    if (!address) return false;
    const auto& handlers = window->app.impl->navigation_handlers;
    for (const auto& handler : handlers) {
        bool allowed = false;
        invoke_handler("a navigation handler",
                       [&] { allowed = handler(WebviewWindow{window}, *address); });
        if (!allowed) return false;
    }
    return true;
}

bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
    // The handlers judge what the window shows, not what its frames load; a
    // frame's link to another scheme goes nowhere, as the profile refuses
    // every scheme the web view does not serve itself.
    if (!is_main_frame) return true;
    if (navigation_allowed(url)) return true;
    // A popup whose first page was refused (handed to the browser) would
    // stay an empty window.
    if (kind_ == WindowKind::popup) {
        QTimer::singleShot(0, this, [window = window_] {
            if (auto live = window.lock(); live && live->window.get())
                live->window.get()->close_unless_shown();
        });
    }
    return false;
}

void ShellPage::on_new_window_requested(QWebEngineNewWindowRequest& request) {
    // target=_blank, window.open, a middle click or a form with a target:
    // judged like any navigation. An allowed address opens in a popup of the
    // shell, which keeps its opener (a sign-in popup reports back and closes
    // itself); a refused one has gone to the browser through the handlers.
    // Either way this page stays where it is.
    const QUrl url = request.requestedUrl();
    if (!opens_in_new_window(url)) return;
    // A blank page has nothing to judge yet; where a script sends it is.
    if (!is_blank(url) && !navigation_allowed(url)) return;
    auto window = window_.lock();
    if (!window) return;
    auto impl = std::make_shared<WebviewWindow::Impl>();
    impl->label = window->label + "-popup";
    impl->app = window->app;
    auto* popup = new ShellWindow(impl, profile(), WindowKind::popup);
    impl->window.get() = popup;
    {
        // Every popup is known, so that none outlives the profile.
        auto& popups = window->app.impl->popups.get();
        std::erase_if(popups, [](const QPointer<ShellWindow>& p) { return p.isNull(); });
        popups.emplace_back(popup);
    }
    const QRect wanted = request.requestedGeometry();
    popup->resize(wanted.width() > 0 && wanted.height() > 0 ? wanted.size() : QSize(800, 600));
    // Shown once a page of its own has loaded (ShellWindow::watch_first_page):
    // the web engine must never draw the blank page it starts with, which
    // the opener may fill in by script.
    request.openIn(popup->page());
}

void ShellPage::on_loading_changed(const QWebEngineLoadingInfo& info) {
    const bool ended = info.status() == QWebEngineLoadingInfo::LoadSucceededStatus ||
                       info.status() == QWebEngineLoadingInfo::LoadFailedStatus;
    if (kind_ == WindowKind::main && ended) return_start_up_memory_once();
    auto window = window_.lock();
    if (kind_ != WindowKind::main || !window || !window->app.impl->page_load) return;
    auto address = public_address(info.url());
    if (!address) return;
    PageLoadPayload payload;
    payload.url = std::move(*address);
    switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
            payload.event = PageLoadPayload::Event::started;
            break;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
        case QWebEngineLoadingInfo::LoadFailedStatus:
            // A failed load shows its error page at that address.
            payload.event = PageLoadPayload::Event::finished;
            break;
        default:
            // Stopped: refused or replaced, so that address never loaded.
            return;
    }
    const auto& handler = window->app.impl->page_load;
    invoke_handler("the page-load handler", [&] { handler(WebviewWindow{window}, payload); });
}

// ---- Context menu ----------------------------------------------------------------

namespace {

// What the page's menu offers: nothing that would open another window or tab,
// show the page's source or save it.
constexpr QWebEnginePage::WebAction WORKING_ACTIONS[] = {
    QWebEnginePage::Undo,
    QWebEnginePage::Redo,
    QWebEnginePage::Cut,
    QWebEnginePage::Copy,
    QWebEnginePage::Paste,
    QWebEnginePage::PasteAndMatchStyle,
    QWebEnginePage::SelectAll,
    QWebEnginePage::CopyLinkToClipboard,
    QWebEnginePage::CopyImageToClipboard,
    QWebEnginePage::CopyImageUrlToClipboard,
    QWebEnginePage::CopyMediaUrlToClipboard,
    QWebEnginePage::ToggleMediaControls,
    QWebEnginePage::ToggleMediaLoop,
    QWebEnginePage::ToggleMediaPlayPause,
    QWebEnginePage::ToggleMediaMute,
};

bool works_here(QWebEnginePage* page, const QAction* action) {
    for (const auto working : WORKING_ACTIONS) {
        if (page->action(working) == action) return true;
    }
    return false;
}

// Drops what does not work, then the separators left at an end or doubled.
void keep_working_entries(QMenu& menu, QWebEnginePage* page) {
    for (QAction* action : menu.actions()) {
        if (!action->isSeparator() && !works_here(page, action)) menu.removeAction(action);
    }
    QAction* previous = nullptr;
    for (QAction* action : menu.actions()) {
        if (action->isSeparator() && (!previous || previous->isSeparator())) {
            menu.removeAction(action);
            continue;
        }
        previous = action;
    }
    if (previous && previous->isSeparator()) menu.removeAction(previous);
}

}  // namespace

void ShellView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = createStandardContextMenu();
    keep_working_entries(*menu, page());
    if (menu->actions().isEmpty()) {
        delete menu;
        return;
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

// ---- Window ------------------------------------------------------------------

ShellWindow::ShellWindow(std::shared_ptr<WebviewWindow::Impl> window, QWebEngineProfile* profile,
                         WindowKind kind)
    : window_(std::move(window)), kind_(kind) {
    view_ = new ShellView(this);
    page_ = new ShellPage(window_, profile, kind_, view_);
    if (kind_ == WindowKind::popup) {
        setAttribute(Qt::WA_DeleteOnClose);
        connect(page_, &QWebEnginePage::titleChanged, this,
                [this](const QString& title) { setWindowTitle(title); });
        watch_first_page();
    }
    connect(page_, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
                on_renderer_ended(status, exit_code);
            });
    view_->setPage(page_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(view_);
    last_theme_ = system_theme();
}

namespace {

// How long a popup may go without a page of its own: a page that opens a
// blank popup and sends it to its address later (a sign-in popup while the
// request is made ready) has this long; a load under way holds it open.
constexpr std::chrono::seconds BLANK_POPUP_LIMIT{30};
// After a load that gave a popup no page (refused, unloadable, turned into a
// download, sent to an address that is no web page): a moment for the next.
constexpr std::chrono::milliseconds NO_PAGE_GRACE{1'000};

// A renderer that ends is followed by a reload this often in a minute; the
// next end within that minute leaves the offline page in the window.
constexpr std::size_t RELOADS_PER_MINUTE = 3;
constexpr std::chrono::seconds RELOAD_WINDOW{60};

// Freed web engine memory goes back to the system once popups have been
// closed and none has closed for a while.
constexpr std::chrono::milliseconds POPUPS_SETTLED{3'000};

void return_popup_memory_soon() {
    static QTimer* timer = nullptr;  // main thread; lives as long as the application
    if (!timer) {
        timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, [] { ::malloc_trim(0); });
    }
    timer->start(POPUPS_SETTLED);
}

const char* termination_text(QWebEnginePage::RenderProcessTerminationStatus status) {
    switch (status) {
        case QWebEnginePage::NormalTerminationStatus:
            return "it ended";
        case QWebEnginePage::AbnormalTerminationStatus:
            return "it ended abnormally";
        case QWebEnginePage::CrashedTerminationStatus:
            return "it crashed";
        case QWebEnginePage::KilledTerminationStatus:
            return "it was killed";
    }
    return "it ended";
}

// Loads from the event loop, after whatever the current handler still does.
void load_soon(QWebEnginePage* page, const QUrl& url) {
    if (url.isEmpty()) return;
    QTimer::singleShot(0, page, [page, url] { page->load(url); });
}

}  // namespace

ShellWindow::~ShellWindow() {
    delete page_;
    page_ = nullptr;
    delete view_;
    view_ = nullptr;
    if (kind_ == WindowKind::popup) return_popup_memory_soon();
}

void ShellWindow::watch_first_page() {
    first_page_timer_ = new QTimer(this);
    first_page_timer_->setSingleShot(true);
    connect(first_page_timer_, &QTimer::timeout, this, [this] { close_unless_shown(); });
    first_page_timer_->start(BLANK_POPUP_LIMIT);
    connect(page_, &QWebEnginePage::loadingChanged, this,
            [this](const QWebEngineLoadingInfo& info) { on_popup_loading(info); });
}

void ShellWindow::on_popup_loading(const QWebEngineLoadingInfo& info) {
    if (shown_page_) return;
    // The blank page a popup starts with is no page of its own: what a
    // script writes into it is never drawn (the web engine fails on it).
    const bool page = !is_blank(info.url());
    switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
            if (page) first_page_timer_->stop();
            return;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            if (page) {
                show_first_page();
                return;
            }
            break;
        case QWebEngineLoadingInfo::LoadFailedStatus:
            // The server's own answer with an error status is a page too.
            if (page && info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
                show_first_page();
                return;
            }
            break;
        default:
            break;
    }
    if (page || !first_page_timer_->isActive()) first_page_timer_->start(NO_PAGE_GRACE);
}

void ShellWindow::show_first_page() {
    shown_page_ = true;
    first_page_timer_->stop();
    // The title may have come before the window was there to take it.
    setWindowTitle(page_->title());
    show();
}

void ShellWindow::close_unless_shown() {
    if (kind_ == WindowKind::popup && !shown_page_) close();
}

void ShellWindow::on_renderer_ended(QWebEnginePage::RenderProcessTerminationStatus status,
                                    int exit_code) {
    const std::string what = "webview: the renderer of " + window_->label +
                             (kind_ == WindowKind::popup ? "'s popup" : "") + " ended (" +
                             termination_text(status) + ", exit code " + std::to_string(exit_code) +
                             ")";
    if (kind_ == WindowKind::popup) {
        shell_log(what + "; the popup closes");
        QTimer::singleShot(0, this, [this] { close(); });
        return;
    }
    const QUrl shown = page_->url();
    const auto now = std::chrono::steady_clock::now();
    while (!recoveries_.empty() && now - recoveries_.front() > RELOAD_WINDOW) {
        recoveries_.pop_front();
    }
    const QUrl offline = offline_page_url(window_->app);
    if (resume_at_) {
        shell_log(what + "; the offline page again");
        load_soon(page_, offline);
    } else if (recoveries_.size() < RELOADS_PER_MINUTE) {
        recoveries_.push_back(now);
        shell_log(what + "; reloading " + logged_address(shown));
        load_soon(page_, shown);
    } else {
        resume_at_ = shown;
        shell_log(what + " a " + std::to_string(RELOADS_PER_MINUTE + 1) +
                  "th time within a minute; the offline page stays until the window is reopened");
        load_soon(page_, offline);
    }
}

void ShellWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (kind_ != WindowKind::main || !resume_at_) return;
    // Reopened after its renderer ended too often: the page gets another go.
    const QUrl target = *resume_at_;
    resume_at_.reset();
    recoveries_.clear();
    shell_log("webview: " + window_->label + " was reopened; loading " + logged_address(target) +
              " again");
    load_soon(page_, target);
}

void ShellWindow::send(const WindowEvent& event) {
    if (kind_ != WindowKind::main) return;
    const auto& handlers = window_->app.impl->window_events;
    for (const auto& handler : handlers) {
        invoke_handler("a window-event handler", [&] { handler(WebviewWindow{window_}, event); });
    }
}

void ShellWindow::closeEvent(QCloseEvent* event) {
    if (kind_ == WindowKind::popup) {
        event->accept();
        return;
    }
    WindowEvent close;
    close.kind = WindowEvent::Kind::close_requested;
    close.close_request.impl = std::make_shared<CloseRequest::Impl>();
    send(close);
    if (close.close_request.impl->prevented) {
        event->ignore();
        return;
    }
    // Not kept open: the window closes for good and is no longer found.
    {
        auto& app = *window_->app.impl;
        MutexLock lock(app.registry_mutex);
        auto it = app.windows.find(window_->label);
        if (it != app.windows.end() && it->second == window_) app.windows.erase(it);
    }
    event->accept();
    deleteLater();
}

void ShellWindow::changeEvent(QEvent* event) {
    switch (event->type()) {
        case QEvent::ActivationChange:
            report_focus();
            break;
        case QEvent::PaletteChange:
        case QEvent::ApplicationPaletteChange:
        case QEvent::ThemeChange:
        case QEvent::StyleChange:
            report_theme();
            break;
        default:
            break;
    }
    QWidget::changeEvent(event);
}

void ShellWindow::report_focus() {
    const bool focused = isActiveWindow();
    if (last_focus_ == focused) return;
    last_focus_ = focused;
    WindowEvent event;
    event.kind = WindowEvent::Kind::focus_changed;
    event.focused = focused;
    send(event);
}

void ShellWindow::report_theme() {
    const Theme theme = system_theme();
    if (last_theme_ == theme) return;
    last_theme_ = theme;
    WindowEvent event;
    event.kind = WindowEvent::Kind::theme_changed;
    event.theme = theme;
    send(event);
}

// ---- Creation ------------------------------------------------------------------

namespace {

// Cookies and storage go only to a folder of the user's own: one that others
// may write to is closed first, and another user's is not used at all (the
// web view keeps them in memory then, and standard error says why).
bool data_folder_is_the_users(const AppHandle& app) {
    auto data = app_folder(data_home(), app_identifier(app));
    if (!data || !create_dir_all(*data)) return true;  // reported where it is made
    auto own = make_folder_private(*data);
    if (own || own.error().code != EPERM) return true;
    shell_log("the data folder " + format_io_error(own.error()) +
              "; the web view keeps its cookies and storage in memory only");
    return false;
}

}  // namespace

Result<QWebEngineProfile*, ShellError> create_profile(
    const AppHandle& app, const std::optional<std::string>& user_agent, bool incognito,
    const std::vector<std::pair<std::string, ProtocolHandler>>& protocols) {
    auto mirror = std::make_shared<CookieMirror>();
    QWebEngineProfile* profile = nullptr;
    if (incognito || !data_folder_is_the_users(app)) {
        profile = new QWebEngineProfile();
    } else {
        const std::string& identifier = app_identifier(app);
        auto data = app_folder(data_home(), identifier);
        auto cache = app_folder(cache_home(), identifier);
        if (!data) return fail(ShellError{"the web view's data folder: " + data.error().message});
        if (!cache)
            return fail(ShellError{"the web view's cache folder: " + cache.error().message});
        const std::string storage = *data + "/webview";
        const std::string cache_folder = *cache + "/webview";
        for (const auto& folder : {storage, cache_folder}) {
            auto made = create_dir_all(folder);
            if (!made) {
                return fail(ShellError{"the folder " + folder +
                                       " cannot be made: " + format_io_error(made.error())});
            }
        }
        // Read while the web engine starts, on a thread of its own: the page
        // does not need it, and it is done before the store loads its cookies
        // (and so opens the file) below.
        const std::string file = storage + "/Cookies";
        auto reading = spawn_thread_with_stack<std::optional<std::string>>(
            COOKIE_READ_STACK_SIZE, "cookie_read",
            [mirror, file] { return mirror->load_database(file); });
        profile = new QWebEngineProfile(QStringLiteral("default"));
        profile->setPersistentStoragePath(QString::fromStdString(storage));
        profile->setCachePath(QString::fromStdString(cache_folder));
        profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
        std::optional<std::string> error;
        if (reading) {
            auto read = join_thread(std::move(*reading));
            error = read ? std::move(*read) : std::optional<std::string>(read.error().message);
        } else {
            error = mirror->load_database(file);
        }
        if (error) {
            app.impl->log_after_setup.get().push_back(
                "cookies: the stored cookies could not be read: " + *error);
        }
    }
    if (user_agent) profile->setHttpUserAgent(QString::fromStdString(*user_agent));
    // A dropped link or file is the page's to handle; the view never
    // navigates to it by itself.
    profile->settings()->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    // A scheme the web view does not serve (mailto:, tel:, a custom one) is
    // never handed to the desktop's opener by the web view itself, from any
    // frame, clicked or not: addresses leave only through the navigation
    // handlers and the outside opener.
    profile->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    install_custom_schemes(profile, app, protocols);
    if (!protocols.empty()) {
        app.impl->offline_page.get() = "http://" + protocols.front().first + ".localhost/offline";
    }
    follow_downloads(profile, app);
    mirror->follow(profile->cookieStore());
    profile->cookieStore()->loadAllCookies();
    app.impl->cookies = mirror;
    app.impl->profile.get() = profile;
    return profile;
}

namespace {

// Calls `answered` once, from the event loop, when the page's load has its
// answer: the page commits to it (its address changes), or the load ends.
void when_answered(QWebEnginePage* page, std::function<void()> answered) {
    auto connections = std::make_shared<std::vector<QMetaObject::Connection>>();
    auto once = [page, connections, answered = std::move(answered)] {
        for (const auto& connection : *connections) QObject::disconnect(connection);
        QTimer::singleShot(0, page, answered);
    };
    connections->push_back(QObject::connect(page, &QWebEnginePage::urlChanged, page, once));
    connections->push_back(QObject::connect(
        page, &QWebEnginePage::loadingChanged, page, [once](const QWebEngineLoadingInfo& info) {
            if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus) {
                once();
            }
        }));
}

// Claims the label for the window: one lock for the look and the insert, so
// that two windows can never share a label.
bool register_window(const AppHandle& app, const std::shared_ptr<WebviewWindow::Impl>& window) {
    MutexLock lock(app.impl->registry_mutex);
    return app.impl->windows.emplace(window->label, window).second;
}

// The screen the window opens on: the one under the pointer, else the
// primary one.
QScreen* opening_screen() {
    if (QScreen* under = QGuiApplication::screenAt(QCursor::pos())) return under;
    return QGuiApplication::primaryScreen();
}

// Title, size, size limits and place. The configured size and minimum hold
// where they fit the work area of the screen the window opens on, with the
// window manager's frame; on a smaller area both shrink to fit, so that the
// frame and its buttons are on the screen.
void set_frame(ShellWindow& window, const WindowConfig& config) {
    window.setWindowTitle(QString::fromStdString(config.title));
    const FitSize wanted{whole_pixels(config.width), whole_pixels(config.height)};
    std::optional<FitSize> minimum;
    if (config.min_width || config.min_height) {
        minimum = FitSize{whole_pixels(config.min_width.value_or(0)),
                          whole_pixels(config.min_height.value_or(0))};
    }
    FirstFrame fitted{wanted, minimum, std::nullopt};
    if (QScreen* screen = opening_screen()) {
        const QRect area = screen->availableGeometry();
        const FrameMargins frame =
            expected_frame_margins(window, screen->devicePixelRatio()).value_or(FrameMargins{});
        fitted = fit_first_frame(wanted, minimum, config.center,
                                 {area.x(), area.y(), area.width(), area.height()}, frame);
    }
    const QSize size(fitted.size.width, fitted.size.height);
    if (fitted.at) {
        // The window's own place, not its frame's: Qt would count the frame
        // it does not know yet as none.
        window.setGeometry(fitted.at->x, fitted.at->y, size.width(), size.height());
    } else {
        window.resize(size);
    }
    if (fitted.minimum) window.setMinimumSize(fitted.minimum->width, fitted.minimum->height);
    if (config.max_width || config.max_height) {
        window.setMaximumSize(whole_pixels(config.max_width.value_or(QWIDGETSIZE_MAX)),
                              whole_pixels(config.max_height.value_or(QWIDGETSIZE_MAX)));
    }
    if (!config.resizable) window.setFixedSize(size);
    if (!config.center && config.x && config.y) {
        window.move(whole_pixels(*config.x), whole_pixels(*config.y));
    }
}

// What shows before the page paints, and whether drops reach the window.
void set_surface(ShellWindow& window, const WindowConfig& config) {
    if (config.background_color) {
        const auto& c = *config.background_color;
        const QColor color(c.red, c.green, c.blue, c.alpha);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, color);
        window.setPalette(palette);
        window.setAutoFillBackground(true);
        window.page()->setBackgroundColor(color);
    }
    if (!config.drag_drop_enabled) window.setAcceptDrops(false);
}

// Nothing when a relative page has no web application to resolve against.
std::optional<Url> start_page(const WindowConfig& config, const std::optional<Url>& app_url) {
    if (const Url* address = std::get_if<Url>(&config.url)) return *address;
    if (!app_url) return std::nullopt;
    auto resolved = resolve_start_page(config.url, *app_url);
    if (!resolved) return std::nullopt;
    return std::move(*resolved);
}

}  // namespace

Result<bool, ShellError> create_window(const AppHandle& app, const WindowConfig& config,
                                       QWebEngineProfile* profile, std::function<void()> answered) {
    auto impl = std::make_shared<WebviewWindow::Impl>();
    impl->label = config.label;
    impl->app = app;
    if (!register_window(app, impl)) {
        return fail(ShellError{"a window with the label \"" + config.label + "\" already exists"});
    }
    auto* window = new ShellWindow(impl, profile);
    impl->window.get() = window;
    set_frame(*window, config);
    set_surface(*window, config);
    const std::optional<Url> start = start_page(config, app.impl->app_url);
    if (start) {
        when_answered(window->page(), std::move(answered));
        window->page()->load(QUrl(QString::fromStdString(serialize_url(*start))));
    }
    if (config.visible) window->show();
    return start.has_value();
}

}  // namespace tolvek::desktop

// ---- The web-view operations of the platform header ------------------------------

namespace tolvek {

using desktop::on_window;
using desktop::ShellWindow;

std::optional<WebviewWindow> get_webview_window(const AppHandle& app, std::string_view label) {
    if (!app.impl) return std::nullopt;
    MutexLock lock(app.impl->registry_mutex);
    auto it = app.impl->windows.find(std::string(label));
    if (it == app.impl->windows.end()) return std::nullopt;
    return WebviewWindow{it->second};
}

WebviewWindow clone_webview_window(const WebviewWindow& window) { return window; }

std::string window_label(const WebviewWindow& window) {
    return window.impl ? window.impl->label : std::string();
}

AppHandle window_app_handle(const WebviewWindow& window) {
    return window.impl ? window.impl->app : AppHandle{};
}

Result<void, ShellError> show_window(const WebviewWindow& window) {
    return on_window<void>(window, [](ShellWindow& w) -> Result<void, ShellError> {
        w.show();
        return {};
    });
}

Result<void, ShellError> hide_window(const WebviewWindow& window) {
    return on_window<void>(window, [](ShellWindow& w) -> Result<void, ShellError> {
        w.hide();
        return {};
    });
}

Result<void, ShellError> unminimize_window(const WebviewWindow& window) {
    return on_window<void>(window, [](ShellWindow& w) -> Result<void, ShellError> {
        if (w.isMinimized()) w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
        return {};
    });
}

Result<void, ShellError> focus_window(const WebviewWindow& window) {
    return on_window<void>(window, [](ShellWindow& w) -> Result<void, ShellError> {
        w.raise();
        w.activateWindow();
        return {};
    });
}

Result<bool, ShellError> is_window_visible(const WebviewWindow& window) {
    return on_window<bool>(
        window, [](ShellWindow& w) -> Result<bool, ShellError> { return w.isVisible(); });
}

Result<NativeWindowHandle, ShellError> get_window_handle(const WebviewWindow& window) {
    return on_window<NativeWindowHandle>(
        window, [](ShellWindow& w) -> Result<NativeWindowHandle, ShellError> {
            NativeWindowHandle handle;
            if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
                handle.kind = NativeWindowHandle::Kind::x11;
                handle.id = static_cast<std::uint64_t>(w.winId());
            }
            return handle;
        });
}

Result<Theme, ShellError> get_window_theme(const WebviewWindow& window) {
    return on_window<Theme>(
        window, [](ShellWindow&) -> Result<Theme, ShellError> { return desktop::system_theme(); });
}

void prevent_window_close(const CloseRequest& request) {
    if (request.impl) request.impl->prevented = true;
}

Result<Url, ShellError> get_webview_url(const WebviewWindow& webview) {
    return on_window<Url>(webview, [](ShellWindow& w) -> Result<Url, ShellError> {
        const QUrl url = w.page()->url();
        if (url.isEmpty()) return fail(ShellError{"the web view has no address yet"});
        auto parsed =
            parse_url(desktop::public_scheme_url(url).toString(QUrl::FullyEncoded).toStdString());
        if (!parsed) return fail(ShellError{"the web view's address: " + parsed.error().message});
        return std::move(*parsed);
    });
}

Result<void, ShellError> navigate_webview(const WebviewWindow& webview, const Url& url) {
    std::string text = serialize_url(url);
    return on_window<void>(webview, [text](ShellWindow& w) -> Result<void, ShellError> {
        const QUrl target(QString::fromStdString(text), QUrl::StrictMode);
        if (!target.isValid()) {
            return fail(ShellError{"the address cannot be loaded: " + address_for_log(text)});
        }
        w.page()->load(target);
        return {};
    });
}

Result<std::vector<Cookie>, ShellError> get_cookies_for_url(const WebviewWindow& webview,
                                                            const Url& url) {
    // The mirror answers from any thread without waiting for the main one.
    if (!webview.impl || !webview.impl->app.impl) {
        return fail(ShellError{"the web view no longer exists"});
    }
    if (desktop::main_loop_closed()) return fail(desktop::loop_closed_error());
    const auto& mirror = webview.impl->app.impl->cookies;
    if (!mirror) return fail(ShellError{"the cookie store is not open"});
    return mirror->cookies_for(url);
}

std::string read_cookie_text(std::string_view raw) { return std::string(raw); }

}  // namespace tolvek
