#include "shell/startup.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

#include "config/app_context.h"
#include "config/embedded_assets.h"
#include "platform/autostart.h"
#include "platform/hotkey.h"
#include "platform/notification.h"
#include "platform/single_instance.h"
#include "platform/updater.h"
#include "platform/winapi.h"
#include "shell/fatal.h"
#include "shell/log_file.h"
#include "shell/navigation_guard.h"
#include "shell/offline_page.h"
#include "shell/page_load.h"
#include "shell/second_launch.h"
#include "shell/setup.h"
#include "shell/window_events.h"

namespace tolvek {

namespace {

// Building the context recurses deeply; the default stack is not enough.
constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;
// It creates the generated application context; thread names hold 15 bytes.
constexpr std::string_view CONTEXT_THREAD_NAME = "gen-context";
constexpr std::uint32_t PREDECESSOR_WAIT_MS = 10'000;

// An optional "+", then decimal digits only, with a value that fits 32 bits.
std::optional<std::uint32_t> parse_process_id(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFF'FFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::uint32_t> parse_after_hang(const std::vector<std::string>& args) {
    // Only the first occurrence counts, even when its id is not valid.
    auto flag = std::find(args.begin(), args.end(), "--after-hang");
    if (flag == args.end() || std::next(flag) == args.end()) return std::nullopt;
    return parse_process_id(*std::next(flag));
}

bool has_autostart_flag() {
    auto args = get_command_line_args();
    return std::find(args.begin(), args.end(), "--autostart") != args.end();
}

void wait_for_hung_predecessor(std::uint32_t process_id) {
    // Nothing is logged: the log file does not exist yet. Whether the process
    // ended, the time ran out or the wait failed, start-up goes on.
    auto process = winapi::OpenProcess(winapi::SYNCHRONIZE, false, process_id);
    if (!process) return;
    winapi::WaitForSingleObject(*process, PREDECESSOR_WAIT_MS);
    winapi::CloseHandle(*process);
}

AppBuilder assemble_app(std::optional<std::uint32_t> after_hang_pid) {
    AppBuilder builder = create_app_builder();
    // First, so that a later start hands over before anything else starts.
    add_plugin(builder, init_single_instance(on_second_launch));
    set_page_load_handler(builder, on_page_load);
    PluginBuilder navigation = create_plugin_builder("navigation");
    set_navigation_handler(navigation, on_navigation);
    add_plugin(builder, build_plugin(std::move(navigation)));
    add_plugin(builder, init_notifications());
    add_plugin(builder, init_updater());
    add_plugin(builder, init_global_shortcuts());
    add_plugin(builder, init_autostart({"--autostart"}));
    register_async_protocol(builder, "tolvek", serve_offline_page);
    set_setup_hook(builder,
                   [after_hang_pid](AppHandle& app) { return setup_hook(app, after_hang_pid); });
    add_window_event_handler(builder, on_window_event);
    return builder;
}

Result<JoinHandle<AppContext>, ThreadError> start_context_thread(std::function<AppContext()> body) {
    return spawn_thread_with_stack<AppContext>(CONTEXT_STACK_SIZE, std::string(CONTEXT_THREAD_NAME),
                                               std::move(body));
}

AppContext finish_context_thread(Result<JoinHandle<AppContext>, ThreadError> started) {
    if (!started) {
        fatal_stop("unable to create thread with 8MiB stack: " + started.error().message);
    }
    auto joined = join_thread(std::move(*started));
    if (!joined) {
        write_to_stderr("thread '" + std::string(CONTEXT_THREAD_NAME) +
                        "' panicked: " + joined.error().message + "\n");
        write_to_stderr("the generated application context failed to be created\n");
        exit_process(101);
    }
    return std::move(*joined);
}

void run() {
    // The framework's own few messages belong in the program's log.
    set_shell_log_sink(log_line);
    std::optional<std::uint32_t> after_hang_pid;
    {
        auto args = get_command_line_args();
        after_hang_pid = parse_after_hang(args);
    }
    // Before the single-instance guard exists, so that the hung copy is gone
    // (or given up on) when this one asks whether it is the first.
    if (after_hang_pid) wait_for_hung_predecessor(*after_hang_pid);

    AppBuilder builder = assemble_app(after_hang_pid);

    AppContext context = finish_context_thread(
        start_context_thread([assets = EmbeddedAssets{}] { return context_build_thread(assets); }));

    auto ran = run_app(std::move(builder), make_shell_context(std::move(context)));
    if (!ran) {
        fatal_stop("error while running tolvek application: " + format_shell_error(ran.error()));
    }
}

}  // namespace tolvek
