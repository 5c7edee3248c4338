#pragma once

// Whether the desktop has a tray that shows the program's icon: a
// StatusNotifierWatcher on the session bus (GNOME has none without an
// extension) or an XEmbed tray manager on the X display. Followed for the
// rest of the process, so that a tray that appears later is used.

#include <functional>

namespace tolvek::desktop {

struct TrayHostState {
    bool session_bus = false;
    bool watcher = false;  // a StatusNotifierWatcher on the session bus
    bool xembed = false;   // an XEmbed tray manager on the display
    bool present() const { return watcher || xembed; }
};

// Starts following on the first call (main thread, once the GUI application
// exists) and calls on_change on the main thread whenever the state changes;
// the first state is the result. Later calls only answer.
TrayHostState watch_tray_host(std::function<void(const TrayHostState&)> on_change);

}  // namespace tolvek::desktop
