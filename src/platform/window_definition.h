#pragma once

// The shell framework's window record: what it creates a window from.
// Default member values are the ones a definition gets for a key it leaves out.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "platform/url.h"

namespace tolvek {

// The title a window gets when its definition names none.
inline constexpr std::string_view FRAMEWORK_DEFAULT_WINDOW_TITLE = "Tolvek Shell";

// A path relative to the application, resolved against frontend_url.
struct AppRelativePath {
    std::string path;
    friend bool operator==(const AppRelativePath&, const AppRelativePath&) = default;
};

// A window's start page: an app-relative path or an address of its own.
using WebviewUrl = std::variant<AppRelativePath, Url>;

struct Color {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 0;
    friend bool operator==(const Color&, const Color&) = default;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
    friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

// Keeps a window inside the monitor's work area, less an optional margin.
struct PreventOverflow {
    double margin_width = 0;
    double margin_height = 0;
    friend bool operator==(const PreventOverflow&, const PreventOverflow&) = default;
};

enum class WindowTheme { light, dark };
enum class TitleBarStyle { visible, transparent, overlay };
enum class ScrollBarStyle { default_style, fluent_overlay };
enum class BackgroundThrottling { disabled, suspend, throttle };

struct WindowEffects {
    std::vector<std::string> effects;
    std::optional<std::string> state;
    std::optional<double> radius;
    std::optional<Color> color;
    friend bool operator==(const WindowEffects&, const WindowEffects&) = default;
};

struct WindowConfig {
    std::string label = "main";
    bool create = true;
    WebviewUrl url = AppRelativePath{"index.html"};
    std::optional<std::string> user_agent;
    bool drag_drop_enabled = true;
    bool center = false;
    std::optional<double> x;
    std::optional<double> y;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<PreventOverflow> prevent_overflow;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    std::string title = std::string(FRAMEWORK_DEFAULT_WINDOW_TITLE);
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_bottom = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    std::optional<std::string> window_classname;
    std::optional<WindowTheme> theme;
    TitleBarStyle title_bar_style = TitleBarStyle::visible;
    std::optional<LogicalPosition> traffic_light_position;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> additional_browser_args;
    bool shadow = true;
    std::optional<WindowEffects> window_effects;
    bool incognito = false;
    std::optional<std::string> parent;  // the parent window's label
    std::optional<Url> proxy_url;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    std::optional<bool> devtools;
    std::optional<Color> background_color;
    std::optional<BackgroundThrottling> background_throttling;
    bool javascript_disabled = false;
    bool allow_link_preview = true;
    bool disable_input_accessory_view = false;
    std::optional<std::string> data_directory;
    std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::default_style;
    bool general_autofill_enabled = true;
    std::optional<std::string> activity_name;
    std::optional<std::string> created_by_activity_name;
    std::optional<std::string> requested_by_scene_identifier;
};

// The address a window's start page opens. The app-relative "index.html"
// stands for the web application's address itself, so the first request goes
// to frontend_url unchanged; any other relative path is joined to it.
Result<Url, UrlError> resolve_start_page(const WebviewUrl& url, const Url& frontend_url);

}  // namespace tolvek
