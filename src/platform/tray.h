#pragma once

// The tray: one notification-area icon with a tooltip and a menu of plain
// items, check items and separators. Handlers run on the main thread; menu and
// icon operations may be called from any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace tolvek {

class MenuItem {
public:
    struct Impl;
    std::shared_ptr<Impl> impl;
};

class Menu {
public:
    struct Impl;
    std::shared_ptr<Impl> impl;
};

class TrayIcon {
public:
    struct Impl;
    std::shared_ptr<Impl> impl;
};

class TrayBuilder {
public:
    struct Impl;
    std::shared_ptr<Impl> impl;
};

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { left, right, middle };
    enum class ButtonState { pressed, released };
    Kind kind = Kind::click;
    Button button = Button::left;
    ButtonState state = ButtonState::released;
};

struct MenuEvent {
    std::string id;
};

using TrayClickHandler = std::function<void(const TrayIcon& tray, const TrayIconEvent& event)>;
using TrayMenuHandler = std::function<void(const AppHandle& app, const MenuEvent& event)>;

Result<MenuItem, ShellError> create_menu_item(const AppHandle& app, std::string id,
                                              std::string text, bool enabled);
Result<MenuItem, ShellError> create_check_menu_item(const AppHandle& app, std::string id,
                                                    std::string text, bool enabled, bool checked);
Result<MenuItem, ShellError> create_menu_separator(const AppHandle& app);
Result<Menu, ShellError> create_menu(const AppHandle& app, std::vector<MenuItem> items);
std::optional<MenuItem> find_menu_item(const Menu& menu, std::string_view id);
Result<void, ShellError> insert_menu_item(const Menu& menu, const MenuItem& item,
                                          std::size_t position);
Result<void, ShellError> set_check_item_state(const MenuItem& item, bool checked);

TrayBuilder create_tray_builder(std::string id);
void set_tray_icon(TrayBuilder& builder, RgbaImage icon);
void set_tray_tooltip(TrayBuilder& builder, std::string tooltip);
void set_tray_menu(TrayBuilder& builder, Menu menu);
void set_tray_menu_on_left_click(TrayBuilder& builder, bool open);
void set_tray_menu_handler(TrayBuilder& builder, TrayMenuHandler handler);
void set_tray_click_handler(TrayBuilder& builder, TrayClickHandler handler);
Result<TrayIcon, ShellError> build_tray_icon(TrayBuilder builder, const AppHandle& app);
std::optional<TrayIcon> find_tray_icon(const AppHandle& app, std::string_view id);
Result<void, ShellError> set_tray_visible(const TrayIcon& tray, bool visible);
AppHandle tray_app_handle(const TrayIcon& tray);

// Whether the desktop has a tray that shows the icons. Without one the icons
// are not seen, and hiding the main window leaves no way back to it; when a
// tray appears later, the icons come back on it.
bool tray_host_available(const AppHandle& app);

}  // namespace tolvek
