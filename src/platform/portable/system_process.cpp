// The own process (command line, program path, id, set-up, exit) and other
// processes (starting them, waiting for their end).

#include "platform/system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <limits>

#include "platform/portable/system_internal.h"

extern char** environ;

namespace tolvek {

using posix::last_os_error;
using posix::os_error;

namespace {

// The process's arguments: written once by main() before threads start.
std::vector<std::string>* COMMAND_LINE = nullptr;

Result<std::string, IoError> read_exe_link() {
    std::string path(256, '\0');
    while (true) {
        ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0) return fail(last_os_error());
        if (static_cast<std::size_t>(length) < path.size()) {
            path.resize(static_cast<std::size_t>(length));
            break;
        }
        path.resize(path.size() * 2);
    }
    // Replaced before we looked: the kernel marks the old file's name, and
    // the name itself now holds its replacement.
    constexpr std::string_view deleted = " (deleted)";
    struct stat info {};
    if (path.ends_with(deleted) && ::stat(path.c_str(), &info) != 0) {
        path.resize(path.size() - deleted.size());
    }
    return path;
}

}  // namespace

void set_command_line(int argc, char** argv) {
    auto* args = new std::vector<std::string>();
    for (int i = 0; i < argc; ++i) args->emplace_back(argv[i] ? argv[i] : "");
    COMMAND_LINE = args;
}

std::vector<std::string> get_command_line_args() {
    if (COMMAND_LINE) return *COMMAND_LINE;
    // Not recorded (a test program): the kernel's copy serves as well.
    auto text = read_file_to_string("/proc/self/cmdline", 1 << 20);
    std::vector<std::string> args;
    if (!text) return args;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        args.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return args;
}

Result<std::string, IoError> get_current_exe_path() {
    static const auto* recorded = new Result<std::string, IoError>(read_exe_link());
    return *recorded;
}

std::uint32_t get_current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

// posix_spawn with 0-2 inherited, and passed (when not -1) as descriptor 3.
Result<std::uint32_t, IoError> spawn_with(const std::string& program,
                                          const std::vector<std::string>& args, int passed) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int result = ::posix_spawn_file_actions_init(&actions); result != 0) {
        return fail(os_error(result));
    }
    posix_spawnattr_t attributes;
    if (int result = ::posix_spawnattr_init(&attributes); result != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return fail(os_error(result));
    }

    // Only 0-2 reach the child, and it starts with no blocked signals and
    // SIGPIPE back at its default (we ignore it, the child should not).
    sigset_t empty;
    sigset_t defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // dup2 onto itself clears close-on-exec, as posix_spawn promises.
    int result = passed < 0 ? 0 : ::posix_spawn_file_actions_adddup2(&actions, passed, 3);
    if (result == 0) {
        result = ::posix_spawn_file_actions_addclosefrom_np(&actions, passed < 0 ? 3 : 4);
    }
    if (result == 0) result = ::posix_spawnattr_setsigmask(&attributes, &empty);
    if (result == 0) result = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (result == 0) {
        result =
            ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    pid_t pid = 0;
    if (result == 0) {
        // spawnp looks the name up on PATH only when it holds no slash.
        result = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (result != 0) return fail(os_error(result));
    return static_cast<std::uint32_t>(pid);
}

}  // namespace

Result<std::uint32_t, IoError> spawn_process(const std::string& program,
                                             const std::vector<std::string>& args) {
    return spawn_with(program, args, -1);
}

namespace posix {

Result<std::uint32_t, IoError> spawn_passing(const std::string& program,
                                             const std::vector<std::string>& args, int passed) {
    return spawn_with(program, args, passed);
}

}  // namespace posix

struct ProcessWatch::Handle {
    explicit Handle(int fd) : pidfd(fd) {}
    posix::UniqueFd pidfd;  // pidfds are close-on-exec
};

Result<ProcessWatch, IoError> open_process(std::uint32_t pid) {
    // Id 0 and ids beyond pid_t name no process that can be waited for.
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return fail(os_error(EINVAL));
    }
    long opened = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (opened < 0) {
        if (errno == ESRCH) return fail(IoError{ESRCH, "no such process"});
        return fail(last_os_error());
    }
    return ProcessWatch{std::make_shared<ProcessWatch::Handle>(static_cast<int>(opened))};
}

namespace {

Result<bool, IoError> wait_until(const ProcessWatch& process, posix::Deadline deadline) {
    if (!process.handle) return fail(os_error(EBADF));
    const int ended = posix::poll_until(process.handle->pidfd.get(), POLLIN, deadline);
    if (ended < 0) return fail(last_os_error());
    return ended > 0;
}

}  // namespace

Result<bool, IoError> wait_for_process_exit(const ProcessWatch& process,
                                            std::chrono::milliseconds timeout) {
    return wait_until(process, posix::deadline_after(timeout));
}

Result<bool, IoError> wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = posix::deadline_after(timeout);
    auto process = open_process(pid);
    if (!process) return fail(std::move(process.error()));
    return wait_until(*process, deadline);
}

void exit_process(int code) { ::_exit(code); }

void prepare_process() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);

    // A closed 0-2 would let the next file we open take its place, and a stray
    // write to standard error would land in it. These stay inheritable: they
    // are the child's standard descriptors too.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }

    // Now, before an upgrade can replace the file under us.
    (void)get_current_exe_path();
}

}  // namespace tolvek
