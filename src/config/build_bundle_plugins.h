/*
 * Declares the configuration records for building, packaging and plugins, with their defaults, and
 * the functions that fill them. BuildConfig's frontend_url is a FrontendDist variant, and
 * configured_app_url answers only when that variant holds a Url. BundleConfig nests one record per
 * platform. make_bundle_config sets several fields to the same values these defaults already give,
 * so changing a default here does not change the program's bundle for those fields.
 */
#pragma once

// The build settings (the web application's address, twice), the packaging
// settings for every platform, and the plugin map with the updater's block.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.h"
#include "platform/shell_context.h"
#include "platform/url.h"

namespace tolvek {

// ---- Build settings ---------------------------------------------------------

struct BuildCommand {
    // Script text for the before_dev, before_build and before_bundle hooks of BuildConfig; wait
    // starts false.
    std::string script;
    std::optional<std::string> cwd;
    bool wait = false;
};

struct RunnerConfig {
    std::string command;
    std::optional<std::string> cwd;
    std::vector<std::string> args;
};

struct FrontendFolder {
    std::string path;
};

struct FrontendFiles {
    std::vector<std::string> paths;
};

// Where the pages come from: an address, a folder, or a list of files.
using FrontendDist = std::variant<Url, FrontendFolder, FrontendFiles>;

struct BuildConfig {
    std::optional<RunnerConfig> runner;
    // make_build_config sets this to the same address as frontend_url, from a separate parse.
    std::optional<Url> dev_url;
    // When this is absent or holds a folder or file list, configured_app_url returns nothing.
    std::optional<FrontendDist> frontend_url;
    std::optional<BuildCommand> before_dev_command;
    std::optional<BuildCommand> before_build_command;
    std::optional<BuildCommand> before_bundle_command;
    std::optional<std::vector<std::string>> features;
    bool remove_unused_commands = false;
    std::vector<std::string> additional_watch_folders;
};

// Each address field gets its own parse, so the two never share state.
BuildConfig make_build_config(Url dev_url, Url frontend_url);

// The address the program's own code knows as app_url: frontend_url when it is
// an address, nothing otherwise.
std::optional<Url> configured_app_url(const BuildConfig& build);

// ---- Bundle settings --------------------------------------------------------

enum class BundleType { deb, rpm, appimage, msi, nsis, app, dmg };

// Empty tag for the variant alternative that means every bundle type; it is also BundleConfig's
// default target.
struct AllBundleTargets {};
using BundleTargets = std::variant<AllBundleTargets, std::vector<BundleType>>;

// The updater artifacts switch: plain true/false, or the older signed form.
struct UpdaterArtifactsV1Compatible {};
using UpdaterArtifacts = std::variant<bool, UpdaterArtifactsV1Compatible>;

using BundleResources = std::variant<std::vector<std::string>, std::map<std::string, std::string>>;

struct FileAssociation {
    std::vector<std::string> extensions;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> mime_type;
};

// How the installer provides the system web view runtime.
struct WebviewInstallMode {
    enum class Kind {
        skip,
        download_bootstrapper,
        embed_bootstrapper,
        offline_installer,
        fixed_runtime,
    };
    // This default is the same kind that make_bundle_config sets explicitly.
    Kind kind = Kind::download_bootstrapper;
    // Applies only to the three installer kinds; make_bundle_config sets it true.
    bool silent = true;              // the three installer kinds
    // Read only for fixed_runtime; make_bundle_config leaves it empty.
    std::string fixed_runtime_path;  // fixed_runtime: relative to the program's folder
};

struct WixConfig {
    std::optional<std::string> upgrade_code;
    std::vector<std::string> languages;
    std::optional<std::string> template_path;
};

struct NsisConfig {
    std::optional<std::string> template_path;
    std::optional<std::string> installer_icon;
    std::vector<std::string> languages;
};

struct CustomSignCommand {
    std::string command;
    std::vector<std::string> args;
};

struct WindowsBundleConfig {
    std::optional<std::string> digest_algorithm;
    std::optional<std::string> certificate_thumbprint;
    std::optional<std::string> timestamp_url;
    bool tsp = false;
    WebviewInstallMode webview_install_mode;
    std::optional<std::string> minimum_webview_version;
    bool allow_downgrades = true;
    std::optional<WixConfig> wix;
    std::optional<NsisConfig> nsis;
    std::optional<CustomSignCommand> sign_command;
};

struct DebianConfig {
    std::optional<std::vector<std::string>> depends;
    std::optional<std::vector<std::string>> recommends;
    std::optional<std::vector<std::string>> provides;
    std::optional<std::vector<std::string>> conflicts;
    std::optional<std::vector<std::string>> replaces;
    std::map<std::string, std::string> files;  // target path -> source path
    std::optional<std::string> section;
    std::optional<std::string> priority;
    std::optional<std::string> changelog;
    std::optional<std::string> desktop_template;
    std::optional<std::string> pre_install_script;
    std::optional<std::string> post_install_script;
    std::optional<std::string> pre_remove_script;
    std::optional<std::string> post_remove_script;
};

struct RpmConfig {
    std::optional<std::vector<std::string>> depends;
    std::optional<std::vector<std::string>> recommends;
    std::optional<std::vector<std::string>> provides;
    std::optional<std::vector<std::string>> conflicts;
    std::optional<std::vector<std::string>> obsoletes;
    // make_bundle_config writes these same values, release "1" and epoch 0, explicitly.
    std::string release = "1";
    std::uint32_t epoch = 0;
    std::map<std::string, std::string> files;
    std::optional<std::string> desktop_template;
    std::optional<std::string> pre_install_script;
    std::optional<std::string> post_install_script;
    std::optional<std::string> pre_remove_script;
    std::optional<std::string> post_remove_script;
    std::optional<std::string> compression;
};

struct AppImageConfig {
    bool bundle_media_framework = false;
    std::map<std::string, std::string> files;
};

struct LinuxBundleConfig {
    AppImageConfig appimage;
    DebianConfig deb;
    RpmConfig rpm;
};

struct DmgPosition {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};

struct DmgSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct DmgConfig {
    std::optional<std::string> background;
    std::optional<DmgPosition> window_position;
    // These three defaults match the window size and the two icon positions that
    // make_bundle_config writes again.
    DmgSize window_size{660, 400};
    DmgPosition app_position{180, 170};
    DmgPosition application_folder_position{480, 170};
};

struct MacOsBundleConfig {
    std::optional<std::vector<std::string>> frameworks;
    std::map<std::string, std::string> files;
    std::optional<std::string> bundle_version;
    std::optional<std::string> bundle_name;
    // An optional that starts with a value, "10.13", unlike the other optionals in this record;
    // make_bundle_config sets the same text.
    std::optional<std::string> minimum_system_version = "10.13";
    std::optional<std::string> exception_domain;
    std::optional<std::string> signing_identity;
    bool hardened_runtime = true;
    std::optional<std::string> provider_short_name;
    std::optional<std::string> entitlements;
    std::optional<std::string> info_plist;
    DmgConfig dmg;
};

struct IosBundleConfig {
    std::optional<std::string> template_path;
    std::optional<std::vector<std::string>> frameworks;
    std::optional<std::string> development_team;
    std::optional<std::string> bundle_version;
    // A plain string rather than an optional, so iOS always has a minimum; make_bundle_config sets
    // "14.0" again.
    std::string minimum_system_version = "14.0";
    std::optional<std::string> info_plist;
};

struct AndroidBundleConfig {
    // Defaults to 24, the same value make_bundle_config sets.
    std::uint32_t min_sdk_version = 24;
    std::optional<std::uint32_t> version_code;
    bool auto_increment_version_code = false;
    std::optional<std::string> manifest_template;
};

struct BundleConfig {
    // False by default; make_bundle_config turns it on.
    bool active = false;
    // AllBundleTargets selects every type; the other alternative, a vector of BundleType, names
    // only the listed ones.
    BundleTargets targets = AllBundleTargets{};
    // The false here is the bool alternative; UpdaterArtifactsV1Compatible selects the older
    // signed form.
    UpdaterArtifacts create_updater_artifacts = false;
    std::optional<std::string> publisher;
    std::optional<std::string> homepage;
    std::vector<std::string> bundle_icons;  // in the order the packager uses them
    // Either a list of paths or a map of paths to paths; it is left empty when absent.
    std::optional<BundleResources> resources;
    std::optional<std::string> copyright;
    std::optional<std::string> license;
    std::optional<std::string> license_file;
    std::optional<std::string> category;
    std::optional<std::vector<FileAssociation>> file_associations;
    std::optional<std::string> short_description;
    std::optional<std::string> long_description;
    bool use_local_tools_dir = false;
    std::optional<std::vector<std::string>> external_bin;
    WindowsBundleConfig windows_bundle;
    LinuxBundleConfig linux_bundle;
    MacOsBundleConfig macos_bundle;
    IosBundleConfig ios_bundle;
    AndroidBundleConfig android_bundle;
};

// Returns bundle settings with packaging active for all targets, updater artifacts off, four icons
// and per-platform values.
BundleConfig make_bundle_config();

// ---- Plugins ------------------------------------------------------------------

// The updater's block: its one endpoint is the address text followed directly
// by "downloads/latest.json" (the address is a root ending in "/").
JsonValue make_updater_config(std::string_view app_url, std::string_view pubkey);

// Puts the given block under the "updater" key, and that key is the only entry in the map.
PluginConfig make_plugins(JsonValue updater_config);

}  // namespace tolvek
