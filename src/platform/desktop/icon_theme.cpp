/*
 * Builds the icon theme's base folder list from given environment values, looks through each
 * folder's hicolor theme for a program icon, and picks the best of several icon widths.
 * installed_icon_name feeds the process environment into icon_theme_folders and passes that list
 * to hicolor_has_icon.
 */
#include "platform/desktop/icon_theme.h"

#include <filesystem>
#include <system_error>

#include "platform/desktop/app_folders.h"

namespace tolvek::desktop {

namespace {

// Only a leading slash counts, so an empty path is not absolute.
bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

std::vector<std::string> icon_theme_folders(std::optional<std::string_view> data_home,
                                            std::optional<std::string_view> home,
                                            std::optional<std::string_view> data_dirs) {
    std::vector<std::string> folders;
    auto user_data = xdg_base_folder(data_home, home, "XDG_DATA_HOME", "/.local/share");
    if (user_data) folders.push_back(*user_data + "/icons");
    // An unset or relative HOME adds no ~/.icons entry. Trailing slashes are trimmed so
    // "/home/u//" gives "/home/u/.icons" and "/" gives "/.icons", not "//.icons".
    if (home && is_absolute(*home)) {
        std::string base(*home);
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        folders.push_back((base == "/" ? std::string() : base) + "/.icons");
    }
    std::string_view dirs =
        data_dirs && !data_dirs->empty() ? *data_dirs : "/usr/local/share/:/usr/share/";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // With no colon left, the last piece is taken and the loop ends. Empty pieces, as in
        // "a::b", fail the absolute check below and are skipped.
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (!is_absolute(dir)) continue;
        std::string folder(dir);
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        folders.push_back((folder == "/" ? std::string() : folder) + "/icons");
    }
    return folders;
}

bool hicolor_has_icon(const std::vector<std::string>& folders, std::string_view name) {
    // A name that fails is_safe_folder_name is never looked up and reports false.
    if (!is_safe_folder_name(name)) return false;
    const std::string png = std::string(name) + ".png";
    const std::string svg = std::string(name) + ".svg";
    for (const auto& folder : folders) {
        std::error_code error;
        std::filesystem::directory_iterator sizes(std::filesystem::path(folder) / "hicolor", error);
        // A folder with no readable hicolor subfolder is skipped. Because the error code is passed
        // in, a failed file check counts as absent rather than throwing.
        if (error) continue;
        for (const auto& size : sizes) {
            const std::filesystem::path apps = size.path() / "apps";
            if (std::filesystem::is_regular_file(apps / png, error) ||
                std::filesystem::is_regular_file(apps / svg, error)) {
                return true;
            }
        }
    }
    return false;
}

std::optional<std::string> installed_icon_name(std::string_view name) {
    const auto folders =
        icon_theme_folders(environment_variable("XDG_DATA_HOME"), environment_variable("HOME"),
                           environment_variable("XDG_DATA_DIRS"));
    if (!hicolor_has_icon(folders, name)) return std::nullopt;
    return std::string(name);
}

std::optional<std::size_t> icon_for_size(const std::vector<int>& widths, int wanted) {
    std::optional<std::size_t> widest;
    std::optional<std::size_t> fitting;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        if (!widest || widths[i] > widths[*widest]) widest = i;
        // With widths {16,48,32} and wanted 24, fitting moves from 48 to 32, so index 2 is
        // returned. With wanted 64 nothing fits, so the widest, index 1, is returned. An empty
        // list gives nothing.
        if (widths[i] >= wanted && (!fitting || widths[i] < widths[*fitting])) fitting = i;
    }
    return fitting ? fitting : widest;
}

}  // namespace tolvek::desktop
