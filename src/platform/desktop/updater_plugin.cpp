// The updater as a plugin of the desktop shell: its block is read when the
// application starts, and a block it cannot read stops the start.

#include <memory>

#include "platform/desktop/app_state.h"
#include "platform/updater.h"

namespace tolvek {

Plugin init_updater() {
    auto impl = std::make_shared<Plugin::Impl>();
    impl->name = "updater";
    impl->on_start = start_updater_plugin;
    return Plugin{impl};
}

}  // namespace tolvek
