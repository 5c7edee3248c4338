#pragma once

// The hotkey sync: the web application chooses the system-wide combination
// that shows or hides the main window. A sync asks the desktop API for it,
// replaces whatever the program had registered, and reports the outcome back.
// Without a usable answer the built-in default is registered.

#include <atomic>
#include <string>
#include <string_view>
#include <variant>

#include "platform/hotkey.h"
#include "platform/shell.h"
#include "platform/system.h"

namespace tolvek {

// Held by a sync for its whole length, network requests included, so that two
// syncs never overlap. Guards no data: a broken mark is ignored.
extern Guarded<std::monostate>& HOTKEY_SYNC_LOCK;
// Whether a started sync still waits for HOTKEY_SYNC_LOCK: set by
// start_hotkey_sync on the main thread, cleared by that sync once it holds the
// lock.
extern std::atomic<bool> HOTKEY_SYNC_WAITING;

inline constexpr std::string_view DEFAULT_HOTKEY_COMBINATION = "Ctrl+Alt+S";

// One sync's choice. The combination goes to the hotkey service and into the
// report byte for byte.
struct HotkeyChoice {
    std::string combination;
    bool enabled = true;
};

// Asks for a sync; called on the main thread. Starts one on a detached thread
// of its own unless a started one still waits for the lock: that one reads the
// server's choice after this request anyway, so at most one sync runs and one
// waits, however fast a page asks.
void start_hotkey_sync(const AppHandle& app);
// The thread body: the sync as the guarded job "the hotkey request".
void hotkey_sync_thread(AppHandle app);
// One sync; every outcome is logged, shown or reported, none returned.
void hotkey_sync_job(const AppHandle& app);
// The registered combination's handler, on the main thread: a press toggles
// the main window, a release does nothing.
void on_hotkey(const AppHandle& app, const std::string& shortcut, const ShortcutEvent& event);

}  // namespace tolvek
