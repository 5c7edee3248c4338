#pragma once

// The tray icon "main" and its menu, stored as managed state for the update
// loop's item.

#include "platform/shell.h"
#include "platform/tray.h"

namespace tolvek {

// The managed state that holds the tray icon's menu.
struct TrayMenuState {
    Menu menu;
};

Result<void, ShellError> build_tray(const AppHandle& app, bool autostart_on);
void on_tray_icon_click(const TrayIcon& tray, const TrayIconEvent& event);
void on_tray_menu_item(const AppHandle& app, const MenuEvent& event, const MenuItem& autostart_item);

}  // namespace tolvek
