/*
 * Resolves the user's XDG base folders from the environment and joins an application folder name
 * onto them, returning an error rather than guessing. Each base getter reads its variable and the
 * home folder, then hands both to xdg_base_folder. app_folder takes that result and appends a
 * checked identifier. Nothing here creates or inspects a folder on disk.
 */
#include "platform/desktop/app_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tolvek::desktop {

namespace {

// HOME first, as every desktop program does; the password database only when
// HOME is unusable.
std::optional<std::string> home_folder() {
    if (auto home = environment_variable("HOME"); home && !home->empty() && home->front() == '/') {
        return std::string(*home);
    }
    // getpwuid_r writes the entry's texts into this fixed buffer; an entry too long for it makes
    // the call fail, which yields no home.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A zero return with found still null means the user has no entry; a relative pw_dir is
    // refused like a relative HOME.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

Result<std::string, FolderError> from_environment(const char* variable, std::string_view fallback) {
    auto home = home_folder();
    return xdg_base_folder(environment_variable(variable),
                           home ? std::optional<std::string_view>(*home) : std::nullopt, variable,
                           fallback);
}

}  // namespace

std::optional<std::string_view> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

Result<std::string, FolderError> xdg_base_folder(std::optional<std::string_view> variable,
                                                 std::optional<std::string_view> home,
                                                 std::string_view variable_name,
                                                 std::string_view fallback) {
    // An empty or relative value is not an error: the home fallback takes over.
    if (variable && !variable->empty() && variable->front() == '/') return std::string(*variable);
    if (!home || home->empty() || home->front() != '/') {
        return fail(FolderError{"neither " + std::string(variable_name) +
                                " nor the home folder is an absolute path"});
    }
    // Trailing slashes are trimmed so the fallback's leading slash is not doubled: "/home/a/" plus
    // "/.config" gives "/home/a/.config". A home of "/" or "//" becomes empty, which gives
    // "/.config".
    std::string base(*home);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base == "/") base.clear();
    return base + std::string(fallback);
}

bool is_safe_folder_name(std::string_view name) {
    // These three names would point at the base folder or its parent; any other bytes, spaces
    // included, are allowed.
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\0') return false;
    }
    return true;
}

Result<std::string, FolderError> data_home() {
    return from_environment("XDG_DATA_HOME", "/.local/share");
}

Result<std::string, FolderError> state_home() {
    return from_environment("XDG_STATE_HOME", "/.local/state");
}

Result<std::string, FolderError> config_home() {
    return from_environment("XDG_CONFIG_HOME", "/.config");
}

Result<std::string, FolderError> cache_home() {
    return from_environment("XDG_CACHE_HOME", "/.cache");
}

Result<std::string, FolderError> app_folder(const Result<std::string, FolderError>& base,
                                            std::string_view identifier) {
    // A failed base passes its error through unchanged.
    if (!base) return fail(base.error());
    if (!is_safe_folder_name(identifier)) {
        return fail(FolderError{"the identifier \"" + std::string(identifier) +
                                "\" cannot be a folder name"});
    }
    std::string folder = *base;
    // Only a variable given with a trailing slash reaches here ending in '/': "/x/" plus "app"
    // gives "/x/app".
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + std::string(identifier);
}

}  // namespace tolvek::desktop
