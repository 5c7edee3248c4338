/*
 * Places web view downloads on disk without any Qt code. download_folder reads XDG_DOWNLOAD_DIR
 * through user_dirs_download_folder, and clean_download_name reduces a suggested name to one plain
 * file name. reserve_partial_file then claims the first free numbered name by creating an empty
 * "<name>.part" file. When the download is complete, finish_partial_file renames that file to the
 * same name or the next free number without replacing anything. The PartialFile returned by the
 * first call must be passed to the second.
 */
#include "platform/desktop/download_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/outside_text.h"

namespace tolvek::desktop {

namespace {

// A user-dirs.dirs file is a few lines; anything longer is not one.
constexpr std::size_t USER_DIRS_LIMIT = 64 * 1024;
// Numbers run from 0, which means no number, up to this value, so each name gets at most 1000
// tries.
constexpr int LAST_NUMBER = 999;
// An extension longer than this is part of the name, not a type.
constexpr std::size_t EXTENSION_LIMIT = 20;

std::string error_text(int error) { return std::strerror(error); }

bool exists(const std::string& path) {
    struct stat info {};
    // Any lstat failure other than ENOENT, such as EACCES, counts as the name being taken. A
    // dangling symlink also counts, because lstat does not follow it.
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// Where the extension starts ("." included), or npos; a leading dot is none.
std::size_t extension_at(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // Examples: "a.pdf" has its extension at 1, ".bashrc" has none, and a dot followed by more
    // than 19 further bytes marks none either.
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > EXTENSION_LIMIT) {
        return std::string_view::npos;
    }
    return dot;
}

// The longest start of the text of at most `limit` bytes that ends between
// two characters.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t next = end + read_utf8(text, end).length;
        // The cut stops before a character that would cross the limit, so a multi-byte character
        // is never split.
        if (next > limit) break;
        end = next;
    }
    return text.substr(0, end);
}

}  // namespace

std::optional<std::string> user_dirs_download_folder(std::string_view text, std::string_view home) {
    constexpr std::string_view KEY = "XDG_DOWNLOAD_DIR=\"";
    std::optional<std::string> found;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // Only leading spaces and tabs are skipped, and the key must follow them exactly, so a
        // commented-out line never matches.
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.substr(0, KEY.size()) != KEY) continue;
        line.remove_prefix(KEY.size());
        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // A backslash keeps the next byte literally, which is how an escaped quote stays in
            // the value.
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value += line[i];
            }
        }
        if (!closed) continue;
        // The only two forms the file has: relative to $HOME, or absolute.
        constexpr std::string_view HOME = "$HOME";
        // "$HOME" counts only when it stands alone or is followed by '/'. A value such as "$HOMEX"
        // is neither that form nor absolute, so it is ignored, and a later unusable line does not
        // clear an earlier match.
        if (value.substr(0, HOME.size()) == HOME &&
            (value.size() == HOME.size() || value[HOME.size()] == '/')) {
            if (home.empty()) continue;
            found = std::string(home) + value.substr(HOME.size());
        } else if (!value.empty() && value.front() == '/') {
            found = std::move(value);
        }
    }
    if (found) {
        while (found->size() > 1 && found->back() == '/') found->pop_back();
    }
    return found;
}

std::string download_folder(std::string_view home, std::string_view config_home) {
    std::ifstream file(std::string(config_home) + "/user-dirs.dirs", std::ios::binary);
    if (file) {
        std::string text;
        text.resize(USER_DIRS_LIMIT);
        // At most USER_DIRS_LIMIT bytes are read, and gcount shrinks the text to what was actually
        // read.
        file.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(file.gcount()));
        if (auto folder = user_dirs_download_folder(text, home)) return *folder;
    }
    return std::string(home) + "/Downloads";
}

std::string clean_download_name(std::string_view suggested) {
    std::string clean;
    for (std::size_t at = 0; at < suggested.size();) {
        const Utf8Step step = read_utf8(suggested, at);
        const std::string_view piece = suggested.substr(at, step.length);
        at += step.length;
        // Invalid UTF-8 bytes and both slash kinds become '_', so the name cannot name a path.
        // Control characters are dropped entirely.
        if (!step.valid || step.code == '/' || step.code == '\\') {
            clean += '_';
        } else if (!is_control_character(step.code)) {
            clean += piece;
        }
    }
    // Neither hidden nor starting with a space; no space at the end either.
    const std::size_t start = clean.find_first_not_of(". ");
    // Leading dots and spaces are removed together: "..  x.txt" becomes "x.txt", and "..." becomes
    // empty.
    clean.erase(0, start == std::string::npos ? clean.size() : start);
    while (!clean.empty() && clean.back() == ' ') clean.pop_back();
    if (clean.size() > DOWNLOAD_NAME_LIMIT) {
        const std::size_t dot = extension_at(clean);
        const std::string extension = dot == std::string::npos ? "" : clean.substr(dot);
        const std::string_view stem = std::string_view(clean).substr(0, dot);
        // The extension is kept and the stem is cut to fit. With a 10-byte ".extension", the stem
        // keeps at most 190 bytes, ending between UTF-8 characters.
        clean = std::string(utf8_prefix(stem, DOWNLOAD_NAME_LIMIT - extension.size())) + extension;
        while (!clean.empty() && clean.back() == ' ') clean.pop_back();
    }
    // An empty result, for example from a name made only of dots or control characters, becomes
    // "download".
    if (clean.empty() || clean.front() == '.') return "download";
    return clean;
}

std::string numbered_name(std::string_view name, int n) {
    if (n == 0) return std::string(name);
    const std::size_t dot = extension_at(name);
    const std::string number = " (" + std::to_string(n) + ")";
    if (dot == std::string_view::npos) return std::string(name) + number;
    // The number goes before the last extension only, so "a.tar.gz" with n = 1 gives "a.tar
    // (1).gz".
    return std::string(name.substr(0, dot)) + number + std::string(name.substr(dot));
}

Result<PartialFile, std::string> reserve_partial_file(const std::string& folder,
                                                      const std::string& name) {
    for (int n = 0; n <= LAST_NUMBER; ++n) {
        PartialFile file{name, n, numbered_name(name, n), {}};
        file.partial = file.name + std::string(PARTIAL_SUFFIX);
        // A name whose final file already exists is skipped, even when no partial file for it
        // exists.
        if (exists(folder + "/" + file.name)) continue;
        const std::string path = folder + "/" + file.partial;
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail("the file " + path + " cannot be made: " + error_text(errno));
        }
        ::close(fd);
        return file;
    }
    return fail("every name from " + name + " to " + numbered_name(name, LAST_NUMBER) +
                " is taken in " + folder);
}

namespace {

// rename without replacing: 0, or the errno.
int rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL or ENOSYS means the flag or the call is unsupported. Any other error, including
    // EEXIST, goes back to the caller.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link does not replace either.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

Result<std::string, std::string> finish_partial_file(const std::string& folder,
                                                     const PartialFile& file) {
    const std::string from = folder + "/" + file.partial;
    // The search starts at the reserved number, so the first attempt is file.name itself. Only a
    // name that came into the folder meanwhile moves the file to a higher number.
    for (int n = file.number; n <= LAST_NUMBER; ++n) {
        const std::string name = numbered_name(file.base, n);
        const int error = rename_no_replace(from, folder + "/" + name);
        if (error == 0) return name;
        if (error != EEXIST) {
            return fail("the file " + from + " cannot be renamed: " + error_text(error));
        }
    }
    return fail("every name from " + file.name + " to " + numbered_name(file.base, LAST_NUMBER) +
                " is taken in " + folder);
}

Result<std::uint64_t, std::string> free_bytes(const std::string& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) {
        return fail("the free space of " + folder + " cannot be read: " + error_text(errno));
    }
    // f_bavail counts the blocks free to an unprivileged user, in units of f_frsize. Both are
    // widened to 64 bits before multiplying.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

}  // namespace tolvek::desktop
