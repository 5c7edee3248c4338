#include "platform/desktop/instance_wire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tolvek::desktop {

namespace {

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

bool take_u32(std::string_view& in, std::uint32_t& value) {
    if (in.size() < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    }
    in.remove_prefix(4);
    return true;
}

bool take_text(std::string_view& in, std::string& text) {
    std::uint32_t length = 0;
    if (!take_u32(in, length) || in.size() < length) return false;
    text.assign(in.substr(0, length));
    in.remove_prefix(length);
    return true;
}

}  // namespace

std::optional<std::string> encode_launch_message(const LaunchMessage& message) {
    if (message.arguments.size() > MAX_LAUNCH_ARGUMENTS) return std::nullopt;
    if (message.id.size() > MAX_LAUNCH_ID) return std::nullopt;
    std::size_t size = 4 + 4 + message.working_directory.size() + 4 + message.id.size();
    for (const auto& argument : message.arguments) size += 4 + argument.size();
    if (size > MAX_LAUNCH_PAYLOAD) return std::nullopt;

    std::string out(LAUNCH_MAGIC);
    put_u32(out, static_cast<std::uint32_t>(size));
    put_u32(out, static_cast<std::uint32_t>(message.arguments.size()));
    for (const auto& argument : message.arguments) {
        put_u32(out, static_cast<std::uint32_t>(argument.size()));
        out += argument;
    }
    put_u32(out, static_cast<std::uint32_t>(message.working_directory.size()));
    out += message.working_directory;
    put_u32(out, static_cast<std::uint32_t>(message.id.size()));
    out += message.id;
    return out;
}

std::optional<std::size_t> read_launch_header(std::string_view header) {
    if (header.size() != LAUNCH_HEADER_SIZE || header.substr(0, 4) != LAUNCH_MAGIC) {
        return std::nullopt;
    }
    header.remove_prefix(4);
    std::uint32_t length = 0;
    if (!take_u32(header, length) || length > MAX_LAUNCH_PAYLOAD) return std::nullopt;
    return length;
}

std::optional<LaunchMessage> decode_launch_payload(std::string_view payload) {
    std::uint32_t count = 0;
    if (!take_u32(payload, count) || count > MAX_LAUNCH_ARGUMENTS) return std::nullopt;
    LaunchMessage message;
    message.arguments.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string argument;
        if (!take_text(payload, argument)) return std::nullopt;
        message.arguments.push_back(std::move(argument));
    }
    if (!take_text(payload, message.working_directory) || !take_text(payload, message.id) ||
        message.id.size() > MAX_LAUNCH_ID || !payload.empty()) {
        return std::nullopt;
    }
    return message;
}

Result<void, PrivateFolderError> check_private_folder(const std::string& path, uid_t owner) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return fail(PrivateFolderError{path + ": " + std::strerror(errno)});
    }
    if (!S_ISDIR(info.st_mode)) {
        return fail(PrivateFolderError{path + " is not a folder"});
    }
    if (info.st_uid != owner) {
        return fail(PrivateFolderError{path + " belongs to another user"});
    }
    if ((info.st_mode & 077) != 0) {
        return fail(PrivateFolderError{path + " is open to other users"});
    }
    return {};
}

namespace {

// The user's own folder (not a link) that others may use is closed to 0700
// first, on the open folder, so that it is the one that was looked at. Any
// other folder is left as it is for check_private_folder to judge.
void close_own_folder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::getuid() && (info.st_mode & 077) != 0) {
        (void)::fchmod(fd, 0700);
    }
    ::close(fd);
}

// 0 when the folder was made with mode 0700, else the error number (EEXIST
// when something is there already). The umask may take bits the owner
// needs; they are put back before anybody else could get in.
int make_closed_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return errno;
    return ::chmod(path.c_str(), 0700) == 0 ? 0 : errno;
}

}  // namespace

Result<void, PrivateFolderError> make_private_folder(const std::string& path) {
    int made = make_closed_folder(path);
    if (made == ENOENT) {
        // A missing ~/.cache, say: the parent one level up is made too.
        const std::string parent = path.substr(0, path.find_last_of('/'));
        const int parent_made = parent.empty() ? ENOENT : make_closed_folder(parent);
        if (parent_made == 0 || parent_made == EEXIST) made = make_closed_folder(path);
    }
    if (made != 0 && made != EEXIST) {
        return fail(PrivateFolderError{path + ": " + std::strerror(made)});
    }
    // Made here or found: either way it must be ours and closed now.
    close_own_folder(path);
    return check_private_folder(path, ::getuid());
}

Result<std::string, PrivateFolderError> private_folder_among(
    const std::optional<std::string>& runtime_dir, const std::vector<std::string>& fallbacks,
    std::size_t longest_name) {
    std::string why;
    auto note = [&why](const std::string& more) { why += (why.empty() ? "" : "; ") + more; };
    // A socket's address holds the whole path and its NUL.
    auto fits = [longest_name](const std::string& folder) {
        return folder.size() + 1 + longest_name < sizeof(sockaddr_un{}.sun_path);
    };
    if (runtime_dir && !runtime_dir->empty() && runtime_dir->front() == '/') {
        if (!fits(*runtime_dir)) {
            note(*runtime_dir + " is too long for a socket's path");
        } else {
            close_own_folder(*runtime_dir);
            auto checked = check_private_folder(*runtime_dir, ::getuid());
            if (checked) return *runtime_dir;
            note(checked.error().message);
        }
    }
    for (const auto& fallback : fallbacks) {
        if (!fits(fallback)) {
            note(fallback + " is too long for a socket's path");
            continue;
        }
        auto made = make_private_folder(fallback);
        if (made) return fallback;
        note(made.error().message);
    }
    return fail(PrivateFolderError{why.empty() ? "no place to look in" : why});
}

Result<std::string, PrivateFolderError> runtime_folder(std::size_t longest_name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::vector<std::string> fallbacks{"/tmp/tolvek-" + std::to_string(::getuid())};
    // Another user may have taken that name in /tmp first; the home folder is
    // the user's own.
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (cache && cache[0] == '/') {
        fallbacks.push_back(std::string(cache) + "/tolvek-runtime");
    } else if (home && home[0] == '/') {
        fallbacks.push_back(std::string(home) + "/.cache/tolvek-runtime");
    }
    return private_folder_among(runtime ? std::optional<std::string>(runtime) : std::nullopt,
                                fallbacks, longest_name);
}

}  // namespace tolvek::desktop
