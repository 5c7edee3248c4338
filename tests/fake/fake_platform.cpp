/*
 * Implements the test platform: a recorder of calls, helpers that let tests reach an app's state
 * and fire tray clicks, menu choices and shortcuts, and the shell, web view, tray, notification,
 * autostart and hotkey functions, acting on in-memory state behind an AppHandle. An app's maps and
 * flags sit in AppHandle::Impl under its mutex, and handlers and window calls run through the
 * app's loop with run_sync, as the desktop runs them on its main thread. Most functions fail with
 * an error a test has stored, else read or change that state. Many first record a line such as
 * "show_window main", so tests can check which calls came and in what order.
 */
#include "fake/fake_platform.h"

#include <algorithm>

namespace tolvek::fake {

// Each method takes the recorder's mutex, so calls recorded from different threads are stored one
// after another.
void Recorder::add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

std::vector<std::string> Recorder::all() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Returns what was recorded and leaves the list empty, so a test can check only the calls made
// after that point.
std::vector<std::string> Recorder::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
}

// Counts whole-string matches only: "show_window main" is not counted when asking for
// "show_window".
std::size_t Recorder::count(const std::string& call) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
}

AppHandle::Impl& state(const AppHandle& app) { return *app.impl; }

// A second window with the same label replaces the first in the map; the state already returned
// for the first stays with whoever holds it.
std::shared_ptr<WindowState> add_window(const AppHandle& app, const std::string& label) {
    auto window = std::make_shared<WindowState>();
    window->label = label;
    std::lock_guard lock(app.impl->mutex);
    app.impl->windows[label] = window;
    return window;
}

// Unlike get_webview_window, at() throws std::out_of_range when no window has the label.
WebviewWindow window_of(const AppHandle& app, const std::string& label) {
    std::lock_guard lock(app.impl->mutex);
    WebviewWindow window;
    window.impl = std::make_shared<WebviewWindow::Impl>(
        WebviewWindow::Impl{app, app.impl->windows.at(label)});
    return window;
}

namespace {

// Copies the tray out under the lock, so the app's mutex is no longer held when a handler runs on
// the loop.
std::optional<TrayIcon> tray_of(const AppHandle& app, const std::string& id) {
    std::lock_guard lock(app.impl->mutex);
    auto found = app.impl->trays.find(id);
    if (found == app.impl->trays.end()) return std::nullopt;
    return found->second;
}

}  // namespace

// Does nothing for an unknown tray or one without a click handler; otherwise the handler runs
// through the loop's run_sync.
void click_tray(const AppHandle& app, const std::string& id, const TrayIconEvent& event) {
    auto tray = tray_of(app, id);
    if (!tray || !tray->impl->click_handler) return;
    app.impl->loop.run_sync([&] { tray->impl->click_handler(*tray, event); });
}

// The event carries the given id as it is; nothing here checks that the tray's menu has such an
// item.
void choose_menu_item(const AppHandle& app, const std::string& tray_id, const std::string& id) {
    auto tray = tray_of(app, tray_id);
    if (!tray || !tray->impl->menu_handler) return;
    app.impl->loop.run_sync([&] { tray->impl->menu_handler(app, MenuEvent{id}); });
}

// The lock is released before run_sync, so a handler that calls register_shortcut or
// unregister_all_shortcuts, which take the same mutex, is not held up by this call.
void press_shortcut(const AppHandle& app, const std::string& combination, ShortcutState state) {
    ShortcutHandler handler;
    {
        std::lock_guard lock(app.impl->mutex);
        auto found = app.impl->shortcuts.find(combination);
        if (found == app.impl->shortcuts.end()) return;
        handler = found->second;
    }
    app.impl->loop.run_sync([&] { handler(app, combination, ShortcutEvent{state}); });
}

// One line per item: "---" for a separator, "[x] id:text" or "[ ] id:text" for a check item,
// "id:text" otherwise; an unchecked check item pause with text Pause gives "[ ] pause:Pause".
std::vector<std::string> describe_menu(const Menu& menu) {
    std::lock_guard lock(menu.impl->mutex);
    std::vector<std::string> out;
    for (const auto& item : menu.impl->items) {
        const auto& s = *item.impl;
        if (s.separator) {
            out.push_back("---");
        } else if (s.check) {
            out.push_back(std::string(s.checked ? "[x] " : "[ ] ") + s.id + ":" + s.text);
        } else {
            out.push_back(s.id + ":" + s.text);
        }
    }
    return out;
}

}  // namespace tolvek::fake

namespace tolvek {

using fake::state;

// ---- Shell framework ---------------------------------------------------------

std::string format_shell_error(const ShellError& error) { return error.message; }

// The copy shares the same Impl, so changes made through either handle show through both.
AppHandle clone_app_handle(const AppHandle& app) { return app; }

namespace detail {

// Returns null when nothing of this type was stored.
std::shared_ptr<void> find_managed_state(const AppHandle& app, std::type_index type) {
    std::lock_guard lock(app.impl->mutex);
    auto found = app.impl->managed.find(type);
    return found == app.impl->managed.end() ? nullptr : found->second;
}

// emplace keeps the first value: storing a type twice leaves the earlier state in place, though
// each call is still recorded.
void store_managed_state(const AppHandle& app, std::type_index type, std::shared_ptr<void> value) {
    app.impl->calls.add("manage_state");
    std::lock_guard lock(app.impl->mutex);
    app.impl->managed.emplace(type, std::move(value));
}

}  // namespace detail

// Only posts the task; a false from post, once the loop has ended, becomes this error.
Result<void, ShellError> run_on_main_thread(const AppHandle& app, std::function<void()> task) {
    if (!app.impl->loop.post(std::move(task))) return fail(ShellError{"the event loop has ended"});
    return {};
}

// Fails when the test's AppOptions gave no data_dir; the log folder below works the same way with
// log_dir.
Result<std::string, ShellError> resolve_app_data_dir(const AppHandle& app) {
    if (!app.impl->data_dir) return fail(ShellError{"no data folder"});
    return *app.impl->data_dir;
}

Result<std::string, ShellError> resolve_app_log_dir(const AppHandle& app) {
    if (!app.impl->log_dir) return fail(ShellError{"no log folder"});
    return *app.impl->log_dir;
}

std::optional<Url> get_configured_app_url(const AppHandle& app) { return app.impl->app_url; }

std::optional<RgbaImage> get_default_window_icon(const AppHandle& app) {
    return app.impl->window_icon;
}

// Records and stores the code only; the loop is left running, and a test reads exit_code.
void exit_app(const AppHandle& app, int code) {
    app.impl->calls.add("exit_app " + std::to_string(code));
    std::lock_guard lock(app.impl->mutex);
    app.impl->exit_code = code;
}

// ---- Web view ----------------------------------------------------------------

namespace {

// Window calls run on the main-thread loop, as the desktop does them.
template <class F>
auto on_main(const WebviewWindow& window, F&& work) {
    using R = decltype(work(*window.impl->state));
    // Stays empty when run_sync does not run the work, the only case that reaches the error below.
    std::optional<R> result;
    window.impl->app.impl->loop.run_sync([&] {
        // Held across the work, so the window's fields are read and changed with no other holder
        // of the app's mutex in between.
        std::lock_guard lock(window.impl->app.impl->mutex);
        result.emplace(work(*window.impl->state));
    });
    // R is always a Result with ShellError here, so a fail value converts to it.
    if (!result) return R(fail(ShellError{"the event loop has ended"}));
    return std::move(*result);
}

// Appends the window's label: show_window on the main window records "show_window main".
void record(const WebviewWindow& window, const std::string& call) {
    window.impl->app.impl->calls.add(call + " " + window.impl->state->label);
}

}  // namespace

// Returns nullopt for an unknown label; the handle pairs the app with the shared window state, so
// changes made through it show in the app.
std::optional<WebviewWindow> get_webview_window(const AppHandle& app, std::string_view label) {
    std::lock_guard lock(app.impl->mutex);
    auto found = app.impl->windows.find(std::string(label));
    if (found == app.impl->windows.end()) return std::nullopt;
    WebviewWindow window;
    window.impl = std::make_shared<WebviewWindow::Impl>(WebviewWindow::Impl{app, found->second});
    return window;
}

WebviewWindow clone_webview_window(const WebviewWindow& window) { return window; }

std::string window_label(const WebviewWindow& window) { return window.impl->state->label; }

AppHandle window_app_handle(const WebviewWindow& window) { return window.impl->app; }

// Recorded before the loop runs the work, so the call shows even when show_error fails it or the
// loop has ended; hide_window does the same.
Result<void, ShellError> show_window(const WebviewWindow& window) {
    record(window, "show_window");
    return on_main(window, [](fake::WindowState& w) -> Result<void, ShellError> {
        if (w.show_error) return fail(*w.show_error);
        w.visible = true;
        return {};
    });
}

Result<void, ShellError> hide_window(const WebviewWindow& window) {
    record(window, "hide_window");
    return on_main(window, [](fake::WindowState& w) -> Result<void, ShellError> {
        if (w.hide_error) return fail(*w.hide_error);
        w.visible = false;
        return {};
    });
}

// No error can be set for this call; it fails only when the loop has ended. focus_window below is
// the same.
Result<void, ShellError> unminimize_window(const WebviewWindow& window) {
    record(window, "unminimize_window");
    return on_main(window, [](fake::WindowState& w) -> Result<void, ShellError> {
        w.minimized = false;
        return {};
    });
}

Result<void, ShellError> focus_window(const WebviewWindow& window) {
    record(window, "focus_window");
    return on_main(window, [](fake::WindowState& w) -> Result<void, ShellError> {
        w.focused = true;
        return {};
    });
}

// Reads are not recorded, unlike the calls that change the window.
Result<bool, ShellError> is_window_visible(const WebviewWindow& window) {
    return on_main(window, [](fake::WindowState& w) -> Result<bool, ShellError> {
        if (w.visible_error) return fail(*w.visible_error);
        return w.visible;
    });
}

Result<NativeWindowHandle, ShellError> get_window_handle(const WebviewWindow& window) {
    return on_main(window, [](fake::WindowState& w) -> Result<NativeWindowHandle, ShellError> {
        if (w.handle_error) return fail(*w.handle_error);
        return w.handle;
    });
}

Result<Theme, ShellError> get_window_theme(const WebviewWindow& window) {
    return on_main(window, [](fake::WindowState& w) -> Result<Theme, ShellError> {
        if (w.theme_error) return fail(*w.theme_error);
        return w.theme;
    });
}

// A request without impl is left alone.
void prevent_window_close(const CloseRequest& request) {
    if (request.impl) request.impl->prevented = true;
}

Result<Url, ShellError> get_webview_url(const WebviewWindow& webview) {
    return on_main(webview, [](fake::WindowState& w) -> Result<Url, ShellError> {
        if (w.url_error) return fail(*w.url_error);
        return w.url;
    });
}

// Each navigation is appended to navigations and becomes the current url, so get_webview_url then
// returns the last one.
Result<void, ShellError> navigate_webview(const WebviewWindow& webview, const Url& url) {
    record(webview, "navigate_webview");
    return on_main(webview, [&url](fake::WindowState& w) -> Result<void, ShellError> {
        if (w.navigate_error) return fail(*w.navigate_error);
        w.navigations.push_back(url);
        w.url = url;
        return {};
    });
}

// The recorded line names the serialized URL, but the whole cookie list of the window comes back
// whatever URL is asked for.
Result<std::vector<Cookie>, ShellError> get_cookies_for_url(const WebviewWindow& webview,
                                                            const Url& url) {
    record(webview, "get_cookies_for_url " + serialize_url(url));
    return on_main(webview, [](fake::WindowState& w) -> Result<std::vector<Cookie>, ShellError> {
        if (w.cookies_error) return fail(*w.cookies_error);
        return w.cookies;
    });
}

// Returns the raw text unchanged.
std::string read_cookie_text(std::string_view raw) { return std::string(raw); }

// ---- Tray --------------------------------------------------------------------

namespace {

// A single menu_error makes every item and menu constructor fail alike; on success the given
// fields are assigned into the MenuItemState part of the new Impl.
Result<MenuItem, ShellError> make_item(const AppHandle& app, fake::MenuItemState item) {
    if (app.impl->menu_error) return fail(*app.impl->menu_error);
    MenuItem made;
    made.impl = std::make_shared<MenuItem::Impl>();
    static_cast<fake::MenuItemState&>(*made.impl) = std::move(item);
    return made;
}

}  // namespace

Result<MenuItem, ShellError> create_menu_item(const AppHandle& app, std::string id,
                                              std::string text, bool enabled) {
    return make_item(app, {std::move(id), std::move(text), enabled, false, false, false, {}});
}

Result<MenuItem, ShellError> create_check_menu_item(const AppHandle& app, std::string id,
                                                    std::string text, bool enabled, bool checked) {
    return make_item(app, {std::move(id), std::move(text), enabled, false, true, checked, {}});
}

// A separator has an empty id, and find_menu_item skips separators, so it is never found by id.
Result<MenuItem, ShellError> create_menu_separator(const AppHandle& app) {
    return make_item(app, {"", "", true, true, false, false, {}});
}

Result<Menu, ShellError> create_menu(const AppHandle& app, std::vector<MenuItem> items) {
    if (app.impl->menu_error) return fail(*app.impl->menu_error);
    Menu menu;
    menu.impl = std::make_shared<Menu::Impl>();
    menu.impl->items = std::move(items);
    return menu;
}

// The first match wins when ids repeat.
std::optional<MenuItem> find_menu_item(const Menu& menu, std::string_view id) {
    std::lock_guard lock(menu.impl->mutex);
    for (const auto& item : menu.impl->items) {
        if (!item.impl->separator && item.impl->id == id) return item;
    }
    return std::nullopt;
}

// position may equal the size, which appends: with 3 items, 3 appends and 4 is refused.
Result<void, ShellError> insert_menu_item(const Menu& menu, const MenuItem& item,
                                          std::size_t position) {
    std::lock_guard lock(menu.impl->mutex);
    if (position > menu.impl->items.size()) return fail(ShellError{"position out of range"});
    menu.impl->items.insert(menu.impl->items.begin() + static_cast<std::ptrdiff_t>(position), item);
    return {};
}

// Changes the shared item state, so the menu that holds this item shows the new mark in
// describe_menu.
Result<void, ShellError> set_check_item_state(const MenuItem& item, bool checked) {
    if (item.impl->set_check_error) return fail(*item.impl->set_check_error);
    item.impl->checked = checked;
    return {};
}

// The id goes on the icon state inside the builder; the setters below fill that same state.
TrayBuilder create_tray_builder(std::string id) {
    TrayBuilder builder;
    builder.impl = std::make_shared<TrayBuilder::Impl>();
    builder.impl->icon.id = std::move(id);
    return builder;
}

void set_tray_icon(TrayBuilder& builder, RgbaImage icon) { builder.impl->icon.icon = icon; }
void set_tray_tooltip(TrayBuilder& builder, std::string tooltip) {
    builder.impl->icon.tooltip = std::move(tooltip);
}
void set_tray_menu(TrayBuilder& builder, Menu menu) { builder.impl->icon.menu = std::move(menu); }
void set_tray_menu_on_left_click(TrayBuilder& builder, bool open) {
    builder.impl->icon.menu_on_left_click = open;
}
void set_tray_menu_handler(TrayBuilder& builder, TrayMenuHandler handler) {
    builder.impl->icon.menu_handler = std::move(handler);
}
void set_tray_click_handler(TrayBuilder& builder, TrayClickHandler handler) {
    builder.impl->icon.click_handler = std::move(handler);
}

// A tray_error fails before anything is recorded; otherwise the builder's icon state is moved into
// the tray, and a tray with an id already built replaces the old one in the map.
Result<TrayIcon, ShellError> build_tray_icon(TrayBuilder builder, const AppHandle& app) {
    if (app.impl->tray_error) return fail(*app.impl->tray_error);
    TrayIcon tray;
    tray.impl = std::make_shared<TrayIcon::Impl>(std::move(builder.impl->icon));
    tray.impl->app = app;
    app.impl->calls.add("build_tray_icon " + tray.impl->id);
    std::lock_guard lock(app.impl->mutex);
    app.impl->trays[tray.impl->id] = tray;
    return tray;
}

std::optional<TrayIcon> find_tray_icon(const AppHandle& app, std::string_view id) {
    std::lock_guard lock(app.impl->mutex);
    auto found = app.impl->trays.find(std::string(id));
    if (found == app.impl->trays.end()) return std::nullopt;
    return found->second;
}

// Recorded even when visible_error then fails the call.
Result<void, ShellError> set_tray_visible(const TrayIcon& tray, bool visible) {
    tray.impl->app.impl->calls.add(std::string("set_tray_visible ") + (visible ? "true" : "false"));
    if (tray.impl->visible_error) return fail(*tray.impl->visible_error);
    tray.impl->visible = visible;
    return {};
}

AppHandle tray_app_handle(const TrayIcon& tray) { return tray.impl->app; }

// Reports the tray_host flag as the test set it; nothing here changes it.
bool tray_host_available(const AppHandle& app) {
    std::lock_guard lock(app.impl->mutex);
    return app.impl->tray_host;
}

// ---- Notifications -----------------------------------------------------------

Notification create_notification(const AppHandle& app) { return Notification{app, {}, {}}; }
void set_notification_title(Notification& n, std::string title) { n.title = std::move(title); }
void set_notification_body(Notification& n, std::string body) { n.body = std::move(body); }

// Shown notifications are kept in order as title and body pairs, empty where never set; with
// notification_error set nothing is stored.
Result<void, NotificationError> show_notification(Notification notification) {
    auto& app = *notification.app.impl;
    std::lock_guard lock(app.mutex);
    if (app.notification_error) return fail(*app.notification_error);
    app.notifications.push_back({notification.title, notification.body});
    return {};
}

std::string format_notification_error(const NotificationError& error) { return error.message; }

// ---- Autostart ---------------------------------------------------------------

Result<bool, AutostartError> is_autostart_enabled(const AppHandle& app) {
    // Recorded before the lock and the error check, so a failing query still shows; enable and
    // disable below do the same.
    app.impl->calls.add("is_autostart_enabled");
    std::lock_guard lock(app.impl->mutex);
    if (app.impl->autostart_query_error) return fail(*app.impl->autostart_query_error);
    return app.impl->autostart_enabled;
}

Result<void, AutostartError> enable_autostart(const AppHandle& app) {
    app.impl->calls.add("enable_autostart");
    std::lock_guard lock(app.impl->mutex);
    // On this error the flag stays as it was.
    if (app.impl->autostart_enable_error) return fail(*app.impl->autostart_enable_error);
    app.impl->autostart_enabled = true;
    return {};
}

Result<void, AutostartError> disable_autostart(const AppHandle& app) {
    app.impl->calls.add("disable_autostart");
    std::lock_guard lock(app.impl->mutex);
    if (app.impl->autostart_disable_error) return fail(*app.impl->autostart_disable_error);
    app.impl->autostart_enabled = false;
    return {};
}

std::string format_autostart_error(const AutostartError& error) { return error.message; }

// ---- Global hotkeys ----------------------------------------------------------

Result<void, ShortcutError> unregister_all_shortcuts(const AppHandle& app) {
    // Clears every registered shortcut, after which press_shortcut does nothing for any
    // combination.
    app.impl->calls.add("unregister_all_shortcuts");
    std::lock_guard lock(app.impl->mutex);
    if (app.impl->unregister_error) return fail(*app.impl->unregister_error);
    app.impl->shortcuts.clear();
    return {};
}

Result<void, ShortcutError> register_shortcut(const AppHandle& app, const std::string& combination,
                                              ShortcutHandler handler) {
    app.impl->calls.add("register_shortcut " + combination);
    std::lock_guard lock(app.impl->mutex);
    if (app.impl->register_error) return fail(*app.impl->register_error);
    // Registering a combination again replaces its handler.
    app.impl->shortcuts[combination] = std::move(handler);
    return {};
}

std::string format_shortcut_error(const ShortcutError& error) { return error.message; }

}  // namespace tolvek
