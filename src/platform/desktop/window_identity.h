#pragma once

// How the desktop tells the program's windows apart: their icon and their
// X11 class.

#include <QIcon>

#include <string>

class QWidget;

namespace tolvek::desktop {

// The bundle's PNG icons in every size they come in, so that a task bar or a
// window switcher takes the one that fits. The tray keeps its own icon.
QIcon bundle_window_icon();

// Keeps the class part of the window's WM_CLASS at the identifier, the name
// of the desktop entry and the icon, whenever its X window is made, so that
// the desktop finds the launcher of a running window. Qt names the class
// after the application's name, which is the product name that the tray item
// shows as its title. Nothing without X11. Main thread.
void keep_window_class(QWidget* window, const std::string& identifier);

}  // namespace tolvek::desktop
