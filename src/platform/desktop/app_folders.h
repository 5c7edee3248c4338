#pragma once

// The user's folders by the XDG base-directory rules, for the desktop
// platform: where the application's data, logs, web-view storage, autostart
// entry and runtime files live. Nothing here creates a folder.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tolvek::desktop {

struct FolderError {
    std::string message;
};

// An XDG base folder: the variable's value when it is an absolute path (the
// standard says a relative one is to be ignored), else the home folder joined
// with the fallback ("/.local/share", ...). Without either: an error.
Result<std::string, FolderError> xdg_base_folder(std::optional<std::string_view> variable,
                                                 std::optional<std::string_view> home,
                                                 std::string_view variable_name,
                                                 std::string_view fallback);

// The identifier becomes one folder name; it must not be able to name
// anything else.
bool is_safe_folder_name(std::string_view name);

// A variable of the process environment, when it is set.
std::optional<std::string_view> environment_variable(const char* name);

// From the process environment (and the password database for a missing
// HOME).
Result<std::string, FolderError> data_home();    // $XDG_DATA_HOME, ~/.local/share
Result<std::string, FolderError> state_home();   // $XDG_STATE_HOME, ~/.local/state
Result<std::string, FolderError> config_home();  // $XDG_CONFIG_HOME, ~/.config
Result<std::string, FolderError> cache_home();   // $XDG_CACHE_HOME, ~/.cache

// <base>/<identifier>, or an error when the identifier is no safe name.
Result<std::string, FolderError> app_folder(const Result<std::string, FolderError>& base,
                                            std::string_view identifier);

}  // namespace tolvek::desktop
