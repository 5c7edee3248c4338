#pragma once

// The program's built-in configuration: the configuration record, the
// package facts, the default window icon, the permission authority and the
// embedded pages. Built once, on the context thread, from constants; the
// shell framework runs the program with the parts it reads (ShellContext).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/build_bundle_plugins.h"
#include "config/embedded_assets.h"
#include "config/permissions.h"
#include "config/window_config.h"
#include "platform/image.h"
#include "platform/shell_context.h"

namespace tolvek {

// 16 x 16, its pixels referred to in place (nothing decoded or copied).
extern const RgbaImage DEFAULT_WINDOW_ICON;

struct CapabilityReference {
    std::string identifier;
};

struct Capability {
    std::string identifier;
    std::string description;
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
};

// A capability written out, or named by its identifier.
using CapabilityEntry = std::variant<Capability, CapabilityReference>;

struct AssetProtocolConfig {
    bool enable = false;
    std::vector<std::string> scope;  // allowed paths
};

// Pages talk to the shell directly; no isolation application in between.
struct BrownfieldPattern {};
struct IsolationPattern {
    std::string dir;
};
using PagePattern = std::variant<BrownfieldPattern, IsolationPattern>;

struct SecurityConfig {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    AssetProtocolConfig asset_protocol;
    std::optional<std::map<std::string, std::string>> headers;
    PagePattern pattern = BrownfieldPattern{};
    bool freeze_prototype = false;
    std::vector<CapabilityEntry> capabilities;
};

struct TrayIconConfig {
    std::optional<std::string> id;
    std::string icon_path;
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    bool show_menu_on_left_click = true;
};

struct AppConfig {
    std::string identifier;
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::vector<WindowConfig> window_definitions;
    SecurityConfig security;
    std::optional<TrayIconConfig> tray_icon;
    bool with_global_script_object = false;
    BuildConfig build;
    BundleConfig bundle;
    PluginConfig plugins;
};

struct AppContext {
    AppConfig config;
    PackageInfo package_info;
    std::optional<std::vector<std::uint8_t>> app_icon;
    std::optional<RgbaImage> default_window_icon;
    std::optional<RgbaImage> tray_icon;
    RuntimeAuthority permission_authority;
    std::unique_ptr<Assets> assets;
    std::optional<std::vector<std::string_view>> plugin_global_scripts;
};

// Builds the context from the program's constants and the given asset set. A
// built-in value that does not parse (the address, the version) throws
// std::runtime_error with the text of a failed unwrap; the context thread's
// runner turns that into the thread's failure.
AppContext build_app_context(EmbeddedAssets assets);

// The body of the context thread (run it with an 8 MiB stack).
AppContext context_build_thread(EmbeddedAssets assets);

// The parts of the context that the shell framework runs the application
// with, taken out of it for run_app.
ShellContext make_shell_context(AppContext context);

}  // namespace tolvek
