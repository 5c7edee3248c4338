/*
 * Checks the application context built from the built-in values. Most tests read one context that
 * the suite builds once and shares. Others build it on a thread with an 8 MiB stack. The failure
 * tests feed altered built-in values through panic_of and compare the thrown text with the unwrap
 * prefix plus the parser's own message.
 */
#include "config/app_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/app_context_builder.h"
#include "config/build_settings.h"
#include "platform/json.h"
#include "platform/system.h"
#include "platform/updater_settings.h"
#include "platform/url.h"

namespace tolvek {
namespace {

// Prefix of every build failure's text; the failure tests append the reason after it.
constexpr const char* PANIC = "called `Result::unwrap()` on an `Err` value: ";

class AppContextTest : public testing::Test {
protected:
    // Built once for the suite, so every TEST_F reads the same object, and a test that changes it
    // affects the tests after it.
    static void SetUpTestSuite() { context = new AppContext(build_app_context(EmbeddedAssets{})); }
    static void TearDownTestSuite() {
        delete context;
        context = nullptr;
    }
    static AppContext* context;
};

AppContext* AppContextTest::context = nullptr;

TEST_F(AppContextTest, HoldsTheIdentity) {
    const AppConfig& config = context->config;
    EXPECT_EQ(config.identifier, "com.tolvek.desktop");
    EXPECT_EQ(config.product_name, "Tolvek");
    EXPECT_EQ(config.version, "0.2.14");
    EXPECT_FALSE(config.tray_icon.has_value());
    EXPECT_FALSE(config.with_global_script_object);

    const PackageInfo& package = context->package_info;
    EXPECT_EQ(package.name, "Tolvek");
    EXPECT_EQ(package.authors, "Tolvek");
    EXPECT_EQ(package.package_name, "tolvek-desktop");
    EXPECT_EQ(package.description,
              "Tolvek \xE2\x80\x94 the native Windows window around the deployed web application.");
}

TEST_F(AppContextTest, DescriptionIs73BytesAnd71Characters) {
    const std::string_view description = context->package_info.description;
    EXPECT_EQ(description.size(), 73u);
    // Counts code points by skipping continuation bytes, whose top two bits are 10: the escaped
    // multibyte sequence adds two such bytes, so 73 bytes give 71.
    std::size_t code_points = 0;
    for (char c : description) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++code_points;
    }
    EXPECT_EQ(code_points, 71u);
}

TEST_F(AppContextTest, VersionIsParsedAndWritesBack) {
    const SemanticVersion& version = context->package_info.version;
    EXPECT_EQ(version.major, 0u);
    EXPECT_EQ(version.minor, 2u);
    EXPECT_EQ(version.patch, 14u);
    EXPECT_TRUE(version.pre_release.empty());
    EXPECT_TRUE(version.build_metadata.empty());
    EXPECT_EQ(format_semantic_version(version), "0.2.14");
}

TEST_F(AppContextTest, HasTheOneHiddenMainWindow) {
    const auto& windows = context->config.window_definitions;
    ASSERT_EQ(windows.size(), 1u);
    const WindowConfig& main = windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Tolvek");
    EXPECT_FALSE(main.visible);
    EXPECT_TRUE(main.center);
    EXPECT_EQ(main.width, 1440);
    EXPECT_EQ(main.height, 900);
    ASSERT_TRUE(main.user_agent.has_value());
    // Only the tail is fixed, so the part before it may change without failing the test.
    EXPECT_TRUE(main.user_agent->ends_with("TolvekDesktop/1 TolvekShell/2"));
}

TEST_F(AppContextTest, SecurityHasOnlyTheDefaultCapabilityReference) {
    const SecurityConfig& security = context->config.security;
    EXPECT_FALSE(security.csp || security.dev_csp || security.headers);
    EXPECT_FALSE(security.asset_protocol.enable);
    EXPECT_TRUE(security.asset_protocol.scope.empty());
    EXPECT_TRUE(std::holds_alternative<BrownfieldPattern>(security.pattern));
    EXPECT_FALSE(security.freeze_prototype);
    ASSERT_EQ(security.capabilities.size(), 1u);
    const auto* reference = std::get_if<CapabilityReference>(&security.capabilities.front());
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(reference->identifier, "default");
}

TEST_F(AppContextTest, BothAddressesAreTheBuildSettingAndIndependent) {
    // A copy, so the set_url_path below changes this test's copy and not the shared context.
    BuildConfig build = context->config.build;
    ASSERT_TRUE(build.dev_url && build.frontend_url);
    Url* frontend = std::get_if<Url>(&*build.frontend_url);
    ASSERT_NE(frontend, nullptr);
    EXPECT_EQ(*frontend, *build.dev_url);
    EXPECT_EQ(serialize_url(*frontend), BUILD_APP_URL);
    EXPECT_EQ(serialize_url(*build.dev_url), BUILD_APP_URL);
    EXPECT_TRUE(serialize_url(*frontend).ends_with("/"));

    // Changing dev_url must leave frontend_url as it was, which holds only when the two are
    // separate Url values.
    set_url_path(*build.dev_url, "/elsewhere");
    EXPECT_EQ(serialize_url(*frontend), BUILD_APP_URL);

    auto app_url = configured_app_url(context->config.build);
    ASSERT_TRUE(app_url.has_value());
    EXPECT_EQ(serialize_url(*app_url), BUILD_APP_URL);
}

TEST_F(AppContextTest, MainWindowOpensTheFrontendAddressItself) {
    // The main window's configured url is resolved against the frontend address, and the start
    // page must come out as BUILD_APP_URL itself.
    const Url& frontend = std::get<Url>(*context->config.build.frontend_url);
    auto start = resolve_start_page(context->config.window_definitions.front().url, frontend);
    ASSERT_TRUE(start.ok());
    EXPECT_EQ(serialize_url(*start), BUILD_APP_URL);
}

TEST_F(AppContextTest, PluginsHoldTheUpdaterBlockOnly) {
    const PluginConfig& plugins = context->config.plugins;
    ASSERT_EQ(plugins.size(), 1u);
    ASSERT_EQ(plugins.count("updater"), 1u);
    const JsonValue& block = plugins.at("updater");
    // Compact JSON with the keys in this order. The endpoint is the app address followed by a
    // relative path; since BUILD_APP_URL ends in a slash, as checked earlier, no double slash
    // appears, which the search for "//downloads" below confirms.
    EXPECT_EQ(write_json_text(block), "{\"endpoints\":[\"" + std::string(BUILD_APP_URL) +
                                          "downloads/latest.json\"],\"pubkey\":\"" +
                                          std::string(BUILD_UPDATE_PUBKEY) +
                                          "\",\"windows\":{\"installMode\":\"passive\"}}");
    EXPECT_EQ(BUILD_UPDATE_PUBKEY.size(), 152u);

    auto settings = read_updater_config(block);
    ASSERT_TRUE(settings.ok()) << format_updater_config_error(settings.error());
    ASSERT_EQ(settings->endpoints.size(), 1u);
    const std::string endpoint = serialize_url(settings->endpoints.front());
    EXPECT_EQ(endpoint, std::string(BUILD_APP_URL) + "downloads/latest.json");
    EXPECT_EQ(endpoint.find("//downloads"), std::string::npos);
    EXPECT_EQ(settings->windows.install_mode, WindowsInstallMode::passive);
}

TEST_F(AppContextTest, BundleIsInTheContext) {
    const BundleConfig& bundle = context->config.bundle;
    EXPECT_TRUE(bundle.active);
    EXPECT_EQ(bundle.bundle_icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                        "icons/128x128@2x.png", "icons/icon.ico"}));
    // Only one kind is ruled out here; any other WebView install mode passes.
    EXPECT_NE(bundle.windows_bundle.webview_install_mode.kind,
              WebviewInstallMode::Kind::fixed_runtime);
}

TEST_F(AppContextTest, IconsAreTheWindowIconOnly) {
    EXPECT_FALSE(context->app_icon.has_value());
    EXPECT_FALSE(context->tray_icon.has_value());
    EXPECT_FALSE(context->plugin_global_scripts.has_value());
    ASSERT_TRUE(context->default_window_icon.has_value());
    const RgbaImage& icon = *context->default_window_icon;
    EXPECT_EQ(icon.width, 16u);
    EXPECT_EQ(icon.height, 16u);
    // 16 by 16 pixels at four bytes each gives 1024 bytes.
    const auto pixels = icon.rgba();
    ASSERT_EQ(pixels.size(), 1024u);
    // Referred to in place, not copied.
    EXPECT_EQ(pixels.data(), BUILD_WINDOW_ICON_PIXELS);
    EXPECT_EQ(DEFAULT_WINDOW_ICON.rgba().data(), BUILD_WINDOW_ICON_PIXELS);

    // The pixels must equal the resource file in the source tree byte for byte.
    std::ifstream file(std::string(TOLVEK_SOURCE_DIR) + "/resources/window-icon.rgba",
                       std::ios::binary);
    ASSERT_TRUE(file.good());
    const std::vector<std::uint8_t> expected((std::istreambuf_iterator<char>(file)),
                                             std::istreambuf_iterator<char>());
    ASSERT_EQ(expected.size(), 1024u);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), expected.begin()));
}

TEST_F(AppContextTest, AssetSetFindsNothing) {
    ASSERT_NE(context->assets, nullptr);
    // setup runs before the look-ups. With EmbeddedAssets{} the set holds no files, so the
    // look-up, the listing and the hashes all come back empty.
    context->assets->setup();
    EXPECT_FALSE(context->assets->get("index.html").has_value());
    EXPECT_TRUE(context->assets->iter().empty());
    EXPECT_TRUE(context->assets->csp_hashes("index.html").empty());
}

TEST_F(AppContextTest, AuthorityHasTheCatalogueAndRefusesItsDefaultSets) {
    const RuntimeAuthority& authority = context->permission_authority;
    // 14 manifests are loaded, yet the ACL grants no command, so each check below is refused even
    // for the main window at the frontend origin.
    EXPECT_EQ(authority.manifests.size(), 14u);
    EXPECT_TRUE(authority.acl.allowed_commands.empty());
    const std::string origin = serialize_url(std::get<Url>(*context->config.build.frontend_url));
    EXPECT_FALSE(is_command_allowed(authority, "main", origin, "core:app", "version"));
    EXPECT_FALSE(is_command_allowed(authority, "main", origin, "updater", "check"));
    EXPECT_FALSE(is_command_allowed(authority, "main", origin, "core:window", "show"));
}

TEST(ContextBuildThreadTest, ReturnsTheContextOnAnEightMebibyteThread) {
    // 8 * 1024 * 1024 = 8,388,608 bytes of stack. handle.ok() covers starting the thread, and the
    // joined result covers the build inside it.
    auto handle = spawn_thread_with_stack<AppContext>(
        8 * 1024 * 1024, "context", [] { return context_build_thread(EmbeddedAssets{}); });
    ASSERT_TRUE(handle.ok()) << handle.error().message;
    auto context = join_thread(std::move(*handle));
    ASSERT_TRUE(context.ok()) << context.error().message;
    EXPECT_EQ(context->config.identifier, "com.tolvek.desktop");
    EXPECT_EQ(context->package_info.name, "Tolvek");
    EXPECT_EQ(context->config.window_definitions.size(), 1u);
}

// Returns the runtime_error's message, or "no panic" when the build returns normally. Any other
// exception type is not caught and leaves the test.
std::string panic_of(const BuiltInValues& values) {
    try {
        (void)build_app_context_from(values, EmbeddedAssets{});
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no panic";
}

TEST(BuildAppContextFailureTest, BuiltInValuesMakeAContext) {
    EXPECT_EQ(panic_of(built_in_values()), "no panic");
}

TEST(BuildAppContextFailureTest, AVersionThatDoesNotParseStopsTheBuild) {
    BuiltInValues values = built_in_values();
    values.version = "0.2";
    EXPECT_EQ(
        panic_of(values),
        std::string(PANIC) + "\"0.2\" is not a semantic version: the patch number is missing");
}

TEST(BuildAppContextFailureTest, AnAddressThatDoesNotParseStopsTheBuild) {
    // The expected text comes from parse_url's own error for each input, the empty one included,
    // so the test follows that message rather than fixing its wording.
    for (const char* address : {"not an address", "https://[bad/", ""}) {
        BuiltInValues values = built_in_values();
        values.app_url = address;
        auto error = parse_url(address);
        ASSERT_FALSE(error.ok()) << address;
        EXPECT_EQ(panic_of(values), std::string(PANIC) + error.error().message) << address;
    }
}

TEST(BuildAppContextFailureTest, TheThreadEndsWithThePanicText) {
    BuiltInValues values = built_in_values();
    values.version = "0.2";
    // The lambda captures values by copy for the thread. The build's exception comes back as the
    // joined result's error, with the same text that the direct call throws.
    auto handle = spawn_thread_with_stack<AppContext>(
        8 * 1024 * 1024, "context", [values] { return build_app_context_from(values, {}); });
    ASSERT_TRUE(handle.ok());
    auto result = join_thread(std::move(*handle));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(
        result.error().message,
        std::string(PANIC) + "\"0.2\" is not a semantic version: the patch number is missing");
}

}  // namespace
}  // namespace tolvek
