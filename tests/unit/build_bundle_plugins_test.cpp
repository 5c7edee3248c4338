/*
 * Checks the builders for the build, bundle and plugin settings. make_build_config takes a dev
 * address and a frontend address, and configured_app_url reads back only a frontend that holds a
 * Url. make_bundle_config fills in fixed per-platform defaults. make_updater_config builds a JSON
 * block that make_plugins files under the "updater" key. The tests only build values and compare
 * them, so they share no state and can run in any order.
 */
#include "config/build_bundle_plugins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/url.h"

namespace tolvek {
namespace {

// Reports a bad address through EXPECT_TRUE, naming the text, instead of aborting, then returns a
// default Url so the test can go on to its own checks.
Url parsed(const char* text) {
    auto url = parse_url(text);
    EXPECT_TRUE(url.ok()) << text;
    return url.ok() ? *url : Url{};
}

TEST(BuildConfigTest, CarriesTheAddressTwiceAsSeparateValues) {
    BuildConfig build =
        make_build_config(parsed("https://app.example/"), parsed("https://app.example/"));
    ASSERT_TRUE(build.dev_url.has_value());
    ASSERT_TRUE(build.frontend_url.has_value());
    // frontend_url holds a variant, so get_if gives null unless a Url is held; the ASSERT stops
    // the test before that null is dereferenced.
    Url* frontend = std::get_if<Url>(&*build.frontend_url);
    ASSERT_NE(frontend, nullptr);
    EXPECT_EQ(*frontend, *build.dev_url);

    // Changing the frontend copy must leave dev_url as it was, which shows the two optionals hold
    // separate Url values built from one address.
    set_url_path(*frontend, "/changed");
    EXPECT_EQ(serialize_url(*build.dev_url), "https://app.example/");

    // Every other optional build setting stays unset, and no extra watch folders are added.
    EXPECT_FALSE(build.runner || build.before_dev_command || build.before_build_command ||
                 build.before_bundle_command || build.features);
    EXPECT_FALSE(build.remove_unused_commands);
    EXPECT_TRUE(build.additional_watch_folders.empty());
}

TEST(BuildConfigTest, AppUrlIsTheFrontendAddressOnly) {
    BuildConfig build =
        make_build_config(parsed("https://dev.example/"), parsed("https://app.example/"));
    // With two different addresses the frontend one comes back, not the dev one, so the app URL is
    // read from frontend_url only.
    auto app_url = configured_app_url(build);
    ASSERT_TRUE(app_url.has_value());
    EXPECT_EQ(serialize_url(*app_url), "https://app.example/");

    // A frontend given as a folder of built files yields no app URL, and neither does an unset
    // frontend_url.
    build.frontend_url = FrontendDist(FrontendFolder{"dist"});
    EXPECT_FALSE(configured_app_url(build).has_value());
    build.frontend_url.reset();
    EXPECT_FALSE(configured_app_url(build).has_value());
}

TEST(BundleConfigTest, KeepsTheIconOrderAndTheTopLevelValues) {
    const BundleConfig bundle = make_bundle_config();
    EXPECT_TRUE(bundle.active);
    EXPECT_TRUE(std::holds_alternative<AllBundleTargets>(bundle.targets));
    ASSERT_TRUE(std::holds_alternative<bool>(bundle.create_updater_artifacts));
    EXPECT_FALSE(std::get<bool>(bundle.create_updater_artifacts));
    // The icon list is compared element by element, so any change of order in make_bundle_config
    // fails this check.
    EXPECT_EQ(bundle.bundle_icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                        "icons/128x128@2x.png", "icons/icon.ico"}));
    EXPECT_FALSE(bundle.publisher || bundle.homepage || bundle.copyright || bundle.license ||
                 bundle.license_file || bundle.category || bundle.short_description ||
                 bundle.long_description || bundle.resources || bundle.file_associations ||
                 bundle.external_bin);
    EXPECT_FALSE(bundle.use_local_tools_dir);
}

TEST(BundleConfigTest, WindowsInstallsTheSystemRuntimeSilently) {
    const WindowsBundleConfig& windows = make_bundle_config().windows_bundle;
    // Only the fixed runtime would make the program point the web view at a
    // folder of its own.
    EXPECT_NE(windows.webview_install_mode.kind, WebviewInstallMode::Kind::fixed_runtime);
    // Windows downloads the bootstrapper and installs silently, and it allows downgrades.
    EXPECT_EQ(windows.webview_install_mode.kind, WebviewInstallMode::Kind::download_bootstrapper);
    EXPECT_TRUE(windows.webview_install_mode.silent);
    EXPECT_TRUE(windows.allow_downgrades);
    EXPECT_FALSE(windows.tsp);
    EXPECT_FALSE(windows.digest_algorithm || windows.certificate_thumbprint ||
                 windows.timestamp_url || windows.minimum_webview_version || windows.wix ||
                 windows.nsis || windows.sign_command);
}

TEST(BundleConfigTest, OtherPlatformsHoldTheirDefaults) {
    const BundleConfig bundle = make_bundle_config();
    const LinuxBundleConfig& linux_bundle = bundle.linux_bundle;
    // The rpm release is the text "1" and the epoch is 0. Files are empty lists, and every other
    // Linux option is unset.
    EXPECT_EQ(linux_bundle.rpm.release, "1");
    EXPECT_EQ(linux_bundle.rpm.epoch, 0u);
    EXPECT_FALSE(linux_bundle.appimage.bundle_media_framework);
    EXPECT_TRUE(linux_bundle.deb.files.empty() && linux_bundle.rpm.files.empty() &&
                linux_bundle.appimage.files.empty());
    EXPECT_FALSE(linux_bundle.deb.depends || linux_bundle.deb.section ||
                 linux_bundle.deb.desktop_template || linux_bundle.rpm.depends ||
                 linux_bundle.rpm.compression);

    const MacOsBundleConfig& macos = bundle.macos_bundle;
    EXPECT_EQ(macos.minimum_system_version, "10.13");
    EXPECT_TRUE(macos.hardened_runtime);
    // The dmg window is 660 by 400. The app and the application folder sit on the same row, y 170,
    // at x 180 and x 480.
    EXPECT_EQ(macos.dmg.window_size.width, 660u);
    EXPECT_EQ(macos.dmg.window_size.height, 400u);
    EXPECT_EQ(macos.dmg.app_position.x, 180u);
    EXPECT_EQ(macos.dmg.app_position.y, 170u);
    EXPECT_EQ(macos.dmg.application_folder_position.x, 480u);
    EXPECT_EQ(macos.dmg.application_folder_position.y, 170u);
    EXPECT_TRUE(macos.files.empty());
    EXPECT_FALSE(macos.frameworks || macos.signing_identity || macos.dmg.background ||
                 macos.dmg.window_position);

    EXPECT_EQ(bundle.ios_bundle.minimum_system_version, "14.0");
    EXPECT_FALSE(bundle.ios_bundle.development_team);

    EXPECT_EQ(bundle.android_bundle.min_sdk_version, 24u);
    EXPECT_FALSE(bundle.android_bundle.version_code);
    EXPECT_FALSE(bundle.android_bundle.auto_increment_version_code);
    EXPECT_FALSE(bundle.android_bundle.manifest_template);
}

// Used only as an opaque string: the tests check that it comes back unchanged as the pubkey
// member.
constexpr const char* KEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgREYxNjIxRUEwMUYzQTBENwpSV1RYb1BNQjZpRVcz"
    "OFVMWlBQUjRmcUFzZkxRYmJpWXp5RUc3OFdrNGhMSERZYXpWeG43RVFLVQo=";

TEST(UpdaterConfigBlockTest, WritesItsMembersInKeyOrder) {
    const JsonValue block = make_updater_config("https://app.tolvek.example/", KEY);
    // The members come out sorted by key (endpoints, pubkey, windows) with no whitespace, and the
    // Windows install mode is passive.
    EXPECT_EQ(write_json_text(block),
              std::string("{\"endpoints\":[\"https://app.tolvek.example/downloads/latest.json\"],"
                          "\"pubkey\":\"") +
                  KEY + "\",\"windows\":{\"installMode\":\"passive\"}}");
}

TEST(UpdaterConfigBlockTest, EndpointFollowsTheAddressWithoutADoubleSlash) {
    // The address already ends in a slash, and the port must survive. The endpoint appends
    // "downloads/latest.json" without a second slash.
    const JsonValue block = make_updater_config("https://example.test:8443/", KEY);
    const JsonValue* endpoints = get_json_member(block, "endpoints");
    ASSERT_NE(endpoints, nullptr);
    ASSERT_NE(endpoints->as_array(), nullptr);
    ASSERT_EQ(endpoints->as_array()->size(), 1u);
    const std::string* endpoint = endpoints->as_array()->front().as_string();
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(*endpoint, "https://example.test:8443/downloads/latest.json");
}

TEST(PluginsTest, HoldOnlyTheUpdaterBlock) {
    const JsonValue block = make_updater_config("https://app.tolvek.example/", KEY);
    const PluginConfig plugins = make_plugins(block);
    ASSERT_EQ(plugins.size(), 1u);
    // Keys are matched case by case, so "Updater" finds nothing; no other plugin, such as
    // autostart, is added.
    ASSERT_EQ(plugins.count("updater"), 1u);
    EXPECT_EQ(plugins.at("updater"), block);
    EXPECT_EQ(plugins.count("autostart"), 0u);
    EXPECT_EQ(plugins.count("Updater"), 0u);
}

}  // namespace
}  // namespace tolvek
