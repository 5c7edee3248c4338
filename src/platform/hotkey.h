#pragma once

// The global hotkey service: system-wide key combinations given as text
// (modifiers and one key joined by "+"), with a handler that runs on the main
// thread for each press and release.

#include <functional>
#include <string>

#include "platform/result.h"
#include "platform/shell.h"

namespace tolvek {

struct ShortcutError {
    std::string message;
};

enum class ShortcutState { pressed, released };

struct ShortcutEvent {
    ShortcutState state = ShortcutState::pressed;
};

using ShortcutHandler = std::function<void(const AppHandle& app, const std::string& shortcut,
                                           const ShortcutEvent& event)>;

Plugin init_global_shortcuts();

// Removes every combination that this program registered.
Result<void, ShortcutError> unregister_all_shortcuts(const AppHandle& app);
// Parses the combination and registers it system-wide; an error when the text
// does not parse or the system refuses it (another program holds it).
Result<void, ShortcutError> register_shortcut(const AppHandle& app, const std::string& combination,
                                              ShortcutHandler handler);
std::string format_shortcut_error(const ShortcutError& error);

}  // namespace tolvek
