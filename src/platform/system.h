#pragma once

// The system library: command line, processes, threads, time, files, name
// resolution and TCP, locks. One POSIX implementation serves the program and
// the tests alike; time and sleep go through a replaceable time source so that
// tests can drive the long waits of the program in milliseconds.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/thread_annotations.h"

namespace tolvek {

// An operating-system error: errno (or 0 when there is none) and its text.
// A failed name resolution carries the resolver's EAI_* code instead.
struct IoError {
    int code = 0;
    std::string message;
};

// The message, or the system's text for the code when there is none.
std::string format_io_error(const IoError& error);
int get_last_os_error();
// The system's text for the code and " (os error N)".
std::string format_os_error(int code);

// ---- Process -----------------------------------------------------------

// Recorded once by main() before anything else runs.
void set_command_line(int argc, char** argv);
// The process's arguments, program path first.
std::vector<std::string> get_command_line_args();
// The program file's path as it was at the first call (prepare_process makes
// it): a package upgrade that replaces the file later leaves this path naming
// the new file, while the kernel's link then reads "... (deleted)".
Result<std::string, IoError> get_current_exe_path();
std::uint32_t get_current_process_id();

// Starts a program directly (posix_spawn, no shell) with only descriptors 0-2
// inherited, no blocked signals and SIGPIPE at its default; returns its process
// id. A program name without a "/" is looked up on PATH.
Result<std::uint32_t, IoError> spawn_process(const std::string& program,
                                             const std::vector<std::string>& args);
// A process opened to wait for its end (a pidfd): while it is open, its id
// cannot pass to another process. Closed when the last copy goes.
class ProcessWatch {
public:
    struct Handle;
    std::shared_ptr<Handle> handle;
};
// Any process will do, not only a child; an error when it cannot be opened
// (gone, id 0, refused).
Result<ProcessWatch, IoError> open_process(std::uint32_t pid);
// Waits until the process ends or the time-out passes: Ok(true) when it
// ended, Ok(false) on time-out. A child that ended is not reaped.
Result<bool, IoError> wait_for_process_exit(const ProcessWatch& process,
                                            std::chrono::milliseconds timeout);
// open_process and the wait in one, the time-out counted from the call.
Result<bool, IoError> wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds timeout);
// Ends the process at once with the code: no exit handler or static
// destructor runs. Safe in a signal handler.
[[noreturn]] void exit_process(int code);
void write_to_stderr(std::string_view text);
// As write_to_stderr, but gives up on what is left once the limit (real time)
// has passed: a stalled reader of standard error cannot hold the caller.
// milliseconds::max() waits as long as it takes.
void write_to_stderr_within(std::string_view text, std::chrono::milliseconds limit);

// Process set-up that must come before any thread starts: SIGPIPE ignored,
// descriptors 0-2 open, the program's path recorded.
void prepare_process();

// ---- Signals: a requested end, a stop ------------------------------------

// Catches SIGTERM, SIGINT and SIGHUP (an end that the session, kill or Ctrl+C
// asks for) and SIGCONT (the end of a stop). The first instruction of main,
// and again wherever something set them back (the web engine does). Until
// watch_end_requests, an end signal ends the process at once with 128 plus
// its number: nothing exists yet that the end could lose.
void catch_process_signals();
// From now on the first end signal is recorded (get_end_request) and its
// number written as one byte to the descriptor returned (non-blocking,
// close-on-exec), which the event loop reads; every later one ends the
// process at once with 128 plus its number. -1 when no pipe can be made: the
// signals then go on ending the process at once.
int watch_end_requests();

struct EndRequest {
    int signal = 0;
    std::string_view name;  // "SIGTERM", "SIGINT", "SIGHUP"
    int exit_code() const { return 128 + signal; }
};
// The end that a signal asked for, once watch_end_requests records it.
std::optional<EndRequest> get_end_request();
// The program has begun to end: its event loop closes and the process ends
// within its teardown's limit. Set once, never cleared.
void note_end_begun();
bool has_end_begun();

// ---- Threads -------------------------------------------------------------

struct ThreadError {
    int code = 0;
    std::string message;
};

// The text of a failure that ended a thread body (an exception's what(), or a
// fixed text for any other payload).
struct ThreadPanic {
    std::string message;
};

// Starts a detached thread with the default stack and a name that says its
// job (at most 15 bytes are kept; debuggers, dumps and top show it). The body
// must not throw: an exception leaving it ends the process, as an escaped
// failure would.
Result<void, ThreadError> spawn_thread(std::string_view name, std::function<void()> body);

// Sees every thread that the system library starts, and every wait of a
// thread for another (a Guarded lock that another holds, a condition), as a
// time source sees every pause: tests install one (process-wide, before the
// threads it is to see start) to know when the jobs they started have ended
// or wait for something that only another thread can give. observe runs on
// the starting thread and gives the body that the new thread runs instead;
// that body is dropped unrun when the start is refused.
class ThreadObserver {
public:
    virtual ~ThreadObserver() = default;
    virtual std::function<void()> observe(std::function<void()> body) = 0;
    // The calling thread is about to wait on `what` (the Guarded or the
    // condition variable) until another thread lets it go, and is back from
    // that wait. came_free, given for a lock, takes it if it is free by now:
    // true from waiting means it did, and no wait follows.
    virtual bool waiting(const void* /*what*/, const std::function<bool()>& /*came_free*/) {
        return false;
    }
    virtual void done_waiting() {}
    // A thread that waits on `what` may go on: the lock was let go, the
    // condition notified.
    virtual void released(const void* /*what*/) {}
};
void set_thread_observer(ThreadObserver* observer);  // nullptr: none

namespace detail {
struct NativeThread;
Result<std::shared_ptr<NativeThread>, ThreadError> spawn_joinable(std::size_t stack_size,
                                                                  const std::string& name,
                                                                  std::function<void()> body);
void join_native(const std::shared_ptr<NativeThread>& thread);
// Locks within the limit (real time); false when the time ran out.
bool lock_within(std::mutex& mutex, std::chrono::milliseconds limit);
// Tell the thread observer, if there is one (see ThreadObserver).
bool note_waiting(const void* what, const std::function<bool()>& came_free);
void note_done_waiting();
void note_released(const void* what);
}  // namespace detail

template <class T>
class JoinHandle {
public:
    struct Shared {
        std::optional<T> value;
        std::optional<ThreadPanic> panic;
    };
    std::shared_ptr<detail::NativeThread> thread;
    std::shared_ptr<Shared> shared;
};

// Starts a joinable thread with exactly the given stack size and a name.
template <class T>
Result<JoinHandle<T>, ThreadError> spawn_thread_with_stack(std::size_t stack_size,
                                                           const std::string& name,
                                                           std::function<T()> body) {
    auto shared = std::make_shared<typename JoinHandle<T>::Shared>();
    auto started = detail::spawn_joinable(stack_size, name, [shared, body = std::move(body)] {
        try {
            shared->value.emplace(body());
        } catch (const std::exception& e) {
            shared->panic = ThreadPanic{e.what()};
        } catch (...) {
            shared->panic = ThreadPanic{"a panic with no text"};
        }
    });
    if (!started) return fail(started.error());
    return JoinHandle<T>{std::move(*started), std::move(shared)};
}

// Waits for the thread; its value, or the failure that ended it.
template <class T>
Result<T, ThreadPanic> join_thread(JoinHandle<T> handle) {
    detail::join_native(handle.thread);
    if (handle.shared->panic) return fail(*handle.shared->panic);
    return std::move(*handle.shared->value);
}

// ---- Time ----------------------------------------------------------------

// A monotonic instant, counted in nanoseconds from an unspecified origin.
struct MonotonicInstant {
    std::chrono::nanoseconds since_origin{0};
};

// Wall-clock time: nanoseconds since 1970-01-01T00:00:00Z (negative before).
struct SystemTime {
    std::chrono::nanoseconds since_epoch{0};
};

MonotonicInstant get_monotonic_now();
std::chrono::nanoseconds get_elapsed_since(MonotonicInstant earlier);
SystemTime get_system_time();
// The boot-time clock: the monotonic one plus the time the machine was
// suspended, which the monotonic clock does not count. Both start alike, so
// the difference between the two is the time spent suspended.
MonotonicInstant get_boot_time_now();

// The continues of the process after a stop (SIGSTOP, a debugger, Ctrl+Z):
// how many SIGCONTs came since catch_process_signals, and the monotonic
// instant of the last.
struct ProcessContinues {
    std::uint64_t count = 0;
    MonotonicInstant last;
};
ProcessContinues get_process_continues();
// The continues as soon as one after the count `seen` is on record, or once
// the limit (real time) has passed. The SIGCONT handler runs on a thread that
// the system picks, a moment after every thread of the process went on: a
// thread that finds its sleep overran may look before the record is there.
ProcessContinues wait_for_process_continue(std::uint64_t seen, std::chrono::milliseconds limit);
// False when the time source ends the pauses of the loops for good: the loop
// that paused is to return. The real clocks never do.
[[nodiscard]] bool sleep_for(std::uint64_t seconds, std::uint32_t nanoseconds);

// Where time comes from. The default reads the real clocks; tests install
// their own (process-wide, before the threads that read it start), which may
// also stop the loops that pause on it.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual MonotonicInstant monotonic_now() = 0;
    virtual SystemTime system_now() = 0;
    // False: the caller's loop is to stop (see sleep_for).
    virtual bool sleep(std::chrono::nanoseconds duration) = 0;
    // A source that says nothing of them: never suspended, never stopped.
    virtual MonotonicInstant boot_time_now() { return monotonic_now(); }
    virtual ProcessContinues continues() { return {}; }
    // A source whose continues are on record at once needs no wait.
    virtual ProcessContinues continue_after(std::uint64_t /*seen*/,
                                            std::chrono::milliseconds /*limit*/) {
        return continues();
    }
};
void set_time_source(TimeSource* source);  // nullptr restores the real clocks
TimeSource& real_time_source();

// ---- Files and folders --------------------------------------------------

struct FileMetadata {
    std::uint64_t length = 0;
    bool is_directory = false;
    bool is_regular_file = false;
};

enum class OpenMode {
    read,
    append_create,    // append, create when missing
    truncate_create,  // write from the start, create when missing
    create_new,       // a new file; an error (EEXIST) when anything stands at the name
};

// An open file; closed when the last copy goes.
class File {
public:
    struct Handle;
    std::shared_ptr<Handle> handle;
};

// Files are created with mode 0600 and close-on-exec; a symbolic link at the
// path is never followed (ELOOP), so a file is only ever the one named.
Result<File, IoError> open_file(const std::string& path, OpenMode mode);
Result<void, IoError> write_to_file(File& file, std::string_view data);
// The open file's descriptor, for platform calls that write into it (the
// minidump writer); the file keeps owning it. -1 for a file that is not open.
int get_file_descriptor(const File& file);
// An error when the file holds more than limit bytes.
Result<std::string, IoError> read_file_to_string(const std::string& path, std::size_t limit);
// Creates or truncates the file and writes all of the data; a symbolic link
// at the path is not followed.
Result<void, IoError> write_file(const std::string& path, std::string_view data);
// Creates the folder and missing parents, new folders with mode 0700.
Result<void, IoError> create_dir_all(const std::string& path);
// The folder is to hold files of the user's own: one that the user owns but
// others may write to is closed to mode 0700; one of another user, or no
// folder, is an error (EPERM) whose message says so.
Result<void, IoError> make_folder_private(const std::string& path);
Result<void, IoError> remove_file(const std::string& path);
// Replaces an existing target.
Result<void, IoError> rename_file(const std::string& from, const std::string& to);
Result<FileMetadata, IoError> get_file_metadata(const std::string& path);
// The names of the entries, without "." and "..", in no set order.
Result<std::vector<std::string>, IoError> list_directory(const std::string& path);

// "a" and "b" give "a/b"; a base ending in "/" gets no second one; an empty
// base gives the name, and so does an absolute name.
std::string join_path(std::string_view base, std::string_view name);
// "/a/b" gives "/a", "/a" gives "/". Nothing for "/", for an empty path and
// for a bare name ("a"): it names no folder.
std::optional<std::string> get_parent_path(std::string_view path);
// "a/wrapper.log" with "1.log" gives "a/wrapper.1.log": the text after the
// last "." of the final name is replaced, or "." and the extension appended
// when there is none. A leading "." (".profile") starts no extension; an empty
// extension removes the old one with its dot.
std::string replace_extension(std::string_view path, std::string_view extension);
void sort_strings(std::vector<std::string>& texts);  // byte order

// ---- Network -------------------------------------------------------------

struct SocketAddress {
    int family = 0;  // AF_INET or AF_INET6
    std::string ip;  // numeric text
    std::uint16_t port = 0;
    std::string raw;  // the sockaddr bytes
};

// In the resolver's order. An IPv6 literal may come in brackets, as a URL writes it.
Result<std::vector<SocketAddress>, IoError> resolve_socket_addresses(const std::string& host,
                                                                     std::uint16_t port);
// Opens a TCP connection within the time limit and closes it at once.
Result<void, IoError> connect_tcp_with_timeout(const SocketAddress& address,
                                               std::chrono::milliseconds timeout);

// ---- Locks ---------------------------------------------------------------

// A mutex that clang's thread-safety analysis knows as a lock, so that what
// it guards can say so (TOLVEK_GUARDED_BY). Taken through MutexLock.
class TOLVEK_CAPABILITY("mutex") Mutex {
public:
    void lock() TOLVEK_ACQUIRE() { mutex_.lock(); }
    void unlock() TOLVEK_RELEASE() { mutex_.unlock(); }
    // For condition variables and the timed lock.
    std::mutex& native() { return mutex_; }

private:
    std::mutex mutex_;
};

// Holds the mutex for its scope.
class TOLVEK_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) TOLVEK_ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~MutexLock() TOLVEK_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
    // For waiting on a condition variable, which gives the mutex up while it
    // waits and holds it again when it returns.
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

// A mutex over a value that carries a broken mark once a holder has left its
// locked section by an exception. The mark is never cleared; each user says
// what a broken lock means to it. The value is reached only through a Lock.
template <class T>
class TOLVEK_CAPABILITY("mutex") Guarded {
public:
    class TOLVEK_SCOPED_CAPABILITY Lock {
    public:
        Lock(Guarded& owner) TOLVEK_ACQUIRE(owner)
            : owner_(owner),
              lock_(owner.mutex_.native(), std::defer_lock),
              exceptions_(std::uncaught_exceptions()) {
            lock_until_held();
        }
        // Held only when the lock came within the limit; milliseconds::max()
        // waits as long as it takes. The analysis cannot tell: the caller
        // asks held() before anything else.
        Lock(Guarded& owner, std::chrono::milliseconds limit) TOLVEK_ACQUIRE(owner)
            : owner_(owner),
              lock_(owner.mutex_.native(), std::defer_lock),
              exceptions_(std::uncaught_exceptions()) {
            if (limit == std::chrono::milliseconds::max()) {
                lock_until_held();
            } else if (detail::lock_within(owner.mutex_.native(), limit)) {
                lock_ = std::unique_lock<std::mutex>(owner.mutex_.native(), std::adopt_lock);
            }
        }
        ~Lock() TOLVEK_RELEASE() {
            if (!lock_.owns_lock()) return;
            if (std::uncaught_exceptions() > exceptions_) owner_.broken_.store(true);
            lock_.unlock();
            detail::note_released(&owner_);
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        bool held() const { return lock_.owns_lock(); }
        bool broken() const { return owner_.broken_.load(); }
        // A Lock exists only while it holds the mutex (a timed one: once
        // held() said so), which the analysis cannot see through the owner.
        T& operator*() TOLVEK_NO_THREAD_SAFETY_ANALYSIS { return owner_.value_; }
        T* operator->() TOLVEK_NO_THREAD_SAFETY_ANALYSIS { return &owner_.value_; }
        std::unique_lock<std::mutex>& native() { return lock_; }

        // Lets the lock go until the condition is notified (or wakes
        // spuriously), then takes it again.
        void wait(std::condition_variable& condvar) {
            detail::note_released(&owner_);
            (void)detail::note_waiting(&condvar, nullptr);
            condvar.wait(lock_);
            detail::note_done_waiting();
        }

    private:
        // A wait for another holder is told to the thread observer.
        void lock_until_held() {
            if (lock_.try_lock()) return;
            if (detail::note_waiting(&owner_, [this] { return lock_.try_lock(); })) return;
            lock_.lock();
            detail::note_done_waiting();
        }

        Guarded& owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

private:
    Mutex mutex_;
    T value_ TOLVEK_GUARDED_BY(mutex_){};
    std::atomic<bool> broken_{false};
};

template <class T>
typename Guarded<T>::Lock lock_mutex(Guarded<T>& guarded) TOLVEK_ACQUIRE(guarded) {
    return typename Guarded<T>::Lock(guarded);
}

// The lock unless it takes longer than the limit; see Lock::held().
template <class T>
typename Guarded<T>::Lock try_lock_mutex_for(Guarded<T>& guarded, std::chrono::milliseconds limit)
    TOLVEK_ACQUIRE(guarded) {
    return typename Guarded<T>::Lock(guarded, limit);
}

// Waits on the condition variable with the lock held; wake-ups may be spurious.
template <class T>
void wait_condvar(std::condition_variable& condvar, typename Guarded<T>::Lock& lock) {
    lock.wait(condvar);
}

inline void notify_condvar_one(std::condition_variable& condvar) {
    condvar.notify_one();
    detail::note_released(&condvar);
}

// A value built at most once, on first use; never destroyed.
template <class T>
class OnceValue {
public:
    template <class F>
    T& init_once(F&& make) {
        std::call_once(flag_, [&] { value_.store(new T(make())); });
        return *value_.load();
    }
    // Sets the value unless one is there; false when it was already set.
    bool set(T value) {
        bool stored = false;
        std::call_once(flag_, [&] {
            value_.store(new T(std::move(value)));
            stored = true;
        });
        return stored;
    }
    const T* get() const { return value_.load(); }

private:
    std::once_flag flag_;
    std::atomic<T*> value_{nullptr};
};

}  // namespace tolvek
