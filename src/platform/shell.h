#pragma once

// The shell framework: builds and runs the desktop application around its web
// view. The program assembles an application builder (plugins, handlers, the
// custom scheme, the setup hook), hands it to run_app with the configuration,
// and from then on reaches the running application through a cloneable
// handle. Handlers run on the main thread; the handle may be used from any
// thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/image.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/shell_context.h"
#include "platform/url.h"

namespace tolvek {

class WebviewWindow;
struct WindowEvent;
struct PageLoadPayload;

struct ShellError {
    std::string message;
};
std::string format_shell_error(const ShellError& error);

// The running application. Copies share one application; each thread keeps
// its own clone.
class AppHandle {
public:
    struct Impl;  // defined by each platform
    std::shared_ptr<Impl> impl;
};
AppHandle clone_app_handle(const AppHandle& app);

// ---- Assembly -------------------------------------------------------------

class AppBuilder {
public:
    struct Impl;
    std::shared_ptr<Impl> impl;
};

// A facility of the framework or of the program, started in the order added.
class Plugin {
public:
    struct Impl;
    std::shared_ptr<Impl> impl;
};

class PluginBuilder {
public:
    struct Impl;
    std::shared_ptr<Impl> impl;
};

// A request of the custom URI scheme and its answer.
struct ProtocolRequest {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
struct ProtocolResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
using ProtocolResponder = std::function<void(ProtocolResponse)>;
using ProtocolHandler =
    std::function<void(const AppHandle& context, ProtocolRequest request, ProtocolResponder)>;

using SetupHook = std::function<Result<void, ShellError>(AppHandle& app)>;
// A plugin's start: on the main thread, once the GUI application exists and
// before the windows are created, in the order the plugins were added. An
// error stops the start: run_app fails with
// "failed to initialize plugin `<name>`: <text>".
using PluginStartHook = std::function<Result<void, ShellError>(const AppHandle& app)>;
// A plugin's launch: first of all in run_app, before the single-instance
// guard and before anything of the GUI exists, in the order the plugins were
// added. It starts no thread, and it may put another program in the place of
// the process (exec).
using PluginLaunchHook = std::function<void()>;
using WindowEventHandler = std::function<void(const WebviewWindow& window, const WindowEvent&)>;
using PageLoadHandler = std::function<void(const WebviewWindow& webview, const PageLoadPayload&)>;
// True lets the navigation go ahead; false cancels it.
using NavigationHandler = std::function<bool(const WebviewWindow& webview, const Url& url)>;

AppBuilder create_app_builder();
void add_plugin(AppBuilder& builder, Plugin plugin);
void set_page_load_handler(AppBuilder& builder, PageLoadHandler handler);
PluginBuilder create_plugin_builder(std::string name);
void set_navigation_handler(PluginBuilder& builder, NavigationHandler handler);
void set_plugin_start_hook(PluginBuilder& builder, PluginStartHook hook);
void set_plugin_launch_hook(PluginBuilder& builder, PluginLaunchHook hook);
Plugin build_plugin(PluginBuilder builder);
// The custom scheme, served to the web view as http://<scheme>.localhost/...
void register_async_protocol(AppBuilder& builder, std::string scheme, ProtocolHandler handler);
void set_setup_hook(AppBuilder& builder, SetupHook hook);
void add_window_event_handler(AppBuilder& builder, WindowEventHandler handler);

// Builds the application, creates the configured windows (hidden), runs the
// setup hook once the event loop is ready, and runs the event loop on the
// calling (main) thread. Returns only when the application could not run.
Result<void, ShellError> run_app(AppBuilder builder, ShellContext context);
// Ends the event loop; the process ends with the code.
void exit_app(const AppHandle& app, int code);

// Where the framework's own few messages go (an end signal taken, whether a
// tray shows the icon, stored cookies it could not read, why outside links
// cannot be opened), from any thread. The program sets it before run_app;
// until then they go to standard error.
using ShellLogSink = void (*)(std::string_view message);
void set_shell_log_sink(ShellLogSink sink);

// ---- Managed state ----------------------------------------------------------

namespace detail {
std::shared_ptr<void> find_managed_state(const AppHandle& app, std::type_index type);
void store_managed_state(const AppHandle& app, std::type_index type, std::shared_ptr<void> value);
}  // namespace detail

// Typed values the application keeps for the rest of the process.
template <class T>
void manage_state(const AppHandle& app, T value) {
    detail::store_managed_state(app, typeid(T), std::make_shared<T>(std::move(value)));
}
template <class T>
std::shared_ptr<T> try_get_managed_state(const AppHandle& app) {
    return std::static_pointer_cast<T>(detail::find_managed_state(app, typeid(T)));
}
// For state that is always there once the application runs.
template <class T>
T& get_managed_state(const AppHandle& app) {
    auto state = try_get_managed_state<T>(app);
    if (!state) std::abort();
    return *state;
}

// ---- Main thread, folders, configuration -------------------------------------

// Posts the task to the main thread and returns at once; fails once the event
// loop has ended.
Result<void, ShellError> run_on_main_thread(const AppHandle& app, std::function<void()> task);

// The roaming application-data folder of the identifier.
Result<std::string, ShellError> resolve_app_data_dir(const AppHandle& app);
// The folder "logs" in the local application-data folder of the identifier.
Result<std::string, ShellError> resolve_app_log_dir(const AppHandle& app);

std::optional<Url> get_configured_app_url(const AppHandle& app);
const PackageInfo& get_package_info(const AppHandle& app);
// The configuration's block for the named plugin ("updater"), or nothing.
std::optional<JsonValue> get_plugin_config(const AppHandle& app, std::string_view plugin);
std::optional<RgbaImage> get_default_window_icon(const AppHandle& app);

}  // namespace tolvek
