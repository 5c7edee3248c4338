#pragma once

// What the desktop platform keeps behind the opaque handles of the platform
// headers. Internal to src/platform/desktop/: the later services of this
// platform (notifications, hotkeys, the updater) reach the application
// through it.

#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/desktop/cookie_rules.h"
#include "platform/desktop/main_thread.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "platform/system.h"
#include "platform/tray.h"
#include "platform/webview.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWebEngineProfile;

namespace tolvek::desktop {
class ShellWindow;
class CookieMirror;
}  // namespace tolvek::desktop

namespace tolvek {

struct Plugin::Impl {
    std::string name;
    SecondLaunchHandler second_launch;                   // the single-instance guard
    std::vector<NavigationHandler> navigation_handlers;  // a program's own plugin
    std::optional<std::vector<std::string>> autostart_args;
    // Runs on the main thread once the GUI application exists, before the
    // windows are created; an error stops the start.
    PluginStartHook on_start;
    // Runs first in run_app, before the single-instance guard.
    PluginLaunchHook on_launch;
};

struct PluginBuilder::Impl {
    std::string name;
    std::vector<NavigationHandler> navigation_handlers;
    PluginStartHook on_start;
    PluginLaunchHook on_launch;
};

struct AppBuilder::Impl {
    std::vector<Plugin> plugins;
    PageLoadHandler page_load;
    std::vector<std::pair<std::string, ProtocolHandler>> protocols;
    SetupHook setup;
    std::vector<WindowEventHandler> window_events;
};

struct AppHandle::Impl {
    // Set by run_app before anything else can see the handle; read-only after.
    std::shared_ptr<const ShellContext> context;
    std::optional<Url> app_url;
    PageLoadHandler page_load;
    std::vector<NavigationHandler> navigation_handlers;
    std::vector<WindowEventHandler> window_events;
    std::optional<std::vector<std::string>> autostart_args;

    Mutex managed_mutex;
    std::map<std::type_index, std::shared_ptr<void>> managed TOLVEK_GUARDED_BY(managed_mutex);

    // Written on the main thread, read from any thread under the mutex.
    Mutex registry_mutex;
    std::map<std::string, std::shared_ptr<WebviewWindow::Impl>> windows
        TOLVEK_GUARDED_BY(registry_mutex);
    std::map<std::string, std::shared_ptr<TrayIcon::Impl>> trays TOLVEK_GUARDED_BY(registry_mutex);

    desktop::MainThreadOnly<QWebEngineProfile*> profile{nullptr};
    // The windows that pages opened and that are not deleted yet; they go
    // before the profile at the end.
    desktop::MainThreadOnly<std::vector<QPointer<desktop::ShellWindow>>> popups;
    // The shell's offline page (http://S.localhost/offline for the first
    // custom scheme S), shown where a page cannot be brought back; empty
    // without a custom scheme. Set with the profile.
    desktop::MainThreadOnly<std::string> offline_page;
    // Set on the main thread before the setup hook runs, so before any thread
    // of the program exists; the mirror itself is thread-safe.
    std::shared_ptr<desktop::CookieMirror> cookies;
    // What went wrong before the log file exists (it is opened by the setup
    // hook); logged right after it.
    desktop::MainThreadOnly<std::vector<std::string>> log_after_setup;
};

struct WebviewWindow::Impl {
    std::string label;
    AppHandle app;
    desktop::MainThreadOnly<QPointer<desktop::ShellWindow>> window;
};

struct CloseRequest::Impl {
    bool prevented = false;
};

struct MenuItem::Impl {
    enum class Kind { item, check, separator };
    std::string id;
    Kind kind = Kind::item;
    desktop::MainThreadOnly<QPointer<QAction>> action;
};

struct Menu::Impl {
    desktop::MainThreadOnly<QPointer<QMenu>> menu;
    Mutex mutex;
    std::vector<MenuItem> items TOLVEK_GUARDED_BY(mutex);
    // Set when a tray takes the menu.
    desktop::MainThreadOnly<std::function<void(const std::string& id)>> on_item;
};

struct TrayBuilder::Impl {
    std::string id;
    std::optional<RgbaImage> icon;
    std::optional<std::string> tooltip;
    std::optional<Menu> menu;
    bool menu_on_left_click = true;
    TrayMenuHandler menu_handler;
    TrayClickHandler click_handler;
};

struct TrayIcon::Impl {
    std::string id;
    AppHandle app;
    std::optional<Menu> menu;
    // The Qt icon is made (by make) once a tray is there to show it; until
    // then it is null.
    desktop::MainThreadOnly<QPointer<QSystemTrayIcon>> icon;
    desktop::MainThreadOnly<bool> visible{true};
    desktop::MainThreadOnly<std::function<QSystemTrayIcon*()>> make;
};

}  // namespace tolvek

namespace tolvek::desktop {

const ShellContext& shell_context(const AppHandle& app);
const std::string& app_identifier(const AppHandle& app);
// The application's name, or the package's where it has none.
std::string app_display_name(const AppHandle& app);

// Runs a handler of the program; nothing it throws gets into Qt's event loop.
void invoke_handler(const char* what, const std::function<void()>& handler);

}  // namespace tolvek::desktop
