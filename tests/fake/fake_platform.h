#pragma once

// The test platform: the desktop platform kinds faked behind the same
// headers. It records what the core asked for and lets a test drive events (a
// page load, a tray click, a hotkey press, a second launch) on a main-thread
// loop of its own. Every fake operation that the desktop runs on the main
// thread runs on that loop here too.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "fake/main_loop.h"
#include "platform/autostart.h"
#include "platform/hotkey.h"
#include "platform/notification.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "platform/tray.h"
#include "platform/webview.h"
#include "platform/winapi.h"

namespace tolvek::fake {

// Texts of the calls made, in order ("show_window main", ...).
class Recorder {
public:
    void add(std::string call);
    std::vector<std::string> all() const;
    std::vector<std::string> take();
    std::size_t count(const std::string& call) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

struct WindowState {
    std::string label;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    Url url;
    std::vector<Cookie> cookies;
    Theme theme = Theme::light;
    NativeWindowHandle handle{NativeWindowHandle::Kind::x11, 0x400001};
    std::vector<Url> navigations;
    // Failures to give instead of an answer.
    std::optional<ShellError> visible_error, url_error, cookies_error, theme_error, handle_error,
        show_error, hide_error, navigate_error;
};

struct ShownNotification {
    std::string title;
    std::string body;
};

struct MenuItemState {
    std::string id;
    std::string text;
    bool enabled = true;
    bool separator = false;
    bool check = false;
    bool checked = false;
    std::optional<ShellError> set_check_error;
};

}  // namespace tolvek::fake

namespace tolvek {

struct MenuItem::Impl : fake::MenuItemState {};

struct Menu::Impl {
    std::mutex mutex;
    std::vector<MenuItem> items;
};

struct TrayIcon::Impl {
    std::string id;
    AppHandle app;
    std::optional<RgbaImage> icon;
    std::optional<std::string> tooltip;
    std::optional<Menu> menu;
    bool menu_on_left_click = true;
    bool visible = true;
    TrayMenuHandler menu_handler;
    TrayClickHandler click_handler;
    std::optional<ShellError> visible_error;
};

struct TrayBuilder::Impl {
    TrayIcon::Impl icon;
};

struct AppHandle::Impl {
    fake::MainLoop loop;
    fake::Recorder calls;
    std::mutex mutex;

    std::map<std::string, std::shared_ptr<fake::WindowState>> windows;
    std::map<std::type_index, std::shared_ptr<void>> managed;

    std::optional<std::string> data_dir;  // nothing: the resolver fails
    std::optional<std::string> log_dir;
    std::shared_ptr<const ShellContext> context;
    std::optional<Url> app_url;
    std::optional<RgbaImage> window_icon;

    std::vector<fake::ShownNotification> notifications;
    std::optional<NotificationError> notification_error;

    bool autostart_enabled = false;
    std::optional<AutostartError> autostart_query_error, autostart_enable_error,
        autostart_disable_error;

    std::map<std::string, ShortcutHandler> shortcuts;
    std::optional<ShortcutError> register_error, unregister_error;

    std::map<std::string, TrayIcon> trays;
    std::optional<ShellError> menu_error, tray_error;
    bool tray_host = true;

    std::optional<int> exit_code;
};

struct WebviewWindow::Impl {
    AppHandle app;
    std::shared_ptr<fake::WindowState> state;
};

struct CloseRequest::Impl {
    bool prevented = false;
};

}  // namespace tolvek

namespace tolvek::fake {

struct AppOptions {
    bool with_main_window = true;
    std::optional<std::string> data_dir;
    std::optional<std::string> log_dir;
};

// A running application of the test platform, with the context and, unless
// told otherwise, a hidden window "main" that shows the context's address.
AppHandle make_app_with(std::shared_ptr<const ShellContext> context,
                        const AppOptions& options = {});
// The same with the program's built-in configuration (built_in_app.cpp, in
// the test support library: the core builds it).
AppHandle make_app(const AppOptions& options = {});
AppHandle::Impl& state(const AppHandle& app);
std::shared_ptr<WindowState> add_window(const AppHandle& app, const std::string& label);
WebviewWindow window_of(const AppHandle& app, const std::string& label);

// Events, delivered on the main-thread loop (the call waits for the handler).
void click_tray(const AppHandle& app, const std::string& id, const TrayIconEvent& event);
void choose_menu_item(const AppHandle& app, const std::string& tray_id, const std::string& id);
void press_shortcut(const AppHandle& app, const std::string& combination, ShortcutState state);
// The menu's entries as "id:text" ("---" for a separator, "[x]"/"[ ]" for checks).
std::vector<std::string> describe_menu(const Menu& menu);

// The sink that the program set for the framework's own messages, if any.
ShellLogSink shell_log_sink();

}  // namespace tolvek::fake

// ---- Shell framework: assembly and run_app (fake_shell.cpp) -------------------

namespace tolvek {

struct Plugin::Impl {
    std::string name;               // "single-instance", "notifications", "navigation", ...
    std::vector<std::string> args;  // the autostart switch's extra arguments
    SecondLaunchHandler second_launch;
    NavigationHandler navigation;
    // Run by run_app in the order the plugins were added, before the setup
    // hook; an error stops the start.
    PluginStartHook on_start;
    // Run by run_app first of all, in the same order.
    PluginLaunchHook on_launch;
};

struct PluginBuilder::Impl {
    std::string name;
    NavigationHandler navigation;
    PluginStartHook on_start;
    PluginLaunchHook on_launch;
};

struct AppBuilder::Impl {
    std::vector<Plugin> plugins;  // in the order added, which is the order they start
    PageLoadHandler page_load;
    std::vector<std::pair<std::string, ProtocolHandler>> protocols;
    SetupHook setup;
    std::vector<WindowEventHandler> window_events;
};

}  // namespace tolvek

namespace tolvek::fake {

// Every assembly call of the shell framework, process-wide and in order:
// "create_app_builder", "init_single_instance", "add_plugin single-instance",
// "set_page_load_handler", "create_plugin_builder navigation",
// "set_navigation_handler", "build_plugin navigation", "init_notifications",
// "set_plugin_start_hook", "init_global_shortcuts", "init_autostart --autostart",
// "register_async_protocol tolvek", "set_setup_hook",
// "add_window_event_handler", "run_app".
Recorder& assembly_calls();

// How the next run_app behaves. run_app makes an application of the given
// context (make_app_with), calls prepare on the calling thread, starts the
// plugins (the first that fails makes run_app return "failed to initialize
// plugin `<name>`: <text>"), runs the setup hook and then after_setup on the
// main-thread loop, and waits for exit_app: the process then ends with its
// code. A failed setup hook writes "Failed to setup app: <text>" to standard
// error and ends with 101.
struct RunOptions {
    AppOptions app;
    std::optional<ShellError> run_error;  // returned at once instead of running
    std::function<void(const AppHandle&)> prepare;
    std::function<void(const AppHandle&)> after_setup;
};
void set_run_options(RunOptions options);

struct RunRecord {
    AppBuilder builder;
    AppHandle app;
};
// The builder and the application of the latest run_app that made one.
std::optional<RunRecord> last_run();

// A later start of the program handing over its arguments: the callback of
// the single-instance plugin, on the main-thread loop (the call waits).
void launch_second(const RunRecord& run, std::vector<std::string> arguments,
                   std::string working_directory);

}  // namespace tolvek::fake
