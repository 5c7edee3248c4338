#pragma once

// The window-event handler and the one-time tray hint. Closing a window only
// hides it; the first close of the main window tells the user, once, that the
// program goes on running in the tray. On a desktop without a tray, closing
// the main window ends the program instead.

#include <optional>
#include <string>

#include "platform/shell.h"
#include "platform/webview.h"

namespace tolvek {

// Every event of every window, on the main thread.
void on_window_event(const WebviewWindow& window, const WindowEvent& event);

// "tray-hint-shown" in the roaming application-data folder, or nothing when
// that folder cannot be resolved.
std::optional<std::string> tray_hint_marker_path(const AppHandle& app);
// False only when there is a path and nothing (file or folder) is there, so an
// unresolvable folder never shows the hint.
bool tray_hint_marker_exists(const AppHandle& app);
// Writes the marker; every failure is silent and leaves the hint to come again.
void write_tray_hint_marker(const AppHandle& app);

}  // namespace tolvek
