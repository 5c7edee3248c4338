// The framework's services that start-up registers but that this platform
// does not carry out yet. Each is a plugin that registers nothing; the
// service's own file takes its init function over when the service is built,
// and until then none of its operations exists to be called.

#include <memory>

#include "platform/desktop/app_state.h"
#include "platform/updater.h"

namespace tolvek {

namespace {

Plugin named_plugin(const char* name) {
    auto impl = std::make_shared<Plugin::Impl>();
    impl->name = name;
    return Plugin{impl};
}

}  // namespace

Plugin init_updater() { return named_plugin("updater"); }

}  // namespace tolvek
