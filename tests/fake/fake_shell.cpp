// The test platform's shell framework: the application builder records what
// start-up registers, and run_app runs the setup hook on the fake main loop
// and waits for exit_app, as the desktop's event loop does.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "fake/fake_platform.h"
#include "platform/system.h"

namespace tolvek::fake {

namespace {

struct RunGlobals {
    std::mutex mutex;
    RunOptions options;
    std::optional<RunRecord> last;
};

// Never destroyed: detached threads of a test may still reach it.
RunGlobals& run_globals() {
    static auto* globals = new RunGlobals();
    return *globals;
}

Plugin make_plugin(std::string name) {
    Plugin plugin;
    plugin.impl = std::make_shared<Plugin::Impl>();
    plugin.impl->name = std::move(name);
    return plugin;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) out += " " + text;
    return out;
}

std::atomic<ShellLogSink> LOG_SINK{nullptr};

}  // namespace

ShellLogSink shell_log_sink() { return LOG_SINK.load(); }

Recorder& assembly_calls() {
    static auto* calls = new Recorder();
    return *calls;
}

void set_run_options(RunOptions options) {
    auto& globals = run_globals();
    std::lock_guard lock(globals.mutex);
    globals.options = std::move(options);
}

std::optional<RunRecord> last_run() {
    auto& globals = run_globals();
    std::lock_guard lock(globals.mutex);
    return globals.last;
}

void launch_second(const RunRecord& run, std::vector<std::string> arguments,
                   std::string working_directory) {
    for (const auto& plugin : run.builder.impl->plugins) {
        if (!plugin.impl->second_launch) continue;
        run.app.impl->loop.run_sync([&] {
            plugin.impl->second_launch(run.app, std::move(arguments), std::move(working_directory));
        });
        return;
    }
}

}  // namespace tolvek::fake

namespace tolvek {

using fake::assembly_calls;

AppBuilder create_app_builder() {
    assembly_calls().add("create_app_builder");
    AppBuilder builder;
    builder.impl = std::make_shared<AppBuilder::Impl>();
    return builder;
}

void add_plugin(AppBuilder& builder, Plugin plugin) {
    assembly_calls().add("add_plugin " + plugin.impl->name);
    builder.impl->plugins.push_back(std::move(plugin));
}

void set_page_load_handler(AppBuilder& builder, PageLoadHandler handler) {
    assembly_calls().add("set_page_load_handler");
    builder.impl->page_load = std::move(handler);
}

PluginBuilder create_plugin_builder(std::string name) {
    assembly_calls().add("create_plugin_builder " + name);
    PluginBuilder builder;
    builder.impl = std::make_shared<PluginBuilder::Impl>();
    builder.impl->name = std::move(name);
    return builder;
}

void set_navigation_handler(PluginBuilder& builder, NavigationHandler handler) {
    assembly_calls().add("set_navigation_handler");
    builder.impl->navigation = std::move(handler);
}

void set_plugin_start_hook(PluginBuilder& builder, PluginStartHook hook) {
    assembly_calls().add("set_plugin_start_hook");
    builder.impl->on_start = std::move(hook);
}

void set_plugin_launch_hook(PluginBuilder& builder, PluginLaunchHook hook) {
    assembly_calls().add("set_plugin_launch_hook");
    builder.impl->on_launch = std::move(hook);
}

Plugin build_plugin(PluginBuilder builder) {
    assembly_calls().add("build_plugin " + builder.impl->name);
    Plugin plugin = fake::make_plugin(builder.impl->name);
    plugin.impl->navigation = std::move(builder.impl->navigation);
    plugin.impl->on_start = std::move(builder.impl->on_start);
    plugin.impl->on_launch = std::move(builder.impl->on_launch);
    return plugin;
}

void register_async_protocol(AppBuilder& builder, std::string scheme, ProtocolHandler handler) {
    assembly_calls().add("register_async_protocol " + scheme);
    builder.impl->protocols.emplace_back(std::move(scheme), std::move(handler));
}

void set_setup_hook(AppBuilder& builder, SetupHook hook) {
    assembly_calls().add("set_setup_hook");
    builder.impl->setup = std::move(hook);
}

void add_window_event_handler(AppBuilder& builder, WindowEventHandler handler) {
    assembly_calls().add("add_window_event_handler");
    builder.impl->window_events.push_back(std::move(handler));
}

void set_shell_log_sink(ShellLogSink sink) { fake::LOG_SINK.store(sink); }

Plugin init_single_instance(SecondLaunchHandler handler) {
    assembly_calls().add("init_single_instance");
    Plugin plugin = fake::make_plugin("single-instance");
    plugin.impl->second_launch = std::move(handler);
    return plugin;
}

Plugin init_notifications() {
    assembly_calls().add("init_notifications");
    return fake::make_plugin("notifications");
}

Plugin init_global_shortcuts() {
    assembly_calls().add("init_global_shortcuts");
    return fake::make_plugin("global-shortcuts");
}

Plugin init_autostart(std::vector<std::string> extra_args) {
    assembly_calls().add("init_autostart" + fake::joined(extra_args));
    Plugin plugin = fake::make_plugin("autostart");
    plugin.impl->args = std::move(extra_args);
    return plugin;
}

Result<void, ShellError> run_app(AppBuilder builder, ShellContext context) {
    assembly_calls().add("run_app");
    auto& globals = fake::run_globals();
    fake::RunOptions options;
    {
        std::lock_guard lock(globals.mutex);
        options = globals.options;
    }
    if (options.run_error) return fail(*options.run_error);
    for (const auto& plugin : builder.impl->plugins) {
        if (plugin.impl->on_launch) plugin.impl->on_launch();
    }

    // The application of the given context, as the framework would make it.
    AppHandle app =
        fake::make_app_with(std::make_shared<const ShellContext>(std::move(context)), options.app);
    auto& app_state = fake::state(app);
    {
        std::lock_guard lock(globals.mutex);
        globals.last = fake::RunRecord{builder, app};
    }
    if (options.prepare) options.prepare(app);
    for (const auto& plugin : builder.impl->plugins) {
        if (!plugin.impl->on_start) continue;
        auto started = plugin.impl->on_start(app);
        if (!started) {
            return fail(ShellError{"failed to initialize plugin `" + plugin.impl->name +
                                   "`: " + format_shell_error(started.error())});
        }
    }

    app_state.loop.post([app, builder, after_setup = options.after_setup]() mutable {
        if (builder.impl->setup) {
            auto ready = builder.impl->setup(app);
            if (!ready) {
                write_to_stderr("Failed to setup app: " + format_shell_error(ready.error()) + "\n");
                exit_process(101);
            }
        }
        if (after_setup) after_setup(app);
    });

    // The event loop ends with exit_app, and with it the process. Real time:
    // under a fake clock a sleep of the time source would spin.
    for (;;) {
        std::optional<int> code;
        {
            std::lock_guard lock(app_state.mutex);
            code = app_state.exit_code;
        }
        if (code) exit_process(*code);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace tolvek
