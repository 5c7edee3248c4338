#pragma once

// Where a download of the web view goes, as the desktop's own web view would
// put it: the user's download folder, a plain file name of the download's own
// that cannot leave that folder or hide, never a file that is there already,
// and a partial name until the download is complete. No Qt here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tolvek::desktop {

// XDG_DOWNLOAD_DIR of a user-dirs.dirs text: "$HOME/..." or an absolute
// path in double quotes, with backslash escapes; the last setting counts.
// Nothing when the text sets none that can be used.
std::optional<std::string> user_dirs_download_folder(std::string_view text, std::string_view home);

// The folder: XDG_DOWNLOAD_DIR from <config home>/user-dirs.dirs (what
// `xdg-user-dir DOWNLOAD` reads), else <home>/Downloads.
std::string download_folder(std::string_view home, std::string_view config_home);

// The longest file name kept, in bytes: room is left for " (999)" and the
// partial suffix within the 255 bytes a file name may have.
inline constexpr std::size_t DOWNLOAD_NAME_LIMIT = 200;
inline constexpr std::string_view PARTIAL_SUFFIX = ".part";

// One plain file name: no path separator, no control character, no invalid
// UTF-8, no leading dot or space, at most DOWNLOAD_NAME_LIMIT bytes with its
// extension kept; "download" when nothing is left.
std::string clean_download_name(std::string_view suggested);

// "report.pdf" with n = 2 gives "report (2).pdf"; n = 0 gives the name.
std::string numbered_name(std::string_view name, int n);

struct PartialFile {
    std::string base;     // the clean name the numbers are added to
    int number = 0;       // name is numbered_name(base, number)
    std::string name;     // the name it is meant to get, in the folder
    std::string partial;  // the file being written now: <name>.part
};

// Takes the first of name, "name (1)", ... (up to 999) for which neither the
// name nor its partial file is in the folder, and creates the partial file
// (empty, 0600, never one that is there) so that no other download takes it.
Result<PartialFile, std::string> reserve_partial_file(const std::string& folder,
                                                      const std::string& name);

// Renames the complete partial file to its name, or to the next free
// numbered name when a file of that name came meanwhile; never over a file.
// Gives the name the file has now.
Result<std::string, std::string> finish_partial_file(const std::string& folder,
                                                     const PartialFile& file);

// The bytes that the user may still write in the folder.
Result<std::uint64_t, std::string> free_bytes(const std::string& folder);

}  // namespace tolvek::desktop
