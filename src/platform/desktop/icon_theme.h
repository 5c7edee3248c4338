#pragma once

// The program's icon as the desktop finds it: whether the icon theme has it
// (an installed program's icons in hicolor), and which of the sizes at hand
// draws an icon of a given size best.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::desktop {

// The icon theme's base folders, in the order the desktop looks in them:
// $XDG_DATA_HOME/icons, ~/.icons, then each of $XDG_DATA_DIRS/icons (with
// their defaults, ~/.local/share and /usr/local/share:/usr/share; relative
// entries are ignored).
std::vector<std::string> icon_theme_folders(std::optional<std::string_view> data_home,
                                            std::optional<std::string_view> home,
                                            std::optional<std::string_view> data_dirs);

// Whether one of the folders has the icon in the hicolor theme, at any size:
// <folder>/hicolor/<size>/apps/<name>.png or .svg.
bool hicolor_has_icon(const std::vector<std::string>& folders, std::string_view name);

// The same for the process environment: the icon's theme name where it is
// installed, else nothing.
std::optional<std::string> installed_icon_name(std::string_view name);

// Of square icons of these widths, the one to draw at the wanted width: the
// smallest that is at least as wide (scaled down stays sharp), else the
// widest. Nothing when there are none.
std::optional<std::size_t> icon_for_size(const std::vector<int>& widths, int wanted);

}  // namespace tolvek::desktop
