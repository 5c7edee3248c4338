// Files and folders, and the path helpers.

#include "platform/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/portable/system_internal.h"

namespace tolvek {

using posix::last_os_error;
using posix::os_error;

namespace {

// Turns the errno that posix::write_all reports into an IoError carrying the system's text; a
// result of 0 means every byte was written, so it maps to success.
Result<void, IoError> write_all(int fd, std::string_view data) {
    if (int error = posix::write_all(fd, data); error != 0) return fail(os_error(error));
    return {};
}

}  // namespace

// Owns one descriptor and closes it when destroyed; copying is deleted so that no descriptor is
// closed twice, and File holds it through a shared_ptr so the last File copy to go away closes it.
struct File::Handle {
    explicit Handle(int file_fd) : fd(file_fd) {}
    ~Handle() { ::close(fd); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    int fd;
};

// Starts from O_RDONLY and picks the flags from the mode; create_new adds O_EXCL, so it fails with
// EEXIST when the path already exists, and the 0600 permissions only apply when a file is actually
// created.
Result<File, IoError> open_file(const std::string& path, OpenMode mode) {
    int flags = O_RDONLY;
    switch (mode) {
        case OpenMode::read:
            flags = O_RDONLY;
            break;
        case OpenMode::append_create:
            flags = O_WRONLY | O_APPEND | O_CREAT;
            break;
        case OpenMode::truncate_create:
            flags = O_WRONLY | O_TRUNC | O_CREAT;
            break;
        case OpenMode::create_new:
            flags = O_WRONLY | O_CREAT | O_EXCL;
            break;
    }
    // A link planted in a folder that others could write to must not lead
    // the program's writes to another file.
    int fd = posix::open_retrying(path.c_str(), flags | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(last_os_error());
    return File{std::make_shared<File::Handle>(fd)};
}

Result<void, IoError> write_to_file(File& file, std::string_view data) {
    // A File without a handle gets EBADF here instead of a write to a made-up descriptor.
    if (!file.handle) return fail(os_error(EBADF));
    return write_all(file.handle->fd, data);
}

// -1 stands for a File that holds no handle.
int get_file_descriptor(const File& file) { return file.handle ? file.handle->fd : -1; }

// Reads 16 KiB chunks until read returns 0, retrying reads that a signal interrupts, and fails
// once the text would exceed limit.
Result<std::string, IoError> read_file_to_string(const std::string& path, std::size_t limit) {
    posix::UniqueFd file(posix::open_retrying(path.c_str(), O_RDONLY));
    if (file.get() < 0) return fail(last_os_error());
    std::string text;
    char buffer[16384];
    while (true) {
        ssize_t got =
            posix::retry_on_eintr([&] { return ::read(file.get(), buffer, sizeof buffer); });
        if (got < 0) return fail(last_os_error());
        if (got == 0) return text;
        // text.size() never exceeds limit, so the subtraction cannot wrap; with limit 10 and 8
        // bytes read, a read of 5 is more than the 2 left and gives EFBIG, while a file of exactly
        // limit bytes is accepted.
        if (static_cast<std::size_t>(got) > limit - text.size()) {
            return fail(
                IoError{EFBIG, "the file is larger than " + std::to_string(limit) + " bytes"});
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// Creates the file or truncates it; with O_NOFOLLOW the open fails when the last part of the path
// is a symbolic link.
Result<void, IoError> write_file(const std::string& path, std::string_view data) {
    posix::UniqueFd file(
        posix::open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
    if (file.get() < 0) return fail(last_os_error());
    return write_all(file.get(), data);
}

namespace {

// stat follows links, so a link that points to a folder counts as a folder.
bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates one folder; an existing folder counts as made.
Result<void, IoError> make_directory(const std::string& path, int& error) {
    // Mode 0700 (reduced by the umask) keeps a new folder to its owner; error is set only on
    // failure, so create_dir_all can tell a missing parent (ENOENT) from other failures.
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    error = errno;
    if (error == EEXIST && is_directory(path)) return {};
    return fail(os_error(error));
}

}  // namespace

// Builds missing parents by recursion: for "a/b/c" with only the current folder present, "a/b/c"
// and then "a/b" fail with ENOENT, "a" is made, then "a/b", then "a/b/c".
Result<void, IoError> create_dir_all(const std::string& path) {
    if (path.empty()) return fail(os_error(ENOENT));
    int error = 0;
    auto made = make_directory(path, error);
    // Any other error, such as EACCES or EEXIST for a path that is not a folder, is returned as it
    // is.
    if (made || error != ENOENT) return made;
    // A parent is missing: make the parents first, then try again.
    auto parent = get_parent_path(path);
    // A name with no slash has no parent to make, so the ENOENT failure stands.
    if (!parent) return made;
    if (auto parents = create_dir_all(*parent); !parents) return parents;
    return make_directory(path, error);
}

// Checks ownership and mode through one open descriptor. Another owner gives EPERM; a folder with
// no group or other write bit is left as it is (0755 stays), and otherwise it becomes 0700, which
// also removes read and search access (0775 becomes 0700).
Result<void, IoError> make_folder_private(const std::string& path) {
    posix::UniqueFd folder(posix::open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY));
    if (folder.get() < 0) return fail(last_os_error());
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) return fail(last_os_error());
    if (info.st_uid != ::geteuid()) {
        return fail(IoError{
            EPERM, path + " belongs to another user (uid " + std::to_string(info.st_uid) + ")"});
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
    // On the open folder, so that it is the one that was looked at.
    if (::fchmod(folder.get(), 0700) != 0) {
        // errno is saved before the message is built, because the string work could change it.
        const int error = errno;
        return fail(IoError{EPERM, path + " is open to other users and cannot be closed: " +
                                       format_os_error(error)});
    }
    return {};
}

Result<void, IoError> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return fail(last_os_error());
    return {};
}

Result<void, IoError> rename_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_os_error());
    return {};
}

// stat follows links, so the length and kind describe the file a link points to.
Result<FileMetadata, IoError> get_file_metadata(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(last_os_error());
    FileMetadata metadata;
    metadata.length = static_cast<std::uint64_t>(info.st_size);
    metadata.is_directory = S_ISDIR(info.st_mode);
    metadata.is_regular_file = S_ISREG(info.st_mode);
    return metadata;
}

Result<std::vector<std::string>, IoError> list_directory(const std::string& path) {
    int fd = posix::open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return fail(last_os_error());
    // When fdopendir succeeds, the DIR owns fd and closedir closes it; only when it fails is fd
    // closed here.
    DIR* directory = ::fdopendir(fd);
    if (!directory) {
        IoError error = last_os_error();
        ::close(fd);
        return fail(error);
    }
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on an error, so errno is cleared first to tell
        // the two apart.
        errno = 0;
        dirent* entry = ::readdir(directory);
        if (!entry) break;
        std::string_view name = entry->d_name;
        // The names are returned in the order readdir gives them, without "." and "..".
        if (name != "." && name != "..") names.emplace_back(name);
    }
    int error = errno;
    ::closedir(directory);
    if (error != 0) return fail(os_error(error));
    return names;
}

std::string join_path(std::string_view base, std::string_view name) {
    // An empty base or an absolute name gives the name alone: ("a", "b") gives "a/b", ("a/", "b")
    // gives "a/b", and ("a", "/b") gives "/b"; base is not empty past this line, so back() is
    // valid.
    if (base.empty() || (!name.empty() && name.front() == '/')) return std::string(name);
    std::string path(base);
    if (path.back() != '/') path += '/';
    path += name;
    return path;
}

// Strips trailing slashes but keeps a lone "/". "/a/b/" gives "/a", "/a" gives "/", "a//b" gives
// "a", and "/" or "a" give no parent.
std::optional<std::string> get_parent_path(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    if (path == "/" || slash == std::string_view::npos) return std::nullopt;
    auto parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return std::string("/");
    return std::string(parent);
}

// Changes only the last path component. An empty name (trailing slash), "." or ".." leaves the
// path unchanged; ("dir/f.txt", "md") gives "dir/f.md", ("a.tar.gz", "") gives "a.tar", and
// ("dir/.hidden", "x") gives "dir/.hidden.x".
std::string replace_extension(std::string_view path, std::string_view extension) {
    auto name_start = path.rfind('/');
    name_start = name_start == std::string_view::npos ? 0 : name_start + 1;
    auto name = path.substr(name_start);
    if (name.empty() || name == "." || name == "..") return std::string(path);
    auto dot = name.rfind('.');
    // A leading dot names a hidden file; it does not start an extension.
    std::size_t stem_end = (dot == std::string_view::npos || dot == 0) ? name.size() : dot;
    std::string result(path.substr(0, name_start + stem_end));
    if (!extension.empty()) {
        result += '.';
        result += extension;
    }
    return result;
}

void sort_strings(std::vector<std::string>& texts) {
    // std::string compares its bytes as unsigned char: byte order.
    std::sort(texts.begin(), texts.end());
}

}  // namespace tolvek
