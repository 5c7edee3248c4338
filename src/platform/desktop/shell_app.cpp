// The shell framework on Qt: the application builder, run_app with its
// start-up order and its one way out, the handle, managed state, folders and
// the configuration the program reads back.

#include "platform/shell.h"

#include <QApplication>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebEngineProfile>
#include <QtGlobal>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include "platform/desktop/app_folders.h"
#include "platform/desktop/app_state.h"
#include "platform/desktop/chromium_flags.h"
#include "platform/desktop/custom_scheme.h"
#include "platform/desktop/display_check.h"
#include "platform/desktop/end_signals.h"
#include "platform/desktop/instance_guard.h"
#include "platform/desktop/main_thread.h"
#include "platform/desktop/shell_log.h"
#include "platform/desktop/webview_window.h"
#include "platform/desktop/window_identity.h"
#include "platform/desktop/x11_session.h"
#include "platform/system.h"

namespace tolvek {

namespace {

// The way out is taken once; written on the main thread.
std::atomic<bool> SHUTTING_DOWN{false};
std::atomic<int> EXIT_CODE{0};
// Created and destroyed on the main thread.
QApplication* APPLICATION = nullptr;
// The one running application; never destroyed.
AppHandle* RUNNING_APP = nullptr;

// When the setup hook runs even though the first page has no answer yet.
constexpr std::chrono::milliseconds SETUP_AT_THE_LATEST{1'000};

// How long the web view may take to write its storage before the process
// ends all the same, and how long another thread's exit_app waits for the
// main thread to do it.
constexpr auto TEARDOWN_LIMIT = std::chrono::seconds(10);

// Set on the main thread while the GUI application is made: a fatal message
// then most likely says that the platform could not connect, and the display
// check names the display. Asked only then, so that a start that works opens
// no X connection of its own before the web view's first request.
std::atomic<bool> MAKING_APPLICATION{false};

void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const std::string text = qFormatLogMessage(type, context, message).toStdString();
    if (type == QtFatalMsg) {
        // Qt would abort; a fatal stop ends with 101 and no core dump.
        std::string why = text;
        if (MAKING_APPLICATION.load()) {
            if (auto display = desktop::check_display(); !display) why = display.error().message;
        }
        write_to_stderr("fatal: " + why + "\n");
        exit_process(101);
    }
    write_to_stderr(text + "\n");
}

void start_teardown_limit(int code) {
    auto started = spawn_thread("teardown_limit", [code] {
        std::this_thread::sleep_for(TEARDOWN_LIMIT);
        write_to_stderr("the web view did not shut down in time\n");
        exit_process(code);
    });
    (void)started;  // without it the teardown simply has no time limit
}

// Main thread: the loop ends, waiting callers are released, and the process
// ends once exec has returned.
void begin_shutdown(int code) {
    if (SHUTTING_DOWN.exchange(true)) return;
    note_end_begun();
    EXIT_CODE.store(code);
    desktop::close_main_loop();
    start_teardown_limit(code);
    QCoreApplication::exit(code);
}

// The pages go before their profile, the profile before the application; the
// web view writes its cookies and storage on the way. Then exit_process, so no
// static destructor runs while other threads still work.
[[noreturn]] void finish_process(const AppHandle& app, int code) {
    desktop::close_main_loop();
    note_end_begun();
    if (!SHUTTING_DOWN.exchange(true)) start_teardown_limit(code);
    std::map<std::string, std::shared_ptr<WebviewWindow::Impl>> windows;
    std::map<std::string, std::shared_ptr<TrayIcon::Impl>> trays;
    {
        MutexLock lock(app.impl->registry_mutex);
        windows.swap(app.impl->windows);
        trays.swap(app.impl->trays);
    }
    // Popups first: each page before its view and window, and all of them
    // before the profile.
    auto popups = std::move(app.impl->popups.get());
    for (auto& popup : popups) delete popup.data();
    for (auto& [label, window] : windows) delete window->window.get().data();
    for (auto& [id, tray] : trays) {
        delete tray->icon.get().data();
        if (tray->menu && tray->menu->impl) delete tray->menu->impl->menu.get().data();
    }
    delete app.impl->profile.get();
    app.impl->profile.get() = nullptr;
    delete APPLICATION;
    APPLICATION = nullptr;
    exit_process(code);
}

// Qt keeps the argument vector for the application's life. The program's own
// arguments are not Qt's or the web view's to read: only the program path
// and the switches the platform sets go in. Called before any thread of the
// program exists (it may set the environment).
std::pair<int*, char**> application_arguments() {
    static auto* texts = new std::vector<std::string>;
    static auto* pointers = new std::vector<char*>;
    static int count = 0;
    auto args = get_command_line_args();
    texts->push_back(args.empty() ? std::string("tolvek") : args.front());
    for (auto& argument : desktop::platform_arguments()) texts->push_back(std::move(argument));
    if (auto rules = desktop::local_host_resolver_rules(); !rules.empty()) {
        // Where the variable is set, Qt reads the switches from it alone.
        if (const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) {
            ::setenv("QTWEBENGINE_CHROMIUM_FLAGS",
                     desktop::with_host_resolver_rules(flags, rules).c_str(), 1);
        } else {
            texts->push_back("--webEngineArgs");
            texts->push_back("--host-resolver-rules=" + rules);
        }
    }
    for (auto& text : *texts) pointers->push_back(text.data());
    pointers->push_back(nullptr);
    count = static_cast<int>(texts->size());
    return {&count, pointers->data()};
}

void run_setup(AppHandle app, const SetupHook& hook) {
    if (!hook) return;
    std::optional<std::string> error;
    try {
        auto result = hook(app);
        if (!result) error = format_shell_error(result.error());
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "the setup hook failed";
    }
    if (error) {
        write_to_stderr("Failed to setup app: " + *error + "\n");
        begin_shutdown(101);
    }
}

}  // namespace

// ---- Internal accessors ---------------------------------------------------------

namespace desktop {

const ShellContext& shell_context(const AppHandle& app) { return *app.impl->context; }

const std::string& app_identifier(const AppHandle& app) { return app.impl->context->identifier; }

std::string app_display_name(const AppHandle& app) {
    const ShellContext& context = *app.impl->context;
    return context.product_name.value_or(context.package_info.name);
}

void invoke_handler(const char* what, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        write_to_stderr(std::string(what) + " failed: " + e.what() + "\n");
    } catch (...) {
        write_to_stderr(std::string(what) + " failed\n");
    }
}

}  // namespace desktop

// ---- Errors and handles -----------------------------------------------------------

std::string format_shell_error(const ShellError& error) { return error.message; }

AppHandle clone_app_handle(const AppHandle& app) { return app; }

// ---- Assembly ---------------------------------------------------------------------

AppBuilder create_app_builder() { return AppBuilder{std::make_shared<AppBuilder::Impl>()}; }

void add_plugin(AppBuilder& builder, Plugin plugin) {
    builder.impl->plugins.push_back(std::move(plugin));
}

void set_page_load_handler(AppBuilder& builder, PageLoadHandler handler) {
    builder.impl->page_load = std::move(handler);
}

PluginBuilder create_plugin_builder(std::string name) {
    auto impl = std::make_shared<PluginBuilder::Impl>();
    impl->name = std::move(name);
    return PluginBuilder{impl};
}

void set_navigation_handler(PluginBuilder& builder, NavigationHandler handler) {
    builder.impl->navigation_handlers.push_back(std::move(handler));
}

void set_plugin_start_hook(PluginBuilder& builder, PluginStartHook hook) {
    builder.impl->on_start = std::move(hook);
}

void set_plugin_launch_hook(PluginBuilder& builder, PluginLaunchHook hook) {
    builder.impl->on_launch = std::move(hook);
}

Plugin build_plugin(PluginBuilder builder) {
    auto impl = std::make_shared<Plugin::Impl>();
    impl->name = builder.impl->name;
    impl->navigation_handlers = builder.impl->navigation_handlers;
    impl->on_start = builder.impl->on_start;
    impl->on_launch = builder.impl->on_launch;
    return Plugin{impl};
}

void register_async_protocol(AppBuilder& builder, std::string scheme, ProtocolHandler handler) {
    builder.impl->protocols.emplace_back(std::move(scheme), std::move(handler));
}

void set_setup_hook(AppBuilder& builder, SetupHook hook) { builder.impl->setup = std::move(hook); }

void add_window_event_handler(AppBuilder& builder, WindowEventHandler handler) {
    builder.impl->window_events.push_back(std::move(handler));
}

// ---- Running --------------------------------------------------------------------

Result<void, ShellError> run_app(AppBuilder builder, ShellContext context) {
    desktop::set_main_thread();
    if (RUNNING_APP != nullptr) return fail(ShellError{"the application is already running"});

    auto impl = std::make_shared<AppHandle::Impl>();
    impl->context = std::make_shared<const ShellContext>(std::move(context));
    const ShellContext& config = *impl->context;
    if (!desktop::is_safe_folder_name(config.identifier)) {
        return fail(ShellError{"the identifier \"" + config.identifier + "\" cannot be used"});
    }
    impl->app_url = config.app_url;
    const AppBuilder::Impl& parts = *builder.impl;
    impl->page_load = parts.page_load;
    impl->window_events = parts.window_events;
    SecondLaunchHandler second_launch;
    for (const auto& plugin : parts.plugins) {
        if (!plugin.impl) continue;
        for (const auto& handler : plugin.impl->navigation_handlers) {
            impl->navigation_handlers.push_back(handler);
        }
        if (plugin.impl->autostart_args) impl->autostart_args = plugin.impl->autostart_args;
        if (plugin.impl->second_launch) second_launch = plugin.impl->second_launch;
    }
    RUNNING_APP = new AppHandle{impl};
    const AppHandle& app = *RUNNING_APP;

    // The plugins' launches: one may wait (an installer at work) or replace
    // the process; until the event loop watches, an end signal just ends it.
    for (const auto& plugin : parts.plugins) {
        if (plugin.impl && plugin.impl->on_launch) plugin.impl->on_launch();
    }

    // 0. Caught since main; again for a caller that did not (a test program).
    desktop::catch_end_signals();

    // 1. A later start hands over before anything of the GUI exists, so it
    //    needs no display.
    std::optional<desktop::InstanceGuard> guard;
    if (second_launch) {
        auto taken = desktop::take_instance_guard(config.identifier);
        if (!taken) return fail(taken.error());
        guard = std::move(*taken);
    }

    // 2. Schemes are only registered before the GUI application exists.
    std::vector<std::string> schemes;
    for (const auto& [scheme, handler] : parts.protocols) schemes.push_back(scheme);
    if (auto registered = desktop::register_custom_schemes(schemes); !registered) {
        return fail(registered.error());
    }

    // 3. Neither a fatal Qt message nor a missing display ends in an abort.
    qInstallMessageHandler(message_handler);

    // 4. The GUI application, the main loop and what runs on it.
    auto [argc, argv] = application_arguments();
    MAKING_APPLICATION.store(true);
    APPLICATION = new QApplication(*argc, argv);
    MAKING_APPLICATION.store(false);
    QApplication::setQuitOnLastWindowClosed(false);
    // The tray item takes its title from the application's name; the
    // windows' X11 class keeps the identifier (keep_window_class below).
    QCoreApplication::setApplicationName(QString::fromStdString(desktop::app_display_name(app)));
    QGuiApplication::setApplicationDisplayName(
        QString::fromStdString(desktop::app_display_name(app)));
    QGuiApplication::setDesktopFileName(QString::fromStdString(config.identifier));
    QApplication::setWindowIcon(desktop::bundle_window_icon());
    auto* dispatcher = new QObject();
    desktop::open_main_loop(dispatcher);
    // From here on an end signal waits for the loop: what follows makes
    // the profile, which an end at once could leave half written.
    auto watched = desktop::watch_end_signals(dispatcher, [](int signal) {
        desktop::shell_log(std::string("signal: ") + desktop::end_signal_name(signal) +
                           ", ending as Quit does");
        begin_shutdown(0);
    });
    if (!watched) return fail(watched.error());

    if (guard) {
        auto listening = desktop::start_instance_listener(*guard, app, second_launch);
        if (!listening) return fail(listening.error());
    }
    for (const auto& plugin : parts.plugins) {
        if (!plugin.impl || !plugin.impl->on_start) continue;
        auto started = plugin.impl->on_start(app);
        if (!started) {
            return fail(ShellError{"failed to initialize plugin `" + plugin.impl->name +
                                   "`: " + started.error().message});
        }
    }

    // 5. The setup hook, once the first page has its answer: nothing the
    //    page does not need comes before its request, and the main thread is
    //    free when the answer arrives. Without a page to load it runs as the
    //    loop starts, and in any case at the latest after SETUP_AT_THE_LATEST.
    auto setup_once = [hook = parts.setup, ran = std::make_shared<bool>(false)] {
        if (*ran) return;
        *ran = true;
        run_setup(*RUNNING_APP, hook);
        for (const auto& message : RUNNING_APP->impl->log_after_setup.get()) {
            desktop::shell_log(message);
        }
    };
    bool loading = false;
    std::vector<const WindowConfig*> windows;
    for (const auto& window : config.windows) {
        if (window.create) windows.push_back(&window);
    }
    if (!windows.empty()) {
        // One profile serves every web view; the first window that names a
        // user agent sets it.
        std::optional<std::string> user_agent;
        for (const WindowConfig* window : windows) {
            if (window->user_agent) {
                user_agent = window->user_agent;
                break;
            }
        }
        auto profile =
            desktop::create_profile(app, user_agent, windows.front()->incognito, parts.protocols);
        if (!profile) return fail(profile.error());
        // The web engine has set the end signals back to their defaults.
        desktop::catch_end_signals();
        for (const WindowConfig* window : windows) {
            auto created = desktop::create_window(app, *window, *profile, setup_once);
            if (!created) return fail(created.error());
            loading = loading || *created;
        }
        MutexLock lock(impl->registry_mutex);
        for (const auto& [label, window] : impl->windows) {
            desktop::keep_window_class(window->window.get().data(), config.identifier);
        }
    }
    QTimer::singleShot(loading ? SETUP_AT_THE_LATEST : std::chrono::milliseconds(0), dispatcher,
                       setup_once);

    // 6. The loop; the process ends when it does.
    int code = SHUTTING_DOWN.load() ? EXIT_CODE.load() : QApplication::exec();
    finish_process(app, SHUTTING_DOWN.load() ? EXIT_CODE.load() : code);
}

void exit_app(const AppHandle&, int code) {
    if (desktop::is_main_thread()) {
        begin_shutdown(code);
        return;
    }
    // The main thread ends the process. When it cannot (it is stuck, or the
    // loop is already gone), a thread of its own does after a while; the
    // caller goes on meanwhile.
    desktop::post_to_main([code] { begin_shutdown(code); });
    auto fallback = [code] {
        std::this_thread::sleep_for(TEARDOWN_LIMIT);
        exit_process(SHUTTING_DOWN.load() ? EXIT_CODE.load() : code);
    };
    if (!spawn_thread("exit_fallback", fallback)) fallback();
}

// ---- Managed state ------------------------------------------------------------------

namespace detail {

std::shared_ptr<void> find_managed_state(const AppHandle& app, std::type_index type) {
    if (!app.impl) return nullptr;
    MutexLock lock(app.impl->managed_mutex);
    auto found = app.impl->managed.find(type);
    return found == app.impl->managed.end() ? nullptr : found->second;
}

void store_managed_state(const AppHandle& app, std::type_index type, std::shared_ptr<void> value) {
    if (!app.impl) return;
    // The first value of a type stays, as the framework's state always does.
    MutexLock lock(app.impl->managed_mutex);
    app.impl->managed.emplace(type, std::move(value));
}

}  // namespace detail

// ---- Main thread, folders, configuration -----------------------------------------------

Result<void, ShellError> run_on_main_thread(const AppHandle&, std::function<void()> task) {
    if (!desktop::post_to_main(std::move(task))) return fail(desktop::loop_closed_error());
    return {};
}

Result<std::string, ShellError> resolve_app_data_dir(const AppHandle& app) {
    auto folder = desktop::app_folder(desktop::data_home(), desktop::app_identifier(app));
    if (!folder) return fail(ShellError{folder.error().message});
    return std::move(*folder);
}

Result<std::string, ShellError> resolve_app_log_dir(const AppHandle& app) {
    auto folder = desktop::app_folder(desktop::state_home(), desktop::app_identifier(app));
    if (!folder) return fail(ShellError{folder.error().message});
    return *folder + "/logs";
}

std::optional<Url> get_configured_app_url(const AppHandle& app) { return app.impl->app_url; }

const PackageInfo& get_package_info(const AppHandle& app) {
    return app.impl->context->package_info;
}

std::optional<JsonValue> get_plugin_config(const AppHandle& app, std::string_view plugin) {
    const auto& plugins = app.impl->context->plugins;
    auto found = plugins.find(std::string(plugin));
    if (found == plugins.end()) return std::nullopt;
    return found->second;
}

std::optional<RgbaImage> get_default_window_icon(const AppHandle& app) {
    return app.impl->context->default_window_icon;
}

}  // namespace tolvek
