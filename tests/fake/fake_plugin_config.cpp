// The test platform's plugin blocks: those of the application's configuration.

#include <string>

#include "fake/fake_platform.h"

namespace tolvek {

std::optional<JsonValue> get_plugin_config(const AppHandle& app, std::string_view plugin) {
    const auto& plugins = app.impl->context->plugins;
    auto found = plugins.find(std::string(plugin));
    if (found == plugins.end()) return std::nullopt;
    return found->second;
}

}  // namespace tolvek
