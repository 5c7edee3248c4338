#pragma once

// What the shell framework runs the application with: the parts of the
// program's configuration that the framework itself reads. The program
// builds its configuration and hands these over, by value, to run_app; the
// framework keeps them unchanged for the rest of the process.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/image.h"
#include "platform/json.h"
#include "platform/semver.h"
#include "platform/url.h"
#include "platform/window_definition.h"

namespace tolvek {

// The package facts: the name is a copy of its own, the other texts refer to
// constant data.
struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

// Plugin name -> the plugin's configuration block. Unordered on purpose: no
// reader may depend on the order of the plugins.
using PluginConfig = std::unordered_map<std::string, JsonValue>;

struct ShellContext {
    // The data and log folders, the single-instance guard, the windows' class
    // and the notifications' sender are named after it.
    std::string identifier;
    // The application's name; the package's name where it has none.
    std::optional<std::string> product_name;
    PackageInfo package_info;
    // The web application's address, when the pages come from one.
    std::optional<Url> app_url;
    // Created at start in this order, those that say so.
    std::vector<WindowConfig> windows;
    PluginConfig plugins;
    std::optional<RgbaImage> default_window_icon;
};

}  // namespace tolvek
