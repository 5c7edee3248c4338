// Threads (detached and joinable, named, observed by tests) and the timed lock.

#include "platform/system.h"

#include <cxxabi.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>

#include "platform/portable/system_internal.h"

namespace tolvek {

namespace {

// What an escaped failure in a thread body does: it must not unwind past our
// frame, so it ends the process like any other fatal stop.
[[noreturn]] void thread_body_failed(const char* text) {
    std::string line = "a thread body failed: ";
    line += text;
    line += "\n";
    write_to_stderr(line);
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
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    if (!start->name.empty()) ::pthread_setname_np(::pthread_self(), start->name.c_str());
    run_thread_body(start->body);
    return nullptr;
}

// Thread names hold at most 15 bytes; cut at a character boundary.
std::string thread_name(const std::string& name) {
    std::string cut = name.substr(0, std::min(name.find('\0'), std::size_t{15}));
    if (cut.size() < name.size()) {
        std::size_t end = cut.size();
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
        cut.resize(end);
    }
    return cut;
}

ThreadError thread_error(int code) { return ThreadError{code, format_os_error(code)}; }

// Installed only by tests, before the threads it is to see start.
std::atomic<ThreadObserver*> THREAD_OBSERVER{nullptr};

// pthread_create itself, so that a refused start comes back as an error
// rather than as an exception.
Result<pthread_t, ThreadError> start_thread(bool detached, std::optional<std::size_t> stack_size,
                                            std::unique_ptr<ThreadStart> start) {
    if (ThreadObserver* observer = THREAD_OBSERVER.load()) {
        start->body = observer->observe(std::move(start->body));
    }
    pthread_attr_t attributes;
    int result = ::pthread_attr_init(&attributes);
    if (result != 0) return fail(thread_error(result));
    if (detached) result = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (result == 0 && stack_size) result = ::pthread_attr_setstacksize(&attributes, *stack_size);
    pthread_t id{};
    if (result == 0) result = ::pthread_create(&id, &attributes, thread_entry, start.get());
    ::pthread_attr_destroy(&attributes);
    if (result != 0) return fail(thread_error(result));
    start.release();  // the thread owns it now
    return id;
}

}  // namespace

Result<void, ThreadError> spawn_thread(std::string_view name, std::function<void()> body) {
    auto started = start_thread(true, std::nullopt,
                                std::make_unique<ThreadStart>(
                                    ThreadStart{std::move(body), thread_name(std::string(name))}));
    if (!started) return fail(started.error());
    return {};
}

void set_thread_observer(ThreadObserver* observer) { THREAD_OBSERVER.store(observer); }

namespace detail {

struct NativeThread {
    explicit NativeThread(pthread_t thread_id) : id(thread_id) {}
    // A thread that nobody joined is let go, so its resources are freed when it ends.
    ~NativeThread() {
        if (!joined) ::pthread_detach(id);
    }
    const pthread_t id;
    Mutex join_lock;
    bool joined TOLVEK_GUARDED_BY(join_lock) = false;
};

Result<std::shared_ptr<NativeThread>, ThreadError> spawn_joinable(std::size_t stack_size,
                                                                  const std::string& name,
                                                                  std::function<void()> body) {
    auto started = start_thread(
        false, stack_size,
        std::make_unique<ThreadStart>(ThreadStart{std::move(body), thread_name(name)}));
    if (!started) return fail(started.error());
    return std::make_shared<NativeThread>(*started);
}

void join_native(const std::shared_ptr<NativeThread>& thread) {
    if (!thread) return;
    MutexLock lock(thread->join_lock);
    if (thread->joined) return;  // copies of one handle join once
    ::pthread_join(thread->id, nullptr);
    thread->joined = true;
}

bool lock_within(std::mutex& mutex, std::chrono::milliseconds limit) {
    // steady_clock counts on CLOCK_MONOTONIC, as the timed lock of the
    // standard library does.
    const auto deadline = posix::deadline_after(limit).time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline);
    const timespec until{static_cast<time_t>(seconds.count()),
                         static_cast<long>((deadline - seconds).count())};
    return ::pthread_mutex_clocklock(mutex.native_handle(), CLOCK_MONOTONIC, &until) == 0;
}

bool note_waiting(const void* what, const std::function<bool()>& came_free) {
    ThreadObserver* observer = THREAD_OBSERVER.load();
    return observer != nullptr && observer->waiting(what, came_free);
}

void note_done_waiting() {
    if (ThreadObserver* observer = THREAD_OBSERVER.load()) observer->done_waiting();
}

void note_released(const void* what) {
    if (ThreadObserver* observer = THREAD_OBSERVER.load()) observer->released(what);
}

}  // namespace detail

}  // namespace tolvek
