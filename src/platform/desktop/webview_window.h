#pragma once

// A window of the shell: a top-level widget around one web view, created from
// its WindowConfig. It turns Qt's window and page events into the program's
// window events, page loads and navigation questions.

#include <QWebEnginePage>
#include <QWidget>

#include <memory>
#include <optional>

#include "platform/desktop/app_state.h"
#include "platform/window_definition.h"

class QWebEngineLoadingInfo;
class QWebEngineNewWindowRequest;
class QWebEngineProfile;
class QWebEngineView;

namespace tolvek::desktop {

// A window of the shell is the main kind (created from its definition,
// registered under its label) or a popup that a page opened; a popup keeps
// its opener, closes for good and reports neither window events nor page
// loads.
enum class WindowKind { main, popup };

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
    bool shows_nothing_yet() const;

    std::weak_ptr<WebviewWindow::Impl> window_;
    WindowKind kind_;
};

class ShellWindow : public QWidget {
public:
    ShellWindow(std::shared_ptr<WebviewWindow::Impl> window, QWebEngineProfile* profile,
                WindowKind kind = WindowKind::main);

    ShellPage* page() const { return page_; }
    QWebEngineView* view() const { return view_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void send(const WindowEvent& event);
    void report_focus();
    void report_theme();

    std::shared_ptr<WebviewWindow::Impl> window_;
    WindowKind kind_;
    QWebEngineView* view_ = nullptr;
    ShellPage* page_ = nullptr;
    std::optional<bool> last_focus_;
    std::optional<Theme> last_theme_;
};

// The desktop's colour scheme: dark when the application palette's window
// background is darker than its text.
Theme system_theme();

// Whether a new window is made for an address: web pages, and the blank or
// blob pages that a script fills in. Anything else has nothing to show there.
bool opens_in_new_window(const QUrl& url);

// Creates the window hidden (or shown when the definition says so) and
// registers it under its label. Main thread.
Result<void, ShellError> create_window(const AppHandle& app, const WindowConfig& config,
                                       QWebEngineProfile* profile);

// The profile of every web view: persistent storage under the application's
// data folder, the user agent, the custom schemes and the cookie mirror.
// Main thread, once.
Result<QWebEngineProfile*, ShellError> create_profile(
    const AppHandle& app, const std::optional<std::string>& user_agent, bool incognito,
    const std::vector<std::pair<std::string, ProtocolHandler>>& protocols);

}  // namespace tolvek::desktop
