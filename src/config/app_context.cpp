/*
 * Builds the program's AppContext from compile-time constants and the embedded asset set, then
 * splits off the parts the shell framework runs with. built_in_values gathers the constants as
 * string views. build_app_context_from parses the address and the version, then fills the
 * configuration, package facts, window icon, permission authority and assets. make_shell_context
 * moves the fields the shell needs into a ShellContext. A built-in value that fails to parse makes
 * unwrap throw std::runtime_error instead of returning an error.
 */
#include "config/app_context.h"

#include <stdexcept>
#include <utility>

#include "config/app_context_builder.h"
#include "config/build_settings.h"

namespace tolvek {

namespace {

constexpr std::string_view PRODUCT_NAME = "Tolvek";
constexpr std::string_view IDENTIFIER = "com.tolvek.desktop";
constexpr std::string_view PACKAGE_AUTHORS = "Tolvek";
constexpr std::string_view PACKAGE_DESCRIPTION =
    "Tolvek \u2014 the native Windows window around the deployed web application.";
constexpr std::string_view PACKAGE_NAME = "tolvek-desktop";

// The pixel buffer is read as 16 * 16 * 4 = 1024 bytes, four bytes per pixel.
constexpr std::uint32_t WINDOW_ICON_SIDE = 16;

// A built-in value that does not parse is a broken build, not a run-time
// condition: stop the build the way a failed unwrap does.
template <class T, class E>
T unwrap(Result<T, E> result) {
    // On an error this throws with the error's message appended to the unwrap text; on success it
    // moves the value out of the Result.
    if (!result) {
        throw std::runtime_error("called `Result::unwrap()` on an `Err` value: " +
                                 result.error().message);
    }
    return std::move(result).value();
}

}  // namespace

// The span only points at BUILD_WINDOW_ICON_PIXELS, and nothing here checks that array's length:
// it must hold at least 1024 bytes.
const RgbaImage DEFAULT_WINDOW_ICON{
    std::span<const std::uint8_t>(BUILD_WINDOW_ICON_PIXELS,
                                  std::size_t{WINDOW_ICON_SIDE} * WINDOW_ICON_SIDE * 4),
    WINDOW_ICON_SIDE, WINDOW_ICON_SIDE};

// Declared with the image record of the platform headers; the context is
// where the program first needs it.
BuiltInValues built_in_values() {
    // The views point at constants with static storage, so they stay valid for the whole run.
    return BuiltInValues{PRODUCT_NAME, BUILD_VERSION, IDENTIFIER, BUILD_APP_URL,
                         BUILD_UPDATE_PUBKEY};
}

AppContext build_app_context_from(const BuiltInValues& values, EmbeddedAssets assets) {
    std::string product_name(values.product_name);
    std::string version_text(values.version);
    std::string identifier(values.identifier);

    WindowConfig main_window = make_main_window_config(product_name);
    std::vector<CapabilityEntry> capabilities;
    // The only capability is a reference by identifier to "default"; no capability is written out
    // in full here.
    capabilities.emplace_back(CapabilityReference{"default"});

    std::vector<WindowConfig> windows;
    windows.push_back(std::move(main_window));
    SecurityConfig security;
    security.capabilities = std::move(capabilities);

    // Two separate parses: the fields never share a value.
    Url dev_url = unwrap(parse_url(values.app_url));
    Url frontend_url = unwrap(parse_url(values.app_url));
    // The updater gets this serialised text, not the raw setting, and its endpoint is this text
    // with "downloads/latest.json" appended.
    const std::string app_url_text = serialize_url(frontend_url);
    BuildConfig build = make_build_config(std::move(dev_url), std::move(frontend_url));
    BundleConfig bundle = make_bundle_config();
    PluginConfig plugins = make_plugins(make_updater_config(app_url_text, values.update_pubkey));

    AppConfig config;
    config.identifier = std::move(identifier);
    config.product_name = product_name;
    config.version = version_text;
    config.window_definitions = std::move(windows);
    config.security = std::move(security);
    config.build = std::move(build);
    config.bundle = std::move(bundle);
    config.plugins = std::move(plugins);

    std::unique_ptr<Assets> owned_assets = std::make_unique<EmbeddedAssets>(std::move(assets));

    // The version is parsed here and only here, so a bad version throws at this point even though
    // config.version took the text unchecked.
    PackageInfo package_info{std::string(values.product_name),
                             unwrap(parse_semantic_version(std::string(values.version))),
                             PACKAGE_AUTHORS, PACKAGE_DESCRIPTION, PACKAGE_NAME};

    PermissionManifests manifests = build_permission_manifests();
    // The authority starts from the built manifests and an empty ResolvedAcl.
    RuntimeAuthority authority = create_runtime_authority(std::move(manifests), ResolvedAcl{});

    AppContext context;
    context.config = std::move(config);
    context.package_info = std::move(package_info);
    context.default_window_icon = DEFAULT_WINDOW_ICON;
    context.permission_authority = std::move(authority);
    context.assets = std::move(owned_assets);
    return context;
}

AppContext build_app_context(EmbeddedAssets assets) {
    return build_app_context_from(built_in_values(), std::move(assets));
}

AppContext context_build_thread(EmbeddedAssets assets) {
    return build_app_context(std::move(assets));
}

// Takes the context by value and moves fields out of it. app_url is read from config.build, which
// is never moved. Security, bundle, permission authority and assets are dropped with the context.
ShellContext make_shell_context(AppContext context) {
    ShellContext shell;
    shell.identifier = std::move(context.config.identifier);
    shell.product_name = std::move(context.config.product_name);
    shell.package_info = std::move(context.package_info);
    shell.app_url = configured_app_url(context.config.build);
    shell.windows = std::move(context.config.window_definitions);
    shell.plugins = std::move(context.config.plugins);
    shell.default_window_icon = context.default_window_icon;
    return shell;
}

}  // namespace tolvek
