#pragma once

// A window of the shell: a top-level widget around one web view, created from
// its WindowConfig. It turns Qt's window and page events into the program's
// window events, page loads and navigation questions.

#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include "platform/desktop/app_state.h"
#include "platform/window_definition.h"

class QTimer;
class QWebEngineLoadingInfo;
class QWebEngineNewWindowRequest;
class QWebEngineProfile;

namespace tolvek::desktop {

// A window of the shell is the main kind (created from its definition,
// registered under its label) or a popup that a page opened; a popup keeps
// its opener, closes for good and reports neither window events nor page
// loads. A popup stays hidden until a page of its own has loaded in it, and
// closes itself when none comes.
enum class WindowKind { main, popup };

// The web view of a shell window: its context menu keeps only what works in
// the shell (editing, copying, the media controls).
class ShellView : public QWebEngineView {
public:
    using QWebEngineView::QWebEngineView;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};

class ShellPage : public QWebEnginePage {
public:
    ShellPage(std::shared_ptr<WebviewWindow::Impl> window, QWebEngineProfile* profile,
              WindowKind kind, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;

private:
    void on_loading_changed(const QWebEngineLoadingInfo& info);
    void on_new_window_requested(QWebEngineNewWindowRequest& request);
    bool navigation_allowed(const QUrl& url);

    std::weak_ptr<WebviewWindow::Impl> window_;
    WindowKind kind_;
};

class ShellWindow : public QWidget {
public:
    ShellWindow(std::shared_ptr<WebviewWindow::Impl> window, QWebEngineProfile* profile,
                WindowKind kind = WindowKind::main);
    // The page goes before its view, the view before the window.
    ~ShellWindow() override;

    ShellPage* page() const { return page_; }
    QWebEngineView* view() const { return view_; }

    // A popup that has not shown a page of its own closes; one that has
    // stays. Main thread.
    void close_unless_shown();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void send(const WindowEvent& event);
    void report_focus();
    void report_theme();
    void watch_first_page();
    void on_popup_loading(const QWebEngineLoadingInfo& info);
    void show_first_page();
    void on_renderer_ended(QWebEnginePage::RenderProcessTerminationStatus status, int exit_code);

    std::shared_ptr<WebviewWindow::Impl> window_;
    WindowKind kind_;
    ShellView* view_ = nullptr;
    ShellPage* page_ = nullptr;
    std::optional<bool> last_focus_;
    std::optional<Theme> last_theme_;
    // A popup: closes it when no page of its own has come in time.
    QTimer* first_page_timer_ = nullptr;
    bool shown_page_ = false;
    // The main window: when its renderer ended lately, and, once it ended
    // too often, the address to load again when the window is reopened.
    std::deque<std::chrono::steady_clock::time_point> recoveries_;
    std::optional<QUrl> resume_at_;
};

// The desktop's colour scheme: dark when the application palette's window
// background is darker than its text.
Theme system_theme();

// Whether a new window is made for an address: web pages, and the blank or
// blob pages that a script fills in. Anything else has nothing to show there.
bool opens_in_new_window(const QUrl& url);

// Creates the window hidden (or shown when the definition says so) and
// registers it under its label. Main thread.
// Whether it starts loading a page; then `answered` is called once, on the
// main thread, when that page has its answer (it commits, or its load ends).
Result<bool, ShellError> create_window(const AppHandle& app, const WindowConfig& config,
                                       QWebEngineProfile* profile, std::function<void()> answered);

// The profile of every web view: persistent storage under the application's
// data folder, the user agent, the custom schemes and the cookie mirror.
// Main thread, once.
Result<QWebEngineProfile*, ShellError> create_profile(
    const AppHandle& app, const std::optional<std::string>& user_agent, bool incognito,
    const std::vector<std::pair<std::string, ProtocolHandler>>& protocols);

}  // namespace tolvek::desktop
