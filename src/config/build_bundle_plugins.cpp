/*
 * Fills the build, bundle and plugin records with the program's fixed values. make_build_config
 * stores the web application's address in both address fields, and configured_app_url reads it
 * back out of frontend_url. make_updater_config builds the updater's JSON block, and make_plugins
 * files that block under "updater".
 */
#include "config/build_bundle_plugins.h"

#include <utility>

namespace tolvek {

BuildConfig make_build_config(Url dev_url, Url frontend_url) {
    BuildConfig build;
    build.dev_url = std::move(dev_url);
    build.frontend_url = FrontendDist(std::move(frontend_url));
    return build;
}

std::optional<Url> configured_app_url(const BuildConfig& build) {
    if (!build.frontend_url) return std::nullopt;
    // get_if yields null when frontend_url holds a folder or a file list, so an address comes back
    // only when one was stored.
    if (const Url* address = std::get_if<Url>(&*build.frontend_url)) return *address;
    return std::nullopt;
}

BundleConfig make_bundle_config() {
    BundleConfig bundle;
    bundle.active = true;
    bundle.targets = AllBundleTargets{};
    bundle.create_updater_artifacts = false;
    bundle.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                           "icons/icon.ico"};

    bundle.windows_bundle.tsp = false;
    bundle.windows_bundle.allow_downgrades = true;
    // The installer fetches the runtime's bootstrapper; the program then uses
    // the runtime installed on the system.
    bundle.windows_bundle.webview_install_mode =
        WebviewInstallMode{WebviewInstallMode::Kind::download_bootstrapper, true, {}};

    bundle.linux_bundle.rpm.release = "1";
    bundle.linux_bundle.rpm.epoch = 0;
    bundle.linux_bundle.appimage.bundle_media_framework = false;

    bundle.macos_bundle.minimum_system_version = "10.13";
    bundle.macos_bundle.hardened_runtime = true;
    bundle.macos_bundle.dmg.window_size = DmgSize{660, 400};
    bundle.macos_bundle.dmg.app_position = DmgPosition{180, 170};
    bundle.macos_bundle.dmg.application_folder_position = DmgPosition{480, 170};

    bundle.ios_bundle.minimum_system_version = "14.0";

    bundle.android_bundle.min_sdk_version = 24;
    bundle.android_bundle.auto_increment_version_code = false;
    return bundle;
}

JsonValue make_updater_config(std::string_view app_url, std::string_view pubkey) {
    JsonValue windows = JsonValue::object();
    insert_json_member(windows, "installMode", JsonValue("passive"));

    JsonValue block = JsonValue::object();
    insert_json_member(block, "endpoints",
                       make_json_string_array({std::string(app_url) + "downloads/latest.json"}));
    insert_json_member(block, "pubkey", JsonValue(std::string(pubkey)));
    insert_json_member(block, "windows", std::move(windows));
    return block;
}

PluginConfig make_plugins(JsonValue updater_config) {
    PluginConfig plugins;
    // emplace leaves an existing key untouched, but the map here is new, so the block is always
    // stored.
    plugins.emplace("updater", std::move(updater_config));
    return plugins;
}

}  // namespace tolvek
