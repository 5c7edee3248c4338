#pragma once

// The web view: native windows addressed by label, each with one web view.
// Calls from another thread are carried out on the main thread while the
// caller waits; once the event loop has ended they fail.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/shell.h"
#include "platform/url.h"

namespace tolvek {

// A window together with its web view; both carry the same label.
class WebviewWindow {
public:
    struct Impl;
    std::shared_ptr<Impl> impl;
};

enum class Theme { light, dark };

// The window's handle in the windowing system.
struct NativeWindowHandle {
    enum class Kind { none, x11, win32 };
    Kind kind = Kind::none;
    std::uint64_t id = 0;
};

// The answer handle of a close request.
class CloseRequest {
public:
    struct Impl;
    std::shared_ptr<Impl> impl;
};

struct WindowEvent {
    enum class Kind { focus_changed, theme_changed, close_requested, other };
    Kind kind = Kind::other;
    bool focused = false;          // focus_changed
    Theme theme = Theme::light;    // theme_changed
    CloseRequest close_request;    // close_requested
};

struct PageLoadPayload {
    enum class Event { started, finished };
    Url url;
    Event event = Event::started;
};

// A cookie as the web view stores it; read_cookie_text turns its raw name or
// value into text.
struct Cookie {
    std::string name;
    std::string value;
};

std::optional<WebviewWindow> get_webview_window(const AppHandle& app, std::string_view label);
WebviewWindow clone_webview_window(const WebviewWindow& window);
std::string window_label(const WebviewWindow& window);
AppHandle window_app_handle(const WebviewWindow& window);

Result<void, ShellError> show_window(const WebviewWindow& window);
Result<void, ShellError> hide_window(const WebviewWindow& window);
Result<void, ShellError> unminimize_window(const WebviewWindow& window);
Result<void, ShellError> focus_window(const WebviewWindow& window);
Result<bool, ShellError> is_window_visible(const WebviewWindow& window);
Result<NativeWindowHandle, ShellError> get_window_handle(const WebviewWindow& window);
Result<Theme, ShellError> get_window_theme(const WebviewWindow& window);
// Keeps the window open; only valid inside the window-event handler.
void prevent_window_close(const CloseRequest& request);

Result<Url, ShellError> get_webview_url(const WebviewWindow& webview);
Result<void, ShellError> navigate_webview(const WebviewWindow& webview, const Url& url);
// The cookies the web view would send with a request to the address, in the
// web view's order. Never call it on the main thread: it waits for it.
Result<std::vector<Cookie>, ShellError> get_cookies_for_url(const WebviewWindow& webview,
                                                             const Url& url);
std::string read_cookie_text(std::string_view raw);

}  // namespace tolvek
