// The per-user install that the release's installer makes and replaces
// (packaging/installer.sh): which copy of the program is the one in use, the
// install's lock that keeps starts and installers apart, and what an
// interrupted update leaves behind.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/portable/system_internal.h"
#include "platform/portable/updater_internal.h"
#include "platform/system.h"
#include "platform/updater.h"

namespace tolvek {

namespace updater_detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view INSTALL_FOLDER = "tolvek-desktop";
constexpr std::string_view LOCK_NAME = ".install.lock";
constexpr std::string_view PROGRAM_IN_TREE = "bin/tolvek";
constexpr std::string_view UNPACKING_PREFIX = ".unpacking-";
constexpr std::string_view SWITCH_LINK = ".current-new";
// The updater's own folders for the installer it starts (updater.cpp).
constexpr std::string_view INSTALLER_FOLDER_PREFIX = "tolvek-update-";
constexpr std::size_t INSTALLER_FOLDER_SUFFIX = 6;

// An installer holds the lock while the old program ends (30 s at most) and
// while it unpacks and switches; a start waits that long and then runs as it is.
constexpr auto LAUNCH_PATIENCE = std::chrono::minutes(5);
constexpr auto LOCK_RETRY = std::chrono::milliseconds(20);

// The install's lock, held shared from the launch on; -1 when this process
// holds none. Set by the launch before any thread starts; the install thread
// lets go of it when it cannot take it back.
std::atomic<int> INSTALL_LOCK{-1};

std::optional<std::string> real_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    ::free(resolved);
    return out;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::optional<std::string> read_link(const std::string& path) {
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

std::vector<std::string> entries_of(const std::string& folder) {
    auto names = list_directory(folder);
    if (!names) return {};
    sort_strings(*names);
    return *names;
}

bool is_process_id(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The path of a line of /proc/<pid>/maps: what follows its first five fields.
std::optional<std::string> mapped_path(std::string_view line) {
    std::size_t at = 0;
    for (int field = 0; field < 5; ++field) {
        at = line.find(' ', at);
        if (at == std::string_view::npos) return std::nullopt;
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) return std::nullopt;
    }
    if (line[at] != '/') return std::nullopt;
    return std::string(line.substr(at));
}

bool used_below(const std::vector<std::string>& in_use, const std::string& folder) {
    return std::any_of(in_use.begin(), in_use.end(), [&](const std::string& path) {
        return path == folder || (path.size() > folder.size() && path.starts_with(folder) &&
                                  path[folder.size()] == '/');
    });
}

bool is_installer_folder(std::string_view name) {
    return name.starts_with(INSTALLER_FOLDER_PREFIX) &&
           name.size() == INSTALLER_FOLDER_PREFIX.size() + INSTALLER_FOLDER_SUFFIX;
}

// A copy started by an older installer may have inherited its hold on the
// lock; keeping it would make every later start wait for this one to end.
void let_go_of_inherited_lock(const std::string& lock_path) {
    const auto lock = real_path(lock_path);
    if (!lock) return;
    std::vector<int> inherited;
    for (const auto& name : entries_of("/proc/self/fd")) {
        if (!is_process_id(name)) continue;
        const int fd = std::stoi(name);
        if (fd < 3) continue;
        if (read_link("/proc/self/fd/" + name) == *lock) inherited.push_back(fd);
    }
    for (int fd : inherited) ::close(fd);
}

// flock within the patience, polling so that the wait is bounded.
bool lock_within(int fd, int operation, std::chrono::milliseconds patience, bool tell) {
    const auto give_up_at = Clock::now() + patience;
    bool told = false;
    while (posix::retry_on_eintr([&] { return ::flock(fd, operation | LOCK_NB); }) != 0) {
        if (errno != EWOULDBLOCK || Clock::now() >= give_up_at) return false;
        if (tell && !told) {
            // The log file does not exist yet.
            write_to_stderr("Tolvek waits for its installer to finish the update\n");
            told = true;
        }
        std::this_thread::sleep_for(LOCK_RETRY);
    }
    return true;
}

// The install's current program in place of this one, with the same
// arguments; on failure this copy goes on.
void start_current_instead(const std::string& prefix) {
    const std::string program =
        join_path(join_path(prefix, "current"), std::string(PROGRAM_IN_TREE));
    std::vector<std::string> args = get_command_line_args();
    if (args.empty()) args.emplace_back();
    args[0] = program;
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    write_to_stderr("Tolvek could not start the updated program " + program + ": " +
                    format_os_error(errno) + "\n");
}

}  // namespace

std::optional<std::string> per_user_install_folder() {
    std::string data_home;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        data_home = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        data_home = home;
        while (data_home.size() > 1 && data_home.back() == '/') data_home.pop_back();
        data_home += "/.local/share";
    } else {
        return std::nullopt;
    }
    return join_path(data_home, std::string(INSTALL_FOLDER));
}

CopyKind locate_copy(const std::string& program, const std::string& prefix) {
    const std::string current = join_path(prefix, "current");
    if (same_file(program, join_path(current, std::string(PROGRAM_IN_TREE)))) {
        return CopyKind::current;
    }
    const auto real_program = real_path(program);
    const auto real_prefix = real_path(prefix);
    if (!real_program || !real_prefix || !real_program->starts_with(*real_prefix + "/")) {
        return CopyKind::elsewhere;
    }
    // <prefix>/<tree>/bin/tolvek, the tree one plain name.
    std::string_view rest = std::string_view(*real_program).substr(real_prefix->size() + 1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 ||
        rest.substr(slash + 1) != PROGRAM_IN_TREE) {
        return CopyKind::elsewhere;
    }
    return CopyKind::older_tree;
}

std::vector<std::string> paths_in_use() {
    std::vector<std::string> paths;
    for (const auto& name : entries_of("/proc")) {
        if (!is_process_id(name)) continue;
        const std::string process = "/proc/" + name;
        for (const char* link : {"/exe", "/cwd"}) {
            if (auto target = read_link(process + link)) paths.push_back(std::move(*target));
        }
        const std::string fds = process + "/fd";
        for (const auto& fd : entries_of(fds)) {
            if (auto target = read_link(fds + "/" + fd)) paths.push_back(std::move(*target));
        }
        std::ifstream maps(process + "/maps");
        for (std::string line; std::getline(maps, line);) {
            if (auto path = mapped_path(line)) paths.push_back(std::move(*path));
        }
    }
    sort_strings(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

std::vector<std::string> find_update_leftovers(const std::string& prefix,
                                               const std::vector<std::string>& runtime_bases,
                                               const std::vector<std::string>& in_use) {
    std::vector<std::string> found;
    auto keep_unless_used = [&](const std::string& path) {
        if (!used_below(in_use, path)) found.push_back(path);
    };
    if (const auto real_prefix = real_path(prefix)) {
        // Without a tree in use no tree counts as old: the install is left as it is.
        const auto in_use_tree = real_path(join_path(prefix, "current"));
        for (const auto& name : entries_of(*real_prefix)) {
            const std::string path = join_path(*real_prefix, name);
            struct stat info {};
            if (name == "current" || name == LOCK_NAME || ::lstat(path.c_str(), &info) != 0) {
                continue;
            }
            const bool folder = S_ISDIR(info.st_mode);
            if (folder && name.starts_with(UNPACKING_PREFIX)) {
                keep_unless_used(path);
            } else if (name == SWITCH_LINK && S_ISLNK(info.st_mode)) {
                found.push_back(path);
            } else if (folder && !name.starts_with(".") && in_use_tree &&
                       in_use_tree->starts_with(*real_prefix + "/") && path != *in_use_tree) {
                keep_unless_used(path);
            }
        }
    }
    for (const auto& base : runtime_bases) {
        const auto real_base = real_path(base);
        if (!real_base) continue;
        for (const auto& name : entries_of(*real_base)) {
            const std::string path = join_path(*real_base, name);
            struct stat info {};
            if (!is_installer_folder(name) || ::lstat(path.c_str(), &info) != 0 ||
                !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
                continue;
            }
            keep_unless_used(path);
        }
    }
    sort_strings(found);
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

bool installer_at_work(const std::vector<std::string>& runtime_bases,
                       const std::vector<std::string>& in_use) {
    for (const auto& base : runtime_bases) {
        const auto real_base = real_path(base);
        if (!real_base) continue;
        for (const auto& name : entries_of(*real_base)) {
            if (is_installer_folder(name) && used_below(in_use, join_path(*real_base, name))) {
                return true;
            }
        }
    }
    return false;
}

void join_per_user_install() {
    const auto prefix = per_user_install_folder();
    const auto program = get_current_exe_path();
    if (!prefix || !program || locate_copy(*program, *prefix) == CopyKind::elsewhere) return;

    const std::string lock_path = join_path(*prefix, std::string(LOCK_NAME));
    let_go_of_inherited_lock(lock_path);
    const int fd = posix::open_retrying(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    // Without the lock this copy runs as it would without an install.
    if (fd < 0) return;
    if (!lock_within(fd, LOCK_SH, LAUNCH_PATIENCE, true)) {
        write_to_stderr("Tolvek's installer still holds " + lock_path + "; starting anyway\n");
        ::close(fd);
        return;
    }
    // An installer may have put another version in use while this one waited.
    if (locate_copy(*program, *prefix) == CopyKind::older_tree) start_current_instead(*prefix);
    INSTALL_LOCK.store(fd);
}

bool holds_install_lock() { return INSTALL_LOCK.load() >= 0; }

Result<int, UpdaterError> make_install_lock_exclusive(std::chrono::milliseconds patience) {
    const int fd = INSTALL_LOCK.load();
    if (fd < 0) return -1;
    // A later start holds the lock shared only until it has handed its
    // arguments over to this copy.
    if (lock_within(fd, LOCK_EX, patience, false)) return fd;
    make_install_lock_shared();
    return fail(make_error("another start of Tolvek holds the install's lock"));
}

void make_install_lock_shared() {
    const int fd = INSTALL_LOCK.load();
    if (fd < 0) return;
    // A failed try for the exclusive lock may have let go of the shared one.
    if (lock_within(fd, LOCK_SH, std::chrono::seconds(5), false)) return;
    INSTALL_LOCK.store(-1);
    ::close(fd);
}

}  // namespace updater_detail

Result<void, UpdaterError> can_install_update() {
    const auto prefix = updater_detail::per_user_install_folder();
    if (!prefix) {
        return fail(updater_detail::make_error(
            "there is no per-user install folder (XDG_DATA_HOME and HOME name none)"));
    }
    auto program = get_current_exe_path();
    if (!program) {
        return fail(updater_detail::make_error("the program's own path is unknown: " +
                                               format_io_error(program.error())));
    }
    if (updater_detail::locate_copy(*program, *prefix) != updater_detail::CopyKind::current) {
        return fail(updater_detail::make_error(*program + " is not the per-user install in " +
                                               *prefix + ", which the installer updates"));
    }
    return {};
}

std::vector<UpdateLeftover> clear_update_leftovers() {
    const auto prefix = updater_detail::per_user_install_folder();
    if (!prefix || !updater_detail::holds_install_lock()) return {};
    std::vector<std::string> bases{"/tmp"};
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        bases.insert(bases.begin(), runtime);
    }
    const auto in_use = updater_detail::paths_in_use();
    // An installer at work clears up after itself once the copy it started runs.
    if (updater_detail::installer_at_work(bases, in_use)) return {};
    std::vector<UpdateLeftover> cleared;
    for (const auto& path : updater_detail::find_update_leftovers(*prefix, bases, in_use)) {
        std::error_code failed;
        std::filesystem::remove_all(path, failed);
        UpdateLeftover leftover{path, std::nullopt};
        if (failed && failed != std::errc::no_such_file_or_directory) {
            leftover.error = failed.message();
        }
        cleared.push_back(std::move(leftover));
    }
    return cleared;
}

}  // namespace tolvek
