// The updater as a plugin of the shell framework, written against its header
// alone: the block is read when the application starts the plugin, builders
// carry the settings read then, and a started installer ends the program.

#include <memory>
#include <utility>

#include "platform/portable/updater_internal.h"
#include "platform/shell.h"
#include "platform/updater.h"

namespace tolvek {

namespace {

// What the updater plugin read from the configuration's block when the
// application started it; every builder carries a copy. Written once, before
// any thread of the program runs.
struct StartedUpdater {
    UpdaterSettings settings;
};

}  // namespace

Plugin init_updater() {
    PluginBuilder builder = create_plugin_builder("updater");
    set_plugin_start_hook(builder, start_updater_plugin);
    // A copy of the per-user install waits for an installer at work before
    // it asks whether it is the first instance.
    set_plugin_launch_hook(builder, updater_detail::join_per_user_install);
    return build_plugin(std::move(builder));
}

Result<void, ShellError> start_updater_plugin(const AppHandle& app) {
    auto block = get_plugin_config(app, "updater");
    if (!block) return fail(ShellError{"the configuration has no updater block"});
    auto settings = read_updater_config(*block);
    if (!settings) return fail(ShellError{settings.error().message});
    manage_state(app, StartedUpdater{std::move(*settings)});
    return {};
}

Result<UpdaterBuilder, UpdaterError> create_updater_builder(const AppHandle& app) {
    auto started = try_get_managed_state<StartedUpdater>(app);
    if (!started) return fail(updater_detail::make_error("the updater plugin has not started"));
    UpdaterBuilder builder;
    builder.impl = std::make_shared<UpdaterBuilder::Impl>();
    builder.impl->settings = started->settings;
    builder.impl->running_version = get_package_info(app).version;
    return builder;
}

Result<void, UpdaterError> install_update(const AppHandle& app, const Update& update,
                                          const std::string& installer_bytes) {
    auto started = updater_detail::start_installer(update, installer_bytes);
    if (!started) return fail(std::move(started.error()));
    // The installer runs on its own; the program makes way for it.
    exit_app(app, 0);
    return {};
}

}  // namespace tolvek
