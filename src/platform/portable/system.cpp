/*
 * Linux and POSIX versions of the platform layer: OS error text, process start, spawn and wait,
 * threads, time, files and folders, and TCP. Waits with a timeout turn it into a deadline on the
 * monotonic clock with deadline_after, then give poll the time left from poll_timeout_until,
 * checking again after an early wakeup. State shared across the process is the command line set
 * once by main, the thread observer and time source swapped atomically, and the executable path
 * cached on first use. prepare_process is meant to run early: it ignores SIGPIPE, fills any closed
 * descriptor 0-2 and caches the executable path.
 */
#include "platform/system.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

extern char** environ;

namespace tolvek {

namespace {

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills
// the buffer); these pick the text from either.
[[maybe_unused]] const char* strerror_text(int result, const char* buffer) {
    // The XSI form returns 0 when it has filled the buffer. The overload chosen by strerror_r's
    // return type decides which version is used.
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* strerror_text(const char* result, const char*) { return result; }

// For APIs such as pthread and posix_spawn that return their error code instead of setting errno.
IoError os_error(int code) { return IoError{code, format_os_error(code)}; }
IoError last_os_error() { return os_error(errno); }

// Closes the descriptor on every path out of a function.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// O_CLOEXEC is added to every open so that children started by spawn_process do not inherit the
// descriptor; a call cut short by a signal is retried.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

Result<void, IoError> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // write may take only part of the data, so the rest is written again; EINTR is retried and
        // any other error is returned.
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::chrono::nanoseconds read_clock(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Milliseconds left until the deadline on the monotonic clock, for poll.
int poll_timeout_until(std::chrono::nanoseconds deadline) {
    // Rounding up means a wait of 1.2 ms asks poll for 2 ms rather than 1. The cap at INT_MAX
    // milliseconds, about 24.8 days, keeps the value within poll's int argument.
    auto left = deadline - read_clock(CLOCK_MONOTONIC);
    if (left <= std::chrono::nanoseconds::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
}

std::chrono::nanoseconds deadline_after(std::chrono::milliseconds timeout) {
    auto now = read_clock(CLOCK_MONOTONIC);
    // The limit keeps now + timeout below nanoseconds::max, so milliseconds::max gives a very
    // distant deadline instead of overflowing; a negative timeout becomes a deadline of now.
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds::max() - now);
    return now + std::clamp(timeout, std::chrono::milliseconds::zero(), limit);
}

// What an escaped failure in a thread body does: it must not unwind past our
// frame, so it ends the process like any other fatal stop.
[[noreturn]] void thread_body_failed(const char* text) {
    std::string line = "a thread body failed: ";
    line += text;
    line += "\n";
    write_to_stderr(line);
    // exit_process calls _exit, so no destructors or atexit handlers run for the failed thread.
    exit_process(101);
}

void run_thread_body(const std::function<void()>& body) {
    try {
        body();
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must keep unwinding
    } catch (const std::exception& failure) {
        thread_body_failed(failure.what());
    } catch (...) {
        thread_body_failed("a panic with no text");
    }
}

struct ThreadStart {
    std::function<void()> body;
    std::string name;
};

void* thread_entry(void* raw) {
    // Takes back the ThreadStart that start_thread released, and frees it when the thread returns.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    // Linux allows at most 15 bytes of name plus the terminator, which is why thread_name shortens
    // names first.
    if (!start->name.empty()) ::pthread_setname_np(::pthread_self(), start->name.c_str());
    run_thread_body(start->body);
    return nullptr;
}

// Thread names hold at most 15 bytes; cut at a character boundary.
std::string thread_name(const std::string& name) {
    // Also stops at an embedded NUL, which would end the C string early.
    std::string cut = name.substr(0, std::min(name.find('\0'), std::size_t{15}));
    if (cut.size() < name.size()) {
        std::size_t end = cut.size();
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
        cut.resize(end);
    }
    return cut;
}

ThreadError thread_error(int code) { return ThreadError{code, format_os_error(code)}; }

// When set, this wraps each new thread body and is told about waits and releases through the
// detail::note_ functions.
std::atomic<ThreadObserver*> THREAD_OBSERVER{nullptr};

// pthread_create itself, so that a refused start comes back as an error
// rather than as an exception.
Result<pthread_t, ThreadError> start_thread(bool detached, std::optional<std::size_t> stack_size,
                                            std::unique_ptr<ThreadStart> start) {
    // The observer wraps the body before the thread exists, so its wrapper runs first on the new
    // thread.
    if (ThreadObserver* observer = THREAD_OBSERVER.load()) {
        start->body = observer->observe(std::move(start->body));
    }
    pthread_attr_t attributes;
    int result = ::pthread_attr_init(&attributes);
    if (result != 0) return fail(thread_error(result));
    // Each step runs only if all earlier steps succeeded, and the attributes are destroyed on
    // every path after a successful init.
    if (detached) result = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (result == 0 && stack_size) result = ::pthread_attr_setstacksize(&attributes, *stack_size);
    pthread_t id{};
    if (result == 0) result = ::pthread_create(&id, &attributes, thread_entry, start.get());
    ::pthread_attr_destroy(&attributes);
    if (result != 0) return fail(thread_error(result));
    // On failure the unique_ptr still owns the ThreadStart and frees it here; on success
    // thread_entry frees it.
    start.release();  // the thread owns it now
    return id;
}

// The process's arguments: written once by main() before threads start.
std::vector<std::string>* COMMAND_LINE = nullptr;

class RealTimeSource final : public TimeSource {
public:
    MonotonicInstant monotonic_now() override {
        return MonotonicInstant{read_clock(CLOCK_MONOTONIC)};
    }
    SystemTime system_now() override { return SystemTime{read_clock(CLOCK_REALTIME)}; }
    // Zero or negative durations return at once. After EINTR, nanosleep leaves the unslept time in
    // left, so each retry sleeps only the rest. This source always returns true.
    bool sleep(std::chrono::nanoseconds duration) override {
        if (duration <= std::chrono::nanoseconds::zero()) return true;
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
        timespec left{static_cast<time_t>(seconds.count()),
                      static_cast<long>((duration - seconds).count())};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        return true;
    }
};

// Replaced only by tests, before the threads that read it start.
std::atomic<TimeSource*> TIME_SOURCE{nullptr};

TimeSource& current_time_source() {
    // Without a test source, the real clocks are used.
    TimeSource* source = TIME_SOURCE.load();
    return source ? *source : real_time_source();
}

}  // namespace

// ---- OS errors -------------------------------------------------------------

std::string format_io_error(const IoError& error) {
    // An empty stored message is rebuilt from the code, giving for example "No such file or
    // directory (os error 2)".
    return error.message.empty() ? format_os_error(error.code) : error.message;
}

int get_last_os_error() { return errno; }

std::string format_os_error(int code) {
    char buffer[256] = {};
    std::string text = strerror_text(::strerror_r(code, buffer, sizeof buffer), buffer);
    return text + " (os error " + std::to_string(code) + ")";
}

// ---- Process -----------------------------------------------------------------

void set_command_line(int argc, char** argv) {
    // Never freed, so the list stays valid until the process ends. A null argv entry is stored as
    // an empty string.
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

namespace {

Result<std::string, IoError> read_exe_link() {
    std::string path(256, '\0');
    while (true) {
        // readlink does not add a terminator and truncates without saying so. A length equal to
        // the buffer size may therefore be cut short, so the buffer doubles (256, 512, ...) and
        // the read is done again.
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
    // If stat succeeds, a real file with that suffix exists, and the name is kept as it is.
    if (path.ends_with(deleted) && ::stat(path.c_str(), &info) != 0) {
        path.resize(path.size() - deleted.size());
    }
    return path;
}

}  // namespace

Result<std::string, IoError> get_current_exe_path() {
    // The first result, path or error, is kept for the life of the process. The heap object is
    // never destroyed, so it can still be read during shutdown.
    static const auto* recorded = new Result<std::string, IoError>(read_exe_link());
    return *recorded;
}

std::uint32_t get_current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Result<std::uint32_t, IoError> spawn_process(const std::string& program,
                                             const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // argv[0] is the program string itself. The const_cast gives posix_spawn the char* array type
    // it asks for.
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
    // posix_spawn_file_actions_addclosefrom_np closes every descriptor from 3 upward in the child.
    int result = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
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

Result<bool, IoError> wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds timeout) {
    auto deadline = deadline_after(timeout);
    // Zero and values above pid_t's range are refused before any system call is made.
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return fail(os_error(EINVAL));
    }
    // A pidfd becomes readable once the process exits, and this works for processes that are not
    // our children. true means it exited and false means the deadline passed.
    long opened = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (opened < 0) {
        if (errno == ESRCH) return fail(IoError{ESRCH, "no such process"});
        return fail(last_os_error());
    }
    UniqueFd process(static_cast<int>(opened));  // pidfds are close-on-exec
    while (true) {
        pollfd entry{process.get(), POLLIN, 0};
        int ready = ::poll(&entry, 1, poll_timeout_until(deadline));
        if (ready > 0) return true;
        if (ready == 0) {
            // poll gave up before the deadline, so the loop waits again for the time that is left.
            if (poll_timeout_until(deadline) == 0) return false;
            continue;  // woke a little early (poll rounds to milliseconds)
        }
        if (errno != EINTR) return fail(last_os_error());
    }
}

// _exit skips atexit handlers and does not flush stdio buffers.
void exit_process(int code) { ::_exit(code); }

void write_to_stderr(std::string_view text) {
    // A process without standard error simply drops the text.
    while (!text.empty()) {
        // Writes may be partial and EINTR is retried; any other error drops the rest of the text.
        ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

namespace {

// Writes what it can before the deadline into a descriptor that never blocks
// (non-blocking description or send flag); the rest is dropped.
void write_until(int fd, bool socket, std::string_view text, std::chrono::nanoseconds deadline) {
    while (!text.empty()) {
        ssize_t written = socket ? ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                 : ::write(fd, text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        // A zero-byte write or any error other than EAGAIN ends the write. EAGAIN waits below for
        // the descriptor to become writable.
        if (written == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
        pollfd entry{fd, POLLOUT, 0};
        int ready = ::poll(&entry, 1, poll_timeout_until(deadline));
        // When poll returns 0 before the deadline, or is interrupted, the loop tries the write
        // again.
        if (ready == 0 && poll_timeout_until(deadline) == 0) return;
        if (ready < 0 && errno != EINTR) return;
    }
}

}  // namespace

void write_to_stderr_within(std::string_view text, std::chrono::milliseconds limit) {
    struct stat info {};
    // A file takes the write at once; so does the unbounded form.
    if (limit == std::chrono::milliseconds::max() || ::fstat(STDERR_FILENO, &info) != 0 ||
        S_ISREG(info.st_mode)) {
        write_to_stderr(text);
        return;
    }
    const auto deadline = deadline_after(limit);
    // send with MSG_DONTWAIT makes just this call non-blocking and leaves the shared socket's
    // flags unchanged. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    if (S_ISSOCK(info.st_mode)) {
        write_until(STDERR_FILENO, true, text, deadline);
        return;
    }
    // Descriptor 2 itself must stay as it is (other processes share it), so
    // a pipe or terminal is opened anew without blocking. A pipe without a
    // reader cannot be opened: the text would go nowhere anyway.
    UniqueFd own(open_retrying("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY));
    // If the open fails, nothing is written.
    if (own.get() >= 0) write_until(own.get(), false, text, deadline);
}

void prepare_process() {
    // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of ending
    // the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);

    // A closed 0-2 would let the next file we open take its place, and a stray
    // write to standard error would land in it. These stay inheritable: they
    // are the child's standard descriptors too.
    for (int fd = 0; fd <= 2; ++fd) {
        // Only EBADF means the descriptor is closed; any other fcntl error leaves it alone.
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int null_fd = ::open("/dev/null", O_RDWR);
        // open returns the lowest free number, so a null_fd equal to fd is already in place and is
        // kept open.
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }

    // Now, before an upgrade can replace the file under us.
    (void)get_current_exe_path();
}

// ---- Threads -----------------------------------------------------------------

Result<void, ThreadError> spawn_thread(std::string_view name, std::function<void()> body) {
    // The thread is detached and uses the default stack size.
    auto started = start_thread(true, std::nullopt,
                                std::make_unique<ThreadStart>(
                                    ThreadStart{std::move(body), thread_name(std::string(name))}));
    if (!started) return fail(started.error());
    return {};
}

namespace detail {

struct NativeThread {
    explicit NativeThread(pthread_t thread_id) : id(thread_id) {}
    // A thread that nobody joined is let go, so its resources are freed when it ends.
    ~NativeThread() {
        // A thread that was never joined is detached so that its resources are freed when it ends.
        if (!joined) ::pthread_detach(id);
    }
    pthread_t id;
    std::mutex join_lock;
    bool joined = false;
};

Result<std::shared_ptr<NativeThread>, ThreadError> spawn_joinable(std::size_t stack_size,
                                                                  const std::string& name,
                                                                  std::function<void()> body) {
    auto started = start_thread(
        false, stack_size,
        std::make_unique<ThreadStart>(ThreadStart{std::move(body), thread_name(name)}));
    if (!started) return fail(started.error());
    // Copies of the returned shared_ptr share one join state.
    return std::make_shared<NativeThread>(*started);
}

void join_native(const std::shared_ptr<NativeThread>& thread) {
    if (!thread) return;
    // The lock lets only one caller at a time reach pthread_join, and joined keeps it to one call
    // per thread.
    std::lock_guard<std::mutex> guard(thread->join_lock);
    if (thread->joined) return;  // copies of one handle join once
    ::pthread_join(thread->id, nullptr);
    thread->joined = true;
}

bool lock_within(std::mutex& mutex, std::chrono::milliseconds limit) {
    const auto deadline = deadline_after(limit);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline);
    const timespec until{static_cast<time_t>(seconds.count()),
                         static_cast<long>((deadline - seconds).count())};
    // pthread_mutex_clocklock takes an absolute time on the given clock, which matches
    // deadline_after's monotonic deadline. A limit of 0 succeeds only if the mutex can be taken at
    // once. A timeout or any other error returns false.
    return ::pthread_mutex_clocklock(mutex.native_handle(), CLOCK_MONOTONIC, &until) == 0;
}

bool note_waiting(const void* what, const std::function<bool()>& came_free) {
    ThreadObserver* observer = THREAD_OBSERVER.load();
    // Without an observer, the wait is not taken over and false is returned.
    return observer != nullptr && observer->waiting(what, came_free);
}

void note_done_waiting() {
    if (ThreadObserver* observer = THREAD_OBSERVER.load()) observer->done_waiting();
}

void note_released(const void* what) {
    if (ThreadObserver* observer = THREAD_OBSERVER.load()) observer->released(what);
}

}  // namespace detail

void set_thread_observer(ThreadObserver* observer) { THREAD_OBSERVER.store(observer); }

// ---- Time --------------------------------------------------------------------

MonotonicInstant get_monotonic_now() { return current_time_source().monotonic_now(); }

std::chrono::nanoseconds get_elapsed_since(MonotonicInstant earlier) {
    // Clamped at zero in case earlier is later than now, which a test time source can make happen.
    auto elapsed = get_monotonic_now().since_origin - earlier.since_origin;
    return std::max(elapsed, std::chrono::nanoseconds::zero());
}

SystemTime get_system_time() { return current_time_source().system_now(); }

bool sleep_for(std::uint64_t seconds, std::uint32_t nanoseconds) {
    // Saturates far beyond any wait of ours (about 292 years); the margin
    // leaves room for the nanoseconds, which may exceed one second.
    constexpr std::uint64_t max_seconds =
        static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000 - 5);
    std::chrono::nanoseconds duration = std::chrono::nanoseconds::max();
    if (seconds < max_seconds) {
        duration = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds);
    }
    return current_time_source().sleep(duration);
}

void set_time_source(TimeSource* source) { TIME_SOURCE.store(source); }

TimeSource& real_time_source() {
    // Never destroyed, so the reference stays valid during shutdown.
    static auto* source = new RealTimeSource();
    return *source;
}

// ---- Files and folders -------------------------------------------------------

struct File::Handle {
    // File holds the Handle through a shared_ptr, so the descriptor is closed when the last copy
    // goes away.
    explicit Handle(int file_fd) : fd(file_fd) {}
    ~Handle() { ::close(fd); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    int fd;
};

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
    }
    // The 0600 mode applies only when O_CREAT creates the file.
    int fd = open_retrying(path.c_str(), flags, 0600);
    if (fd < 0) return fail(last_os_error());
    return File{std::make_shared<File::Handle>(fd)};
}

Result<void, IoError> write_to_file(File& file, std::string_view data) {
    // A File with no handle fails with EBADF instead of writing anywhere.
    if (!file.handle) return fail(os_error(EBADF));
    return write_all(file.handle->fd, data);
}

int get_file_descriptor(const File& file) { return file.handle ? file.handle->fd : -1; }

Result<std::string, IoError> read_file_to_string(const std::string& path, std::size_t limit) {
    UniqueFd file(open_retrying(path.c_str(), O_RDONLY));
    if (file.get() < 0) return fail(last_os_error());
    std::string text;
    char buffer[16384];
    while (true) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (got == 0) return text;
        // text.size() never goes above limit, so the subtraction cannot wrap. A read that would go
        // past limit fails with EFBIG and discards what was read; an empty file returns "".
        if (static_cast<std::size_t>(got) > limit - text.size()) {
            return fail(
                IoError{EFBIG, "the file is larger than " + std::to_string(limit) + " bytes"});
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

Result<void, IoError> write_file(const std::string& path, std::string_view data) {
    UniqueFd file(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (file.get() < 0) return fail(last_os_error());
    return write_all(file.get(), data);
}

namespace {

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates one folder; an existing folder counts as made.
Result<void, IoError> make_directory(const std::string& path, int& error) {
    // New folders are made with mode 0700.
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    error = errno;
    // An existing path that is not a folder is still an error.
    if (error == EEXIST && is_directory(path)) return {};
    return fail(os_error(error));
}

}  // namespace

Result<void, IoError> create_dir_all(const std::string& path) {
    if (path.empty()) return fail(os_error(ENOENT));
    int error = 0;
    auto made = make_directory(path, error);
    // Only ENOENT, meaning a missing parent, leads to recursion. For "/a/b/c" with no "/a", the
    // calls make "/a", then "/a/b", then "/a/b/c". Other errors are returned as they are.
    if (made || error != ENOENT) return made;
    // A parent is missing: make the parents first, then try again.
    auto parent = get_parent_path(path);
    // A path with no parent, such as "x", keeps the original ENOENT.
    if (!parent) return made;
    if (auto parents = create_dir_all(*parent); !parents) return parents;
    return make_directory(path, error);
}

Result<void, IoError> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return fail(last_os_error());
    return {};
}

Result<void, IoError> rename_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_os_error());
    return {};
}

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
    // O_DIRECTORY makes a non-folder fail with ENOTDIR. On success fdopendir owns the descriptor
    // and closedir closes it; on failure it is closed here.
    int fd = open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return fail(last_os_error());
    DIR* directory = ::fdopendir(fd);
    if (!directory) {
        IoError error = last_os_error();
        ::close(fd);
        return fail(error);
    }
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on error, so errno is cleared first to tell the
        // two apart.
        errno = 0;
        dirent* entry = ::readdir(directory);
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    int error = errno;
    ::closedir(directory);
    if (error != 0) return fail(os_error(error));
    return names;
}

std::string join_path(std::string_view base, std::string_view name) {
    // An absolute name replaces the base, and an empty base gives the name. join_path("a", "b")
    // gives "a/b" and join_path("a/", "/x") gives "/x".
    if (base.empty() || (!name.empty() && name.front() == '/')) return std::string(name);
    std::string path(base);
    if (path.back() != '/') path += '/';
    path += name;
    return path;
}

std::optional<std::string> get_parent_path(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    if (path == "/" || slash == std::string_view::npos) return std::nullopt;
    auto parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return std::string("/");
    return std::string(parent);
}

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

// ---- Network -----------------------------------------------------------------

Result<std::vector<SocketAddress>, IoError> resolve_socket_addresses(const std::string& host,
                                                                     std::uint16_t port) {
    // An IPv6 literal as a URL writes it, in brackets.
    std::string name = host;
    // "[::1]" becomes "::1".
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV treats the port as a number, so no service lookup is done.
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    int result = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
    if (result != 0) {
        // EAI_SYSTEM means errno holds the real cause.
        if (result == EAI_SYSTEM) return fail(last_os_error());
        return fail(IoError{result, ::gai_strerror(result)});
    }
    std::vector<SocketAddress> addresses;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        SocketAddress address;
        address.family = entry->ai_family;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ai_family == AF_INET) {
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            ::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text);
            address.port = ntohs(ipv4->sin_port);
        } else if (entry->ai_family == AF_INET6) {
            const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            ::inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof text);
            address.port = ntohs(ipv6->sin6_port);
        } else {
            // Only IPv4 and IPv6 results are kept.
            continue;
        }
        address.ip = text;
        // The raw sockaddr bytes are kept so that connect_tcp_with_timeout can use them unchanged.
        address.raw.assign(reinterpret_cast<const char*>(entry->ai_addr), entry->ai_addrlen);
        addresses.push_back(std::move(address));
    }
    ::freeaddrinfo(found);
    return addresses;
}

Result<void, IoError> connect_tcp_with_timeout(const SocketAddress& address,
                                               std::chrono::milliseconds timeout) {
    auto deadline = deadline_after(timeout);
    // The raw bytes must fit in sockaddr_storage before they are copied into it.
    if (address.raw.empty() || address.raw.size() > sizeof(sockaddr_storage)) {
        return fail(os_error(EINVAL));
    }
    sockaddr_storage target{};
    std::memcpy(&target, address.raw.data(), address.raw.size());
    // The socket is non-blocking so that the timeout applies to connect; it is closed on return,
    // so success only shows the address can be reached.
    UniqueFd connection(::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (connection.get() < 0) return fail(last_os_error());
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&target),
                  static_cast<socklen_t>(address.raw.size())) == 0) {
        return {};
    }
    // An interrupted non-blocking connect goes on in the background, like one
    // in progress.
    if (errno != EINPROGRESS && errno != EINTR) return fail(last_os_error());
    while (true) {
        pollfd entry{connection.get(), POLLOUT, 0};
        int ready = ::poll(&entry, 1, poll_timeout_until(deadline));
        if (ready > 0) break;
        if (ready == 0) {
            if (poll_timeout_until(deadline) == 0) return fail(IoError{ETIMEDOUT, "timed out"});
            continue;
        }
        if (errno != EINTR) return fail(last_os_error());
    }
    int error = 0;
    socklen_t length = sizeof error;
    // A writable socket means only that the connect finished. SO_ERROR tells whether it worked,
    // for example ECONNREFUSED.
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return fail(last_os_error());
    }
    if (error != 0) return fail(os_error(error));
    return {};
}

}  // namespace tolvek
