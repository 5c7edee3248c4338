// The minidump writer, read back with a small reader of the format: the
// header and stream directory, the threads with their contexts and stacks,
// the modules, the system information and the Linux streams.

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/portable/minidump_internal.h"
#include "platform/system.h"
#include "platform/winapi.h"

// The C library's record of the stack pointer at the program's entry.
extern "C" void* __libc_stack_end;

namespace tolvek {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;

// Stream type numbers as they appear in the first field of each 12-byte directory entry; the tests
// look streams up by these values.
constexpr std::uint32_t THREAD_LIST = 3;
constexpr std::uint32_t MODULE_LIST = 4;
constexpr std::uint32_t MEMORY_LIST = 5;
constexpr std::uint32_t SYSTEM_INFO = 7;
constexpr std::uint32_t UNLOADED_MODULE_LIST = 14;
constexpr std::uint32_t MISC_INFO = 15;
constexpr std::uint32_t THREAD_INFO_LIST = 17;
constexpr std::uint32_t THREAD_NAME_LIST = 24;
// Types from the separate Linux range; the tests compare their bytes with /proc/self/status,
// /proc/self/cmdline, the maps and cpuinfo text and the auxiliary vector.
constexpr std::uint32_t LINUX_CPU_INFO = 0x47670003;
constexpr std::uint32_t LINUX_PROC_STATUS = 0x47670004;
constexpr std::uint32_t LINUX_CMD_LINE = 0x47670006;
constexpr std::uint32_t LINUX_AUXV = 0x47670008;
constexpr std::uint32_t LINUX_MAPS = 0x47670009;

// Bits tested against the context's flags word at offset 48; the offsets below are byte positions
// in the 1232-byte AMD64 context where rsp, rip and the FXSAVE image are read.
constexpr std::uint32_t CONTEXT_AMD64_CONTROL = 0x00100001;
constexpr std::uint32_t CONTEXT_AMD64_INTEGER = 0x00100002;
constexpr std::uint32_t CONTEXT_AMD64_SEGMENTS = 0x00100004;
constexpr std::uint32_t CONTEXT_AMD64_FLOATING_POINT = 0x00100008;
constexpr std::size_t CONTEXT_AMD64_SIZE = 1232;
constexpr std::size_t RSP_OFFSET = 152;
constexpr std::size_t RIP_OFFSET = 248;
constexpr std::size_t FXSAVE_OFFSET = 256;

// The kernel's thread id; on the main thread it equals getpid(), which the main-thread test checks
// before it starts.
pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The kernel's short name for the thread; empty if the task's comm file cannot be opened.
std::string thread_comm(std::uint32_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// directory_iterator skips "." and "..", so every entry name is a numeric task id; the fixture
// takes this set just before and just after writing a dump.
std::set<std::uint32_t> task_ids() {
    std::set<std::uint32_t> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(static_cast<std::uint32_t>(std::stoul(entry.path().filename().string())));
    }
    return ids;
}

// Empty when the path is unknown, so comparisons against a module name then fail instead of
// crashing.
std::string exe_path() {
    auto path = get_current_exe_path();
    return path ? *path : std::string();
}

// ---- Reading the format ------------------------------------------------------------

struct Location {
    // Field order follows the directory entry, where the size sits at +4 and the rva at +8.
    std::uint32_t size = 0;
    std::uint32_t rva = 0;
};

// Filled from a 48-byte thread record: id at +0, stack start address at +24, stack bytes at +32
// and the context at +40.
struct Thread {
    std::uint32_t tid = 0;
    std::uint64_t stack_start = 0;
    Location stack;
    Location context;
};

// Filled from a 108-byte module record: base at +0, size at +8, the rva of its name string at +20
// and the CodeView record's location at +76.
struct Module {
    std::uint64_t base = 0;
    std::uint32_t size = 0;
    std::string name;
    Location cv_record;
};

// Every read is checked against the file's size; a read past it marks the
// dump as broken and gives zeros.
class Minidump {
public:
    // The header holds the stream count at 8 and the directory rva at 12, and each entry is 12
    // bytes, so with count 3 and directory 32 the entries are read at 32, 44 and 56. The 1000 cap
    // bounds the loop for a garbled count. An empty byte string reads count 0 and is marked
    // broken, which is what write_with returns when the file cannot be opened.
    explicit Minidump(std::string bytes) : bytes_(std::move(bytes)) {
        const std::uint32_t count = u32(8);
        const std::uint32_t directory = u32(12);
        for (std::uint32_t i = 0; i < count && i < 1000; ++i) {
            const std::uint32_t at = directory + i * 12;
            streams_.emplace(u32(at), Location{u32(at + 4), u32(at + 8)});
        }
    }

    bool broken() const { return broken_; }
    const std::string& bytes() const { return bytes_; }
    // All integers are little-endian and go through read(), so an out-of-range offset yields 0 and
    // sets broken_.
    std::uint16_t u16(std::uint64_t at) const { return static_cast<std::uint16_t>(read(at, 2)); }
    std::uint32_t u32(std::uint64_t at) const { return static_cast<std::uint32_t>(read(at, 4)); }
    std::uint64_t u64(std::uint64_t at) const { return read(at, 8); }
    // The sum is widened to 64 bits so a large rva plus size cannot wrap: in 32 bits, rva
    // 0xfffffff0 with size 0x20 would wrap to 0x10 and pass the check.
    std::string data(Location location) const {
        if (std::uint64_t{location.rva} + location.size > bytes_.size()) {
            broken_ = true;
            return {};
        }
        return bytes_.substr(location.rva, location.size);
    }

    // A multimap keeps repeated stream types, so the tests can count them and demand exactly one
    // of each.
    std::multimap<std::uint32_t, Location> streams() const { return streams_; }
    std::set<std::uint32_t> stream_types() const {
        std::set<std::uint32_t> types;
        for (const auto& [type, location] : streams_) types.insert(type);
        return types;
    }
    // For a repeated type, find returns one of the matching entries; the tests check separately
    // that there is only one.
    std::optional<Location> stream(std::uint32_t type) const {
        auto found = streams_.find(type);
        if (found == streams_.end()) return std::nullopt;
        return found->second;
    }

    // MINIDUMP_STRING; the paths and texts here are ASCII.
    std::string string_at(std::uint32_t rva) const {
        // The first u32 is the length in bytes of the UTF-16 text that follows at rva + 4. Only
        // the low byte of each unit is kept. For length 6, units are read at +4, +6 and +8, giving
        // three characters, and the terminating zero unit is expected at +10. An odd length drops
        // its last half unit.
        const std::uint32_t length = u32(rva);
        std::string text;
        for (std::uint32_t i = 0; i + 1 < length; i += 2) {
            text.push_back(static_cast<char>(u16(rva + 4 + i)));
        }
        if (u16(rva + 4 + length) != 0) broken_ = true;  // the terminating 0
        return text;
    }

    // An empty vector means there is no thread list stream.
    std::vector<Thread> threads() const {
        std::vector<Thread> threads;
        auto list = stream(THREAD_LIST);
        if (!list) return threads;
        const std::uint32_t count = u32(list->rva);
        // The stream size must equal a 4-byte count plus 48 bytes per record, for example 244
        // bytes for 5 threads. A mismatch only marks the dump broken; the records are still read,
        // and any read past the file gives zeros.
        if (list->size != 4 + count * 48) broken_ = true;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t at = list->rva + 4 + i * 48;
            threads.push_back(Thread{
                u32(at), u64(at + 24), {u32(at + 32), u32(at + 36)}, {u32(at + 40), u32(at + 44)}});
        }
        return threads;
    }

    // An empty vector means there is no module list stream.
    std::vector<Module> modules() const {
        std::vector<Module> modules;
        auto list = stream(MODULE_LIST);
        if (!list) return modules;
        const std::uint32_t count = u32(list->rva);
        // As for threads, but each module record is 108 bytes, so 3 modules make 328 bytes.
        if (list->size != 4 + count * 108) broken_ = true;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t at = list->rva + 4 + i * 108;
            modules.push_back(Module{
                u64(at), u32(at + 8), string_at(u32(at + 20)), {u32(at + 76), u32(at + 80)}});
        }
        return modules;
    }

private:
    // The value is built from the highest byte down, so bytes 01 02 03 04 at `at` give 0x04030201.
    // The bounds check is done in 64 bits, and a failed read gives 0.
    std::uint64_t read(std::uint64_t at, int size) const {
        if (at + static_cast<std::uint64_t>(size) > bytes_.size()) {
            broken_ = true;
            return 0;
        }
        std::uint64_t value = 0;
        for (int i = size - 1; i >= 0; --i) {
            value =
                (value << 8) | static_cast<unsigned char>(bytes_[at + static_cast<unsigned>(i)]);
        }
        return value;
    }

    std::string bytes_;
    std::multimap<std::uint32_t, Location> streams_;
    // Mutable so that the const readers can mark the dump broken.
    mutable bool broken_ = false;
};

// ---- Threads to be dumped ------------------------------------------------------------

// Threads that mark their stacks and then wait in the kernel until released,
// as a hung program's threads do.
class BlockedThreads {
public:
    // The id is the one each thread reports for itself from inside block(), paired with the mark
    // it wrote on its stack.
    struct Seen {
        pid_t tid = 0;
        std::string mark;
    };

    // A deep thread keeps a mebibyte of its stack in use below the mark.
    void start(int count, bool deep = false) {
        // Each mark is numbered from the counts of reported and started threads at the time it is
        // built.
        for (int i = 0; i < count; ++i) {
            std::string mark =
                "tolvek-stack-mark-" + std::to_string(seen_.size() + threads_.size());
            threads_.emplace_back([this, mark, deep] { body(mark, deep); });
        }
        // Waits up to ten seconds for every started thread to report. On a timeout the ASSERT
        // returns from start() early.
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return seen_.size() == threads_.size(); }));
        lock.unlock();
        // Then each thread is polled until it sits in a system call, so its registers and stack
        // stay still while the dump is written.
        for (const auto& seen : seen_) wait_until_blocked(seen.tid);
    }

    const std::vector<Seen>& seen() const { return seen_; }

    // Releases every waiting thread and joins them, so the object must live until after the dump
    // has been written.
    ~BlockedThreads() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

private:
    // Kept out of line so body()'s frame, which holds the mark, stays above this frame. The thread
    // registers itself under the lock and then sleeps on the condition variable until released_ is
    // set.
    [[gnu::noinline]] void block(const std::string& mark) {
        std::unique_lock lock(mutex_);
        seen_.push_back(Seen{current_tid(), mark});
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }

    // One mebibyte of stack is touched once every 4096 bytes so that it is really in use. The
    // write after the call keeps the array live across block().
    [[gnu::noinline]] void block_deep(const std::string& mark) {
        volatile char used[1 << 20];
        for (std::size_t i = 0; i < sizeof used; i += 4096) used[i] = 1;
        block(mark);
        used[0] = used[0] + 1;
    }

    // The 64-byte volatile array repeats the mark, and with marks shorter than 64 bytes the full
    // mark sits at its start. The final write keeps the array live while the thread waits.
    void body(std::string mark, bool deep) {
        volatile char marked[64];
        for (std::size_t i = 0; i < sizeof marked; ++i) marked[i] = mark[i % mark.size()];
        if (deep) {
            block_deep(mark);
        } else {
            block(mark);
        }
        marked[0] = marked[0] + 1;
    }

    // Until its syscall file shows it waiting in the kernel.
    static void wait_until_blocked(pid_t tid) {
        // The file begins with "running" while the thread runs in user space and shows the system
        // call otherwise. The loop gives up without failing after 1000 tries of 5 ms, about five
        // seconds.
        const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
        for (int i = 0; i < 1000; ++i) {
            if (!read_all(path).starts_with("running")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Guards released_ and seen_; changed_ wakes the starter when a thread reports and wakes the
    // threads when they are released.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::vector<Seen> seen_;
    std::vector<std::thread> threads_;
};

// ---- Fixture ------------------------------------------------------------------------

class MinidumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the Xs in place, so the buffer then names the created folder.
        char pattern[] = "/tmp/tolvek-minidump-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    // Removes the dump and any other files a test has placed in the folder.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // A dump of this process, as written, and the ids of the tasks at the time.
    Minidump write(std::uint32_t dump_type) {
        // Writes through the public entry point with the given dump type.
        return write_with([dump_type](int fd) { return winapi::MiniDumpWriteDump(fd, dump_type); });
    }

    // The same, written by the writer into the open file (dump_path()).
    Minidump write_with(const std::function<Result<void, winapi::DumpError>(int)>& writer) {
        // Each dump truncates the same file, so a test that writes twice reads back only the last
        // dump.
        auto file = open_file(dump_path(), OpenMode::truncate_create);
        EXPECT_TRUE(file.ok());
        if (!file) return Minidump("");
        // The task ids are taken right before and right after writing, so a test can tell whether
        // a thread started or ended during the dump.
        tasks_before_ = task_ids();
        auto written = writer(get_file_descriptor(*file));
        tasks_after_ = task_ids();
        // The writer's message is streamed only when it failed, since error() is read only then.
        EXPECT_TRUE(written.ok()) << (written ? "" : written.error().message);
        // Read back by path while the descriptor in `file` is still in scope.
        return Minidump(read_all(dump_path()));
    }

    std::string dump_path() const { return folder_ + "/test.dmp"; }

    std::string folder_;
    std::set<std::uint32_t> tasks_before_;
    std::set<std::uint32_t> tasks_after_;
};

// The optional streams that the case's dump type must produce, or must leave out.
struct DumpTypeCase {
    const char* name;
    std::uint32_t dump_type;
    bool thread_info;
    bool unloaded_modules;
};

class MinidumpStreamsTest : public MinidumpTest,
                            public ::testing::WithParamInterface<DumpTypeCase> {};

TEST_P(MinidumpStreamsTest, HeaderAndDirectoryFollowTheDumpType) {
    const DumpTypeCase& c = GetParam();
    // Header layout read here: "MDMP" at 0, a version whose low 16 bits are checked at 4, the
    // stream count at 8, a 32-bit time at 20 and the dump type echoed as 64 bits at 24.
    Minidump dump = write(c.dump_type);

    EXPECT_EQ(dump.bytes().substr(0, 4), "MDMP");
    EXPECT_EQ(dump.u32(4) & 0xffff, 0xa793u);
    EXPECT_EQ(dump.u64(24), c.dump_type);
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    EXPECT_LE(dump.u32(20), now);
    // The dump time must fall within the 60 seconds up to now.
    EXPECT_GE(dump.u32(20) + 60, now);

    // The multimap has one element per directory entry, so this also shows every entry was read.
    EXPECT_EQ(dump.streams().size(), dump.u32(8));
    for (const auto& [type, location] : dump.streams()) {
        EXPECT_LE(std::uint64_t{location.rva} + location.size, dump.bytes().size()) << type;
        EXPECT_EQ(dump.streams().count(type), 1u) << type;
    }
    EXPECT_THAT(
        dump.stream_types(),
        IsSupersetOf({THREAD_LIST, MODULE_LIST, MEMORY_LIST, SYSTEM_INFO, MISC_INFO, LINUX_CPU_INFO,
                      LINUX_PROC_STATUS, LINUX_CMD_LINE, LINUX_AUXV, LINUX_MAPS}));
    EXPECT_EQ(dump.stream_types().count(THREAD_INFO_LIST), c.thread_info ? 1u : 0u);
    EXPECT_EQ(dump.stream_types().count(UNLOADED_MODULE_LIST), c.unloaded_modules ? 1u : 0u);
    // An empty unloaded-module list is a 12-byte header holding its own size (12), an entry size
    // (24) and a zero count.
    if (c.unloaded_modules) {
        auto unloaded = *dump.stream(UNLOADED_MODULE_LIST);
        EXPECT_EQ(unloaded.size, 12u);
        EXPECT_EQ(dump.u32(unloaded.rva), 12u);
        EXPECT_EQ(dump.u32(unloaded.rva + 4), 24u);
        EXPECT_EQ(dump.u32(unloaded.rva + 8), 0u);
    }
    EXPECT_FALSE(dump.broken());
}

// The three dump types: 0x1020 brings both optional streams, 0x1000 brings only thread info, and 0
// brings neither.
INSTANTIATE_TEST_SUITE_P(DumpTypes, MinidumpStreamsTest,
                         ::testing::Values(DumpTypeCase{"thread_info_and_unloaded_modules", 0x1020,
                                                        true, true},
                                           DumpTypeCase{"thread_info_only", 0x1000, true, false},
                                           DumpTypeCase{"normal", 0, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Returns the first module whose range [base, base + size) holds the address. It subtracts rather
// than adds so base + size cannot overflow, and returns nullptr when no module holds the address.
const Module* module_holding(const std::vector<Module>& modules, std::uint64_t address) {
    for (const auto& module : modules) {
        if (address >= module.base && address - module.base < module.size) return &module;
    }
    return nullptr;
}

TEST_F(MinidumpTest, ThreadsAreTheTasksWithTheirRegistersAndStacks) {
    // Three extra threads wait in the kernel, each with its own stack mark.
    BlockedThreads blocked;
    blocked.start(3);
    // The calling thread's own frame, above the writer's, is in its stack copy.
    volatile char own_mark[32];
    const std::string own_text = "tolvek-calling-thread-mark-xyz";
    // The 30-character text fills a 32-byte volatile array in this frame.
    for (std::size_t i = 0; i < own_text.size(); ++i) own_mark[i] = own_text[i];

    Minidump dump = write(0x1020);
    // This read-back after the dump keeps the array and its bytes live until the writer has copied
    // the stack.
    own_mark[0] = own_mark[0] + 0;
    // If the set of tasks changed, the thread list could not be compared with either snapshot.
    ASSERT_EQ(tasks_before_, tasks_after_) << "a thread started or ended during the dump";

    const std::vector<Thread> threads = dump.threads();
    std::set<std::uint32_t> dumped_ids;
    for (const auto& thread : threads) dumped_ids.insert(thread.tid);
    EXPECT_EQ(dumped_ids, tasks_before_);
    // Together with the set comparison, this rules out duplicate thread records.
    EXPECT_EQ(threads.size(), tasks_before_.size());

    const std::vector<Module> modules = dump.modules();
    std::map<std::uint32_t, Thread> by_id;
    for (const auto& thread : threads) by_id[thread.tid] = thread;

    // For each thread: the context is 1232 bytes, its flags hold the required bits, rsp lies
    // inside the copied stack range, rip lies in some listed module, and the copied stack contains
    // the mark.
    auto check_stack = [&](const Thread& thread, const std::string& mark, std::uint32_t flags) {
        SCOPED_TRACE("thread " + std::to_string(thread.tid));
        ASSERT_EQ(thread.context.size, CONTEXT_AMD64_SIZE);
        EXPECT_EQ(dump.u32(thread.context.rva + 48) & flags, flags);
        const std::uint64_t rsp = dump.u64(thread.context.rva + RSP_OFFSET);
        const std::uint64_t rip = dump.u64(thread.context.rva + RIP_OFFSET);
        EXPECT_GE(rsp, thread.stack_start);
        EXPECT_LT(rsp, thread.stack_start + thread.stack.size);
        EXPECT_NE(module_holding(modules, rip), nullptr) << "rip " << rip;
        EXPECT_THAT(dump.data(thread.stack), HasSubstr(mark));
    };

    const auto self = static_cast<std::uint32_t>(current_tid());
    ASSERT_TRUE(by_id.count(self));
    // The calling thread must have integer registers as well as control registers; the blocked
    // threads need only control.
    check_stack(by_id[self], own_text, CONTEXT_AMD64_CONTROL | CONTEXT_AMD64_INTEGER);
    // The caller is inside this program's own code, the writer.
    const Module* caller_module =
        module_holding(modules, dump.u64(by_id[self].context.rva + RIP_OFFSET));
    ASSERT_NE(caller_module, nullptr);
    EXPECT_EQ(caller_module->name, exe_path());

    for (const auto& seen : blocked.seen()) {
        const auto tid = static_cast<std::uint32_t>(seen.tid);
        ASSERT_TRUE(by_id.count(tid)) << tid;
        check_stack(by_id[tid], seen.mark, CONTEXT_AMD64_CONTROL);
    }

    // The memory list names the same stack bytes.
    auto memory = dump.stream(MEMORY_LIST);
    ASSERT_TRUE(memory);
    std::set<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>> listed;
    // The memory list is a count followed by 16-byte descriptors: a 64-bit start address, a size
    // and an rva. Each non-empty stack must appear there with the same rva, so both streams point
    // at one copy of the bytes.
    const std::uint32_t ranges = dump.u32(memory->rva);
    EXPECT_EQ(memory->size, 4 + ranges * 16);
    for (std::uint32_t i = 0; i < ranges; ++i) {
        const std::uint64_t at = memory->rva + 4 + i * 16;
        listed.insert({dump.u64(at), dump.u32(at + 8), dump.u32(at + 12)});
    }
    for (const auto& thread : threads) {
        if (thread.stack.size > 0) {
            EXPECT_THAT(listed, Contains(std::make_tuple(thread.stack_start, thread.stack.size,
                                                         thread.stack.rva)));
        }
    }

    // Thread information: the same threads; the writer is marked.
    auto info = dump.stream(THREAD_INFO_LIST);
    ASSERT_TRUE(info);
    // The header holds its own size (12), the entry size (64) and a count equal to the number of
    // thread records. Entries are compared by index, so they must follow the thread list's order.
    EXPECT_EQ(dump.u32(info->rva), 12u);
    EXPECT_EQ(dump.u32(info->rva + 4), 64u);
    ASSERT_EQ(dump.u32(info->rva + 8), threads.size());
    for (std::uint32_t i = 0; i < threads.size(); ++i) {
        const std::uint64_t at = info->rva + 12 + i * 64;
        EXPECT_EQ(dump.u32(at), threads[i].tid);
        const std::uint32_t flags = dump.u32(at + 4);
        // Bit 0x2 must be set on the calling thread's entry and on no other.
        EXPECT_EQ((flags & 0x2) != 0, threads[i].tid == self) << threads[i].tid;
        if (threads[i].tid == self) {
            EXPECT_EQ(flags & 0x10, 0u);  // its context is valid
        }
        // The 64-bit affinity field at +56 must not be zero for any thread.
        EXPECT_NE(dump.u64(at + 56), 0u) << "affinity";
    }
    EXPECT_FALSE(dump.broken());
}

TEST_F(MinidumpTest, StackCopiesStopAt256KiB) {
    BlockedThreads blocked;
    // The deep thread keeps more than a mebibyte of stack in use, so its copy must hit the cap.
    blocked.start(1, /*deep=*/true);
    Minidump dump = write(0x1020);
    const auto tid = static_cast<std::uint32_t>(blocked.seen().front().tid);
    for (const auto& thread : dump.threads()) {
        if (thread.tid != tid) continue;
        // 256 KiB is exactly 262144 bytes.
        EXPECT_EQ(thread.stack.size, 256u * 1024);
        const std::uint64_t rsp = dump.u64(thread.context.rva + RSP_OFFSET);
        EXPECT_LE(thread.stack_start, rsp);
        // The copy starts at or below rsp, and no more than 4096 + 128 bytes below it.
        EXPECT_LT(rsp - thread.stack_start, 4096u + 128u);
        return;
    }
    // Reached only if the deep thread's id is missing from the thread list.
    FAIL() << "the deep thread is not in the dump";
}

// ---- The main thread, dumped by another thread ---------------------------------------

// Where the main thread waits while another thread writes the dump, and the
// return address into the function that holds it, as its stack must show it.
enum class MainWait { blocked_in_the_kernel, busy, blocked_in_the_kernel_without_signals };

// Set by the writer thread once its dump is done; the main thread loops until it sees this.
std::atomic<bool> DUMP_DONE{false};
// Stored by the main thread when it enters the wait. Being nonzero tells the writer thread to
// begin, and the value is the address searched for in the main thread's stack copy.
std::atomic<std::uintptr_t> RETURN_INTO_HOLD{0};
// The writer thread writes one byte to end the main thread's blocking read.
int DUMP_DONE_PIPE[2] = {-1, -1};  // the writer's byte ends a wait in the kernel

// Kept out of line so it has a real frame, and __builtin_return_address(0) is the address in
// hold_main_thread_for_the_dump just after the call. The busy case spins; the other cases block in
// read() and loop again, because read can return before DUMP_DONE is set.
[[gnu::noinline]] void wait_for_the_dump(MainWait wait) {
    RETURN_INTO_HOLD.store(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
    while (!DUMP_DONE.load()) {
        if (wait != MainWait::busy) {
            char byte = 0;
            (void)::read(DUMP_DONE_PIPE[0], &byte, 1);  // a capture signal may end it early
        }
    }
}

// True once the thread sleeps in a system call, as /proc shows it.
bool sleeps_in_the_kernel(pid_t tid) {
    // The stat line reads "pid (comm) state ...". Since comm may itself contain ')' or spaces, the
    // last ')' is searched for, and the state letter sits two characters after it. For "12 (a) b)
    // S 1" the last ')' is the one before " S".
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end_of_name = line.rfind(')');
    return end_of_name != std::string::npos && line.size() > end_of_name + 2 &&
           line[end_of_name + 2] == 'S';
}

// Kept out of line so its frame, with the return address into it, exists on the main thread's
// stack during the dump.
[[gnu::noinline]] void hold_main_thread_for_the_dump(MainWait wait) {
    wait_for_the_dump(wait);
    // Because the asm statement comes after the call, the call is not the function's last action,
    // so it stays a real call and its return address stays on the stack.
    asm volatile("" ::: "memory");  // keeps the call from becoming a jump
}

struct MainThreadCase {
    const char* name;
    MainWait wait;
    bool full_context;  // taken on the thread itself
};

class MainThreadDumpTest : public MinidumpTest,
                           public ::testing::WithParamInterface<MainThreadCase> {};

TEST_P(MainThreadDumpTest, MainThreadShowsWhereItHoldsAndStopsShortOfItsArguments) {
    const MainThreadCase& c = GetParam();
    // The case needs the main thread, whose stack ends at __libc_stack_end with the argument and
    // environment block beyond it.
    ASSERT_EQ(current_tid(), ::getpid()) << "the test must run on the main thread";
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    // Every signal is blocked on this thread only in the third case; the old mask is restored
    // after the join.
    if (c.wait == MainWait::blocked_in_the_kernel_without_signals) {
        ::pthread_sigmask(SIG_BLOCK, &all, &before);
    }
    // The cases run in one process, so the shared globals are reset for each one.
    DUMP_DONE.store(false);
    RETURN_INTO_HOLD.store(0);
    std::optional<Minidump> dump;
    // A fresh pipe per case; both ends are closed after the writer thread is joined.
    ASSERT_EQ(::pipe2(DUMP_DONE_PIPE, O_CLOEXEC), 0);
    const pid_t main_tid = current_tid();
    // The writer thread starts only once the main thread has stored its return address. Except in
    // the busy case, it also waits until /proc shows the main thread asleep. It then writes the
    // dump from this thread, sets DUMP_DONE and wakes the main thread's read with one byte.
    std::thread writer([&] {
        while (RETURN_INTO_HOLD.load() == 0) std::this_thread::yield();
        if (c.wait != MainWait::busy) {
            while (!sleeps_in_the_kernel(main_tid)) std::this_thread::yield();
        }
        dump.emplace(write(0x1020));
        DUMP_DONE.store(true);
        (void)!::write(DUMP_DONE_PIPE[1], "x", 1);
    });
    // The main thread stays here until the writer thread sets DUMP_DONE.
    hold_main_thread_for_the_dump(c.wait);
    writer.join();
    ::close(DUMP_DONE_PIPE[0]);
    ::close(DUMP_DONE_PIPE[1]);
    if (c.wait == MainWait::blocked_in_the_kernel_without_signals) {
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    // The dump is empty only if the writer thread never reached write().
    ASSERT_TRUE(dump);

    const Thread* main = nullptr;
    const std::vector<Thread> threads = dump->threads();
    ASSERT_FALSE(threads.empty());
    // The main thread's record must come first in the thread list, not merely appear in it.
    EXPECT_EQ(threads.front().tid, static_cast<std::uint32_t>(::getpid()))
        << "a debugger starts with the first thread";
    for (const auto& thread : threads) {
        if (thread.tid == static_cast<std::uint32_t>(::getpid())) main = &thread;
    }
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(main->context.size, CONTEXT_AMD64_SIZE);
    const std::uint32_t flags = dump->u32(main->context.rva + 48);
    const std::uint64_t rsp = dump->u64(main->context.rva + RSP_OFFSET);
    const std::uint64_t rip = dump->u64(main->context.rva + RIP_OFFSET);
    const std::string stack = dump->data(main->stack);
    ASSERT_FALSE(stack.empty());
    EXPECT_GE(rsp, main->stack_start);
    EXPECT_LT(rsp, main->stack_start + main->stack.size);
    EXPECT_NE(module_holding(dump->modules(), rip), nullptr) << "rip " << rip;

    // When the context is taken on the thread itself, all four register groups must be present;
    // otherwise only the control registers are required.
    if (c.full_context) {
        const std::uint32_t full = CONTEXT_AMD64_CONTROL | CONTEXT_AMD64_INTEGER |
                                   CONTEXT_AMD64_SEGMENTS | CONTEXT_AMD64_FLOATING_POINT;
        EXPECT_EQ(flags & full, full);
        // The FXSAVE image's control word: the x87 default (0x037f) as set.
        EXPECT_EQ(dump->u16(main->context.rva + FXSAVE_OFFSET), 0x037fu);
    } else {
        EXPECT_EQ(flags & CONTEXT_AMD64_CONTROL, CONTEXT_AMD64_CONTROL);
    }
    // A reader can walk up into the function that holds the main thread.
    const std::uintptr_t return_address = RETURN_INTO_HOLD.load();
    // The return address as 8 little-endian bytes. Since the copy begins at stack_start, the
    // offset where it is first found maps to the address stack_start + found, which must be at or
    // above rsp.
    std::string needle(8, '\0');
    std::memcpy(needle.data(), &return_address, 8);
    const std::size_t found = stack.find(needle);
    ASSERT_NE(found, std::string::npos);
    EXPECT_GE(main->stack_start + found, rsp);

    // Nothing from the start of the stack on: the argument and environment
    // block lies there.
    EXPECT_LE(main->stack_start + main->stack.size,
              reinterpret_cast<std::uintptr_t>(__libc_stack_end));
    for (const char* const* variable = environ; *variable; ++variable) {
        if (std::strlen(*variable) >= 12) {
            EXPECT_THAT(stack, Not(HasSubstr(*variable)));
        }
    }
    EXPECT_FALSE(dump->broken());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MainThreadDumpTest,
    ::testing::Values(
        MainThreadCase{"blocked_in_the_kernel", MainWait::blocked_in_the_kernel, true},
        MainThreadCase{"busy", MainWait::busy, true},
        // The capture cannot run: the stack and instruction
        // pointers the kernel shows, and the same stack.
        MainThreadCase{"signals_blocked", MainWait::blocked_in_the_kernel_without_signals, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MinidumpTest, ThreadNamesListEveryThreadWithItsJobName) {
    std::promise<void> named;
    std::promise<void> release;
    auto released = release.get_future().share();
    // The spawned thread signals once it runs and then waits on the shared future, so it is still
    // alive while the dump is written; it is released right after.
    ASSERT_TRUE(spawn_thread("reminder_poll", [&named, released] {
                    named.set_value();
                    released.wait();
                }).ok());
    named.get_future().wait();
    Minidump dump = write(0x1020);
    release.set_value();

    auto list = dump.stream(THREAD_NAME_LIST);
    ASSERT_TRUE(list);
    // The name list is a count followed by 12-byte entries: a 32-bit thread id and a 64-bit rva of
    // the name string, read here as its low 32 bits.
    const std::uint32_t count = dump.u32(list->rva);
    EXPECT_EQ(list->size, 4 + count * 12);
    std::map<std::uint32_t, std::string> names;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = list->rva + 4 + i * 12;
        names[dump.u32(at)] = dump.string_at(static_cast<std::uint32_t>(dump.u64(at + 4)));
    }
    std::set<std::uint32_t> listed;
    for (const auto& [tid, name] : names) listed.insert(tid);
    std::set<std::uint32_t> dumped;
    for (const auto& thread : dump.threads()) dumped.insert(thread.tid);
    // Every dumped thread must have a name entry, and no entry may name a thread outside the
    // thread list.
    EXPECT_EQ(listed, dumped);
    for (const auto& [tid, name] : names) {
        if (tid != static_cast<std::uint32_t>(current_tid())) continue;
        // Only the calling thread's name is compared with its comm file.
        EXPECT_EQ(name, thread_comm(tid));
    }
    std::vector<std::string> all;
    for (const auto& [tid, name] : names) all.push_back(name);
    // The spawned thread's name must appear among the names.
    EXPECT_THAT(all, Contains("reminder_poll"));
    EXPECT_FALSE(dump.broken());
}

// The program's own build id, from its notes in memory.
std::string own_build_id() {
    std::string id;
    // The callback returns 1 on every path, so iteration stops after the first loaded object,
    // which is the program itself. Each note segment is found at dlpi_addr + p_vaddr in memory.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) -> int {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_NOTE) continue;
                const char* notes =
                    reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
                std::size_t at = 0;
                // Each note is an Nhdr followed by its name and its descriptor, both padded to a
                // multiple of 4 bytes. For a 4-byte name "GNU\0", the descriptor starts 12 + 4
                // bytes after the note's start, and a 20-byte descriptor puts the next note 20
                // bytes further on.
                while (at + sizeof(ElfW(Nhdr)) <= segment.p_memsz) {
                    ElfW(Nhdr) note;
                    std::memcpy(&note, notes + at, sizeof note);
                    const std::size_t name = at + sizeof note;
                    const std::size_t desc = name + ((note.n_namesz + 3) & ~3u);
                    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                        std::memcmp(notes + name, "GNU", 4) == 0) {
                        // Copies the raw id bytes; the id stays empty if no GNU build-id note is
                        // found.
                        static_cast<std::string*>(out)->assign(notes + desc, note.n_descsz);
                        return 1;
                    }
                    at = desc + ((note.n_descsz + 3) & ~3u);
                }
            }
            return 1;  // the first entry is the program itself
        },
        &id);
    return id;
}

TEST_F(MinidumpTest, ModuleListHoldsTheProgramAndItsLibraries) {
    // A mapped data file is no module.
    const std::string data_path = folder_ + "/mapped.data";
    // Creates an 8192-byte plain file that will be mapped into memory.
    ASSERT_TRUE(write_file(data_path, std::string(8192, 'd')).ok());
    int data_fd = ::open(data_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(data_fd, 0);
    // A private read-only mapping. The descriptor is closed right after, and the mapping stays
    // until the munmap after the dump.
    void* data = ::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, data_fd, 0);
    ::close(data_fd);
    ASSERT_NE(data, MAP_FAILED);

    Minidump dump = write(0x1020);
    ::munmap(data, 8192);
    const std::vector<Module> modules = dump.modules();
    EXPECT_EQ(module_holding(modules, reinterpret_cast<std::uintptr_t>(data)), nullptr);

    // The program's module is found through the address of the writer's own function.
    const Module* program =
        module_holding(modules, reinterpret_cast<std::uintptr_t>(&winapi::MiniDumpWriteDump));
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->name, exe_path());
    const std::string build_id = own_build_id();
    ASSERT_FALSE(build_id.empty()) << "the test program carries no build id";
    const std::string cv = dump.data(program->cv_record);
    ASSERT_GE(cv.size(), 4u);
    EXPECT_EQ(cv.substr(0, 4), "LEpB");  // the record signature 0x4270454c, little-endian
    // The CodeView record must be the four signature bytes followed by exactly the program's
    // build-id bytes.
    EXPECT_EQ(cv.substr(4), build_id);

    // The C library is found through the address of getpid.
    const Module* libc = module_holding(modules, reinterpret_cast<std::uintptr_t>(&::getpid));
    ASSERT_NE(libc, nullptr);
    EXPECT_THAT(libc->name, HasSubstr("libc.so"));

    // Only mapped files, each once and without overlaps.
    std::set<std::string> names;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& module : modules) {
        // Names must be absolute paths, with no two the same.
        EXPECT_TRUE(module.name.starts_with("/")) << module.name;
        EXPECT_TRUE(names.insert(module.name).second) << module.name;
        ranges.push_back({module.base, module.base + module.size});
    }
    // After sorting by base, each module's end must not pass the next module's start; adjacent
    // modules may touch.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i)
        EXPECT_LE(ranges[i - 1].second, ranges[i].first);
    EXPECT_FALSE(dump.broken());
}

TEST_F(MinidumpTest, SystemInformationAndLinuxStreamsDescribeThisProcess) {
    Minidump dump = write(0x1020);

    auto system = dump.stream(SYSTEM_INFO);
    ASSERT_TRUE(system);
    // The system information record is 56 bytes long.
    EXPECT_EQ(system->size, 56u);
    EXPECT_EQ(dump.u16(system->rva), 9u);  // AMD64
    EXPECT_EQ(dump.bytes()[system->rva + 6],
              static_cast<char>(std::clamp<long>(::sysconf(_SC_NPROCESSORS_CONF), 1, 255)));
    EXPECT_EQ(dump.u32(system->rva + 20), 0x8201u);  // Linux
    utsname names;
    ASSERT_EQ(::uname(&names), 0);
    // The string at the rva in +24 is the four uname fields joined by single spaces.
    EXPECT_EQ(dump.string_at(dump.u32(system->rva + 24)), std::string(names.sysname) + " " +
                                                              names.release + " " + names.version +
                                                              " " + names.machine);
    // strtoul stops at the first non-digit, so a release of "6.1.0" must give 6 at +8.
    EXPECT_EQ(dump.u32(system->rva + 8), std::strtoul(names.release, nullptr, 10));

    auto misc = dump.stream(MISC_INFO);
    ASSERT_TRUE(misc);
    // The misc info record holds its size (24) at +0, flags with bit 1 set at +4 and the process
    // id at +8.
    EXPECT_EQ(dump.u32(misc->rva), 24u);
    EXPECT_EQ(dump.u32(misc->rva + 4) & 1, 1u);
    EXPECT_EQ(dump.u32(misc->rva + 8), static_cast<std::uint32_t>(::getpid()));

    EXPECT_THAT(dump.data(*dump.stream(LINUX_PROC_STATUS)),
                HasSubstr("\nPid:\t" + std::to_string(::getpid()) + "\n"));
    EXPECT_EQ(dump.data(*dump.stream(LINUX_CMD_LINE)), read_all("/proc/self/cmdline"));
    EXPECT_THAT(dump.data(*dump.stream(LINUX_MAPS)), HasSubstr(exe_path() + "\n"));
    EXPECT_THAT(dump.data(*dump.stream(LINUX_CPU_INFO)), HasSubstr("processor"));
    EXPECT_FALSE(dump.data(*dump.stream(LINUX_AUXV)).empty());
    EXPECT_FALSE(dump.broken());
}

// ---- A stream added to the writer's list ------------------------------------------

// LLDB's answer to the commands on the dump, from its standard output; nothing
// when it is not installed.
std::optional<std::string> lldb_output(const std::string& dump, const std::string& output,
                                       const std::vector<std::string>& commands) {
    // Returns nullopt only when this path is not executable. A spawn failure instead returns a
    // message, so the later checks fail rather than skip.
    const char* const tool = "/usr/bin/lldb";
    if (::access(tool, X_OK) != 0) return std::nullopt;
    // The batch run uses no init file. Each command becomes a "-o" pair, followed by "-c", the
    // dump and the executable.
    std::vector<std::string> args = {tool, "--batch", "--no-lldbinit"};
    for (const auto& command : commands) {
        args.push_back("-o");
        args.push_back(command);
    }
    for (const std::string& arg : {std::string("-c"), dump, exe_path()}) args.push_back(arg);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to the given file and standard error is discarded.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, tool, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::string("lldb could not start: ") + std::strerror(spawned);
    int status = 0;
    // The wait is retried after EINTR. The exit status is ignored, and whatever reached the file
    // is returned.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return read_all(output);
}

// A stream of the tests' own, of a type no reader knows, at a place in the list.
constexpr std::uint32_t EXTRA_STREAM = 0x544c0001;

struct ExtraStreamCase {
    const char* name;
    // Maps the number of standard writers to the index where the extra one is inserted, from 0 up
    // to that count.
    std::size_t (*place)(std::size_t standard_count);
};

class ExtraStreamTest : public MinidumpTest,
                        public ::testing::WithParamInterface<ExtraStreamCase> {};

TEST_P(ExtraStreamTest, IsInTheDirectoryAndTheDumpStillReads) {
    using winapi::minidump_detail::StreamWriter;
    const std::string payload = "tolvek-extra-stream-payload";
    // The writer list that MiniDumpWriteDump would use for this dump type, taken before the extra
    // stream is inserted.
    std::vector<StreamWriter> streams = winapi::minidump_detail::stream_writers(0x1020);
    const std::size_t standard = streams.size();
    std::set<std::uint32_t> standard_types;
    for (const auto& stream : streams) standard_types.insert(stream.type);
    const auto place = static_cast<std::ptrdiff_t>(GetParam().place(standard));
    // The extra writer appends the payload as its whole stream.
    streams.insert(streams.begin() + place,
                   StreamWriter{EXTRA_STREAM, [&payload](auto& out, const auto&) {
                                    return winapi::minidump_detail::append_to_dump(out, payload);
                                }});

    Minidump dump = write_with(
        [&streams](int fd) { return winapi::minidump_detail::write_dump(fd, 0x1020, streams); });

    // The directory names every stream once, the added one where it was put.
    EXPECT_EQ(dump.u32(8), standard + 1);
    EXPECT_EQ(dump.streams().size(), standard + 1);
    const std::uint32_t directory = dump.u32(12);
    // Directory entries follow the order of the writer list. With, say, 12 standard writers,
    // "among_the_others" puts the extra type at index 6, whose entry is read at directory + 72.
    EXPECT_EQ(dump.u32(directory + static_cast<std::uint32_t>(place) * 12), EXTRA_STREAM);
    for (const auto& [type, location] : dump.streams()) {
        EXPECT_LE(std::uint64_t{location.rva} + location.size, dump.bytes().size()) << type;
        EXPECT_EQ(dump.streams().count(type), 1u) << type;
    }
    auto extra = dump.stream(EXTRA_STREAM);
    ASSERT_TRUE(extra);
    EXPECT_EQ(dump.data(*extra), payload);
    std::set<std::uint32_t> others = dump.stream_types();
    others.erase(EXTRA_STREAM);
    // Apart from the extra type, the stream types are exactly those of the standard writers.
    EXPECT_EQ(others, standard_types);

    // The streams around it read as ever.
    const std::vector<Thread> threads = dump.threads();
    ASSERT_FALSE(threads.empty());
    EXPECT_EQ(threads.front().tid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_NE(module_holding(dump.modules(),
                             reinterpret_cast<std::uintptr_t>(&winapi::MiniDumpWriteDump)),
              nullptr);
    EXPECT_EQ(dump.data(*dump.stream(LINUX_CMD_LINE)), read_all("/proc/self/cmdline"));
    EXPECT_FALSE(dump.broken());

    // And a debugger opens it: its threads, with this one first, and its modules.
    auto debugger = lldb_output(dump_path(), folder_ + "/lldb.out", {"thread list", "image list"});
    if (!debugger) GTEST_SKIP() << "lldb is not installed";
    // The first frame lies in this program's code, as its modules and the
    // thread's registers place it.
    const std::string program = std::filesystem::path(exe_path()).filename().string();
    // Thread #1 must be the main thread.
    EXPECT_THAT(*debugger, HasSubstr("thread #1: tid = " + std::to_string(::getpid()) + ", 0x"));
    // A frame must resolve to a symbol under tolvek:: in this program.
    EXPECT_THAT(*debugger, HasSubstr(" " + program + "`tolvek::"));
    std::vector<std::string> lines;
    std::istringstream text(*debugger);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // Image 0 of the list must be this executable.
    EXPECT_THAT(lines, Contains(AllOf(StartsWith("[  0] "), HasSubstr(exe_path()))));
}

INSTANTIATE_TEST_SUITE_P(
    Places, ExtraStreamTest,
    ::testing::Values(ExtraStreamCase{"first", [](std::size_t) -> std::size_t { return 0; }},
                      ExtraStreamCase{"among_the_others",
                                      [](std::size_t count) { return count / 2; }},
                      ExtraStreamCase{"last", [](std::size_t count) { return count; }}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    // A null path gives -1 as the descriptor.
    const char* path;  // opened for writing; nothing: an invalid descriptor
    int error;
};

class MinidumpFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MinidumpFailureTest, ReportsTheSystemError) {
    const FailureCase& c = GetParam();
    // /dev/full accepts the open but fails every write with ENOSPC; -1 fails with EBADF.
    int fd = c.path ? ::open(c.path, O_WRONLY | O_CLOEXEC) : -1;
    if (c.path) {
        ASSERT_GE(fd, 0);
    }
    auto written = winapi::MiniDumpWriteDump(fd, 0x1020);
    // Only a descriptor this test opened is closed.
    if (fd >= 0) ::close(fd);
    ASSERT_FALSE(written.ok());
    // The reported message must equal the system's text for the expected errno.
    EXPECT_EQ(written.error().message, format_os_error(c.error));
}

// Two cases: writing to a full device, and writing with no valid descriptor.
INSTANTIATE_TEST_SUITE_P(Cases, MinidumpFailureTest,
                         ::testing::Values(FailureCase{"full_device", "/dev/full", ENOSPC},
                                           FailureCase{"no_descriptor", nullptr, EBADF}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvek
