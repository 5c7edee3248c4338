// MiniDumpWriteDump of the own process on Linux, in the published minidump
// format as Breakpad and Crashpad write it there, so that minidump_stackwalk,
// LLDB and the other standard readers open it.
//
// What the dump holds:
//   - one thread entry per task of /proc/self/task, with its id and:
//       the calling thread: its registers from getcontext (as they are at
//         the capture in this function);
//       the main thread, when another thread writes the dump (the hang
//         watchdog does): its whole register context and its stack, taken
//         on the main thread itself by a signal handler, which runs even on
//         a thread blocked in a system call and only copies into a place
//         prepared beforehand;
//       any other thread blocked in the kernel: its user stack and
//         instruction pointers from /proc/self/task/<tid>/syscall, and
//         nothing else;
//       a thread that is running at that moment: no registers (a process
//         cannot read the registers of its own running threads without
//         stopping them), and no stack, except the main thread's, which
//         then gets the part of its stack closest to its start;
//     and the stack memory from the stack pointer up to the end of the
//     mapping that holds it, at most 256 KiB. The main thread's stops short
//     of its start, above which the kernel put the program's arguments and
//     environment. Threads are not suspended: a running thread's stack may
//     change while it is copied.
//   - the thread names, as the thread list of a debugger shows them;
//   - the module list: each mapped file with an executable mapping, its base,
//     size, full path and ELF build id (as Breakpad's "BpEL" record);
//   - a memory list of the stacks, system information (AMD64, the processor
//     count, Linux as 0x8201, "uname" text as the CSD version) and the
//     process id and times;
//   - with MiniDumpWithThreadInfo the thread times and affinities, with
//     MiniDumpWithUnloadedModules an empty unloaded-module list (Linux keeps
//     no record of them);
//   - Breakpad's Linux streams with /proc/cpuinfo and the process's status,
//     command line, auxiliary vector and maps. The environment is left out:
//     it may carry secrets.
// The own memory is read through process_vm_readv, so an unreadable page ends
// a copy with an error instead of a fault.

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <signal.h>
#include <time.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <ucontext.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/portable/minidump_internal.h"
#include "platform/portable/system_internal.h"
#include "platform/system.h"
#include "platform/winapi.h"

// The C library's record of the stack pointer at the program's entry.
extern "C" void* __libc_stack_end;

namespace tolvek::winapi::minidump_detail {

namespace {

constexpr std::uint32_t HEADER_SIGNATURE = 0x504d444d;  // "MDMP"
constexpr std::uint32_t HEADER_VERSION = 0xa793;

constexpr std::uint32_t THREAD_LIST_STREAM = 3;
constexpr std::uint32_t MODULE_LIST_STREAM = 4;
constexpr std::uint32_t MEMORY_LIST_STREAM = 5;
constexpr std::uint32_t SYSTEM_INFO_STREAM = 7;
constexpr std::uint32_t UNLOADED_MODULE_LIST_STREAM = 14;
constexpr std::uint32_t MISC_INFO_STREAM = 15;
constexpr std::uint32_t THREAD_INFO_LIST_STREAM = 17;
constexpr std::uint32_t THREAD_NAME_LIST_STREAM = 24;
constexpr std::uint32_t LINUX_CPU_INFO = 0x47670003;
constexpr std::uint32_t LINUX_PROC_STATUS = 0x47670004;
constexpr std::uint32_t LINUX_CMD_LINE = 0x47670006;
constexpr std::uint32_t LINUX_AUXV = 0x47670008;
constexpr std::uint32_t LINUX_MAPS = 0x47670009;

constexpr std::uint16_t ARCHITECTURE_AMD64 = 9;
constexpr std::uint16_t ARCHITECTURE_UNKNOWN = 0xffff;
constexpr std::uint32_t PLATFORM_LINUX = 0x8201;

constexpr std::uint32_t CONTEXT_AMD64 = 0x00100000;
constexpr std::uint32_t CONTEXT_AMD64_CONTROL = CONTEXT_AMD64 | 0x1;
constexpr std::uint32_t CONTEXT_AMD64_INTEGER = CONTEXT_AMD64 | 0x2;
constexpr std::uint32_t CONTEXT_AMD64_SEGMENTS = CONTEXT_AMD64 | 0x4;
constexpr std::uint32_t CONTEXT_AMD64_FLOATING_POINT = CONTEXT_AMD64 | 0x8;
constexpr std::uint32_t CONTEXT_AMD64_FULL =
    CONTEXT_AMD64_CONTROL | CONTEXT_AMD64_INTEGER | CONTEXT_AMD64_SEGMENTS;

constexpr std::uint32_t THREAD_INFO_WRITING_THREAD = 0x2;
constexpr std::uint32_t THREAD_INFO_INVALID_CONTEXT = 0x10;
constexpr std::uint32_t THREAD_INFO_INVALID_TEB = 0x20;

constexpr std::uint32_t MISC_PROCESS_ID = 0x1;
constexpr std::uint32_t MISC_PROCESS_TIMES = 0x2;

constexpr std::uint32_t CV_ELF_SIGNATURE = 0x4270454c;  // "BpEL"

constexpr std::size_t STACK_LIMIT = 256 * 1024;
// Below the stack pointer: the leaf function's red zone.
constexpr std::uint64_t RED_ZONE = 128;
constexpr std::size_t PROC_FILE_LIMIT = 4 * 1024 * 1024;
constexpr std::size_t THREAD_LIMIT = 4096;
constexpr std::size_t NOTE_LIMIT = 64 * 1024;
// How long the writer waits for the main thread to run the capture handler.
constexpr std::chrono::milliseconds CAPTURE_WAIT{500};

// Between 1601-01-01 (Windows file times) and 1970-01-01, in 100 ns.
constexpr std::uint64_t FILETIME_UNIX_EPOCH = 116'444'736'000'000'000ull;

// ---- Encoding ---------------------------------------------------------------

// Little-endian fields, as the format stores them.
class Bytes {
public:
    Bytes& u8(std::uint8_t value) {
        data_.push_back(static_cast<char>(value));
        return *this;
    }
    Bytes& u16(std::uint16_t value) { return put(value, 2); }
    Bytes& u32(std::uint32_t value) { return put(value, 4); }
    Bytes& u64(std::uint64_t value) { return put(value, 8); }
    Bytes& raw(std::string_view bytes) {
        data_.append(bytes);
        return *this;
    }
    Bytes& zeros(std::size_t count) {
        data_.append(count, '\0');
        return *this;
    }
    const std::string& str() const { return data_; }

private:
    Bytes& put(std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i)
            data_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
        return *this;
    }
    std::string data_;
};

}  // namespace

// The dump file, filled from the front; the header and the stream directory
// are written last into the space kept for them. After the first failed
// write nothing more is written and the error stays.
class DumpFile {
public:
    explicit DumpFile(int fd) : fd_(fd) {}

    Location append(std::string_view data) {
        if (error_ != 0) return {};
        const std::uint64_t start = (end_ + 7) & ~std::uint64_t{7};
        if (start + data.size() > 0xffffffffull) {
            error_ = EFBIG;
            return {};
        }
        if (start > end_ && !write_at(end_, std::string(start - end_, '\0'))) return {};
        if (!write_at(start, data)) return {};
        end_ = start + data.size();
        return Location{static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(start)};
    }

    void patch(std::uint32_t rva, std::string_view data) {
        if (error_ == 0) write_at(rva, data);
    }

    int error() const { return error_; }

private:
    bool write_at(std::uint64_t offset, std::string_view data) {
        posix::WriteOptions at;
        at.offset = offset;
        error_ = posix::write_all(fd_, data, at);
        return error_ == 0;
    }

    int fd_;
    std::uint64_t end_ = 0;
    int error_ = 0;
};

Location append_to_dump(DumpFile& out, std::string_view data) { return out.append(data); }

namespace {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80                      ? 1
                             : (lead >= 0xC2 && lead <= 0xDF) ? 2
                             : (lead >= 0xE0 && lead <= 0xEF) ? 3
                             : (lead >= 0xF0 && lead <= 0xF4) ? 4
                                                              : 0;
        char32_t code = length == 1   ? lead
                        : length == 2 ? (lead & 0x1F)
                        : length == 3 ? (lead & 0x0F)
                                      : (lead & 0x07);
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (valid && ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
                      (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)) {
            valid = false;
        }
        if (!valid) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

// MINIDUMP_STRING: the length in bytes, the UTF-16 text and a terminating 0.
std::string minidump_string(std::string_view text) {
    const std::u16string wide = to_utf16(text);
    Bytes bytes;
    bytes.u32(static_cast<std::uint32_t>(wide.size() * 2));
    for (char16_t c : wide) bytes.u16(static_cast<std::uint16_t>(c));
    bytes.u16(0);
    return bytes.str();
}

// ---- Reading the own process ----------------------------------------------------

std::string read_proc_file(const std::string& path, std::size_t limit = PROC_FILE_LIMIT) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[16384];
    while (text.size() < limit) {
        ssize_t got = posix::retry_on_eintr(
            [&] { return ::read(fd, buffer, std::min(sizeof buffer, limit - text.size())); });
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// As much of the range as can be read from its start; an unreadable page ends
// it. /proc/self/mem serves where process_vm_readv is refused.
std::string read_memory(std::uint64_t address, std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t done = 0;
    const pid_t pid = ::getpid();
    while (done < length) {
        iovec local{bytes.data() + done, length - done};
        iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address + done)),
                     length - done};
        ssize_t got = posix::retry_on_eintr(
            [&] { return ::process_vm_readv(pid, &local, 1, &remote, 1, 0); });
        if (got < 0 && (errno == ENOSYS || errno == EPERM)) {
            int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
            if (mem < 0) break;
            while (done < length) {
                ssize_t part = posix::retry_on_eintr([&] {
                    return ::pread(mem, bytes.data() + done, length - done,
                                   static_cast<off_t>(address + done));
                });
                if (part <= 0) break;
                done += static_cast<std::size_t>(part);
            }
            ::close(mem);
            break;
        }
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
    if (text.starts_with("0x")) text.remove_prefix(2);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::vector<std::string_view> split_spaces(std::string_view text, std::size_t max_fields) {
    std::vector<std::string_view> fields;
    while (!text.empty() && fields.size() < max_fields) {
        const auto start = text.find_first_not_of(" \t\n");
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        const auto end = text.find_first_of(" \t\n");
        fields.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end);
    }
    return fields;
}

struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;
    bool executable = false;
    std::string path;
};

std::vector<Mapping> parse_maps(std::string_view text) {
    std::vector<Mapping> mappings;
    while (!text.empty()) {
        const auto line_end = text.find('\n');
        std::string_view line = text.substr(0, line_end);
        text.remove_prefix(line_end == std::string_view::npos ? text.size() : line_end + 1);

        // "start-end perms offset dev inode   path", the path may hold spaces.
        auto fields = split_spaces(line, 5);
        if (fields.size() < 5) continue;
        const auto dash = fields[0].find('-');
        if (dash == std::string_view::npos) continue;
        auto start = parse_hex(fields[0].substr(0, dash));
        auto end = parse_hex(fields[0].substr(dash + 1));
        auto offset = parse_hex(fields[2]);
        if (!start || !end || !offset || *end <= *start) continue;
        Mapping mapping{*start, *end, *offset, fields[1].size() > 2 && fields[1][2] == 'x', {}};
        const std::size_t after_inode =
            static_cast<std::size_t>(fields[4].data() + fields[4].size() - line.data());
        std::string_view path = line.substr(after_inode);
        const auto path_start = path.find_first_not_of(' ');
        if (path_start != std::string_view::npos) mapping.path = path.substr(path_start);
        mappings.push_back(std::move(mapping));
    }
    return mappings;
}

const Mapping* mapping_at(const std::vector<Mapping>& mappings, std::uint64_t address) {
    for (const auto& mapping : mappings) {
        if (address >= mapping.start && address < mapping.end) return &mapping;
    }
    return nullptr;
}

std::vector<pid_t> list_threads(pid_t main, pid_t self) {
    std::vector<pid_t> threads;
    if (DIR* folder = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(folder)) {
            pid_t tid = 0;
            const char* name = entry->d_name;
            auto [end, error] = std::from_chars(name, name + std::strlen(name), tid);
            if (error != std::errc() || *end != '\0' || tid <= 0) continue;
            if (threads.size() < THREAD_LIMIT || tid == self || tid == main) threads.push_back(tid);
        }
        ::closedir(folder);
    }
    if (std::find(threads.begin(), threads.end(), self) == threads.end()) threads.push_back(self);
    // The main thread first, where a debugger starts, then the others in the
    // order of their ids.
    std::sort(threads.begin(), threads.end(), [main](pid_t a, pid_t b) {
        if (a == main || b == main) return a == main && b != main;
        return a < b;
    });
    return threads;
}

// The user stack and instruction pointers of a thread blocked in the kernel:
// the last two fields of its syscall file ("running" while it runs).
struct BlockedRegisters {
    std::uint64_t sp = 0;
    std::uint64_t pc = 0;
};
std::optional<BlockedRegisters> blocked_registers(pid_t tid) {
    const std::string text = read_proc_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    auto fields = split_spaces(text, 16);
    if (fields.size() < 3) return std::nullopt;
    auto sp = parse_hex(fields[fields.size() - 2]);
    auto pc = parse_hex(fields[fields.size() - 1]);
    if (!sp || !pc || *sp == 0) return std::nullopt;
    return BlockedRegisters{*sp, *pc};
}

// Clock ticks from a stat file: user time, kernel time, start after boot.
struct TaskTimes {
    std::uint64_t user = 0;
    std::uint64_t kernel = 0;
    std::uint64_t start = 0;
};
std::optional<TaskTimes> read_task_times(const std::string& stat_path) {
    const std::string text = read_proc_file(stat_path);
    // The name in parentheses may hold anything; the fields follow the last ")".
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    auto fields = split_spaces(std::string_view(text).substr(close + 1), 20);
    if (fields.size() < 20) return std::nullopt;
    TaskTimes times;
    auto number = [](std::string_view field, std::uint64_t& value) {
        auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
        return error == std::errc() && end == field.data() + field.size();
    };
    // Fields 14, 15 and 22 of the file; the state (field 3) comes first here.
    if (!number(fields[11], times.user) || !number(fields[12], times.kernel) ||
        !number(fields[19], times.start)) {
        return std::nullopt;
    }
    return times;
}

std::uint64_t boot_time_seconds() {
    const std::string text = read_proc_file("/proc/stat");
    const auto at = text.find("\nbtime ");
    if (at == std::string::npos) return 0;
    std::uint64_t value = 0;
    const char* begin = text.data() + at + 7;
    std::from_chars(begin, text.data() + text.size(), value);
    return value;
}

std::uint64_t ticks_per_second() {
    long hz = ::sysconf(_SC_CLK_TCK);
    return hz > 0 ? static_cast<std::uint64_t>(hz) : 100;
}

// ---- Threads ----------------------------------------------------------------------

// MDRawContextAMD64, 1,232 bytes; only what is known is filled in.
struct Amd64Registers {
    std::uint32_t flags = CONTEXT_AMD64;
    std::uint32_t mxcsr = 0;
    std::uint32_t eflags = 0;
    // rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8 ... r15, in the format's order.
    std::uint64_t gpr[16] = {};
    std::uint64_t rip = 0;
    // The FXSAVE image of the x87 and SSE registers, when known.
    std::optional<std::array<char, 512>> fxsave;
};
constexpr int RSP = 4;

#if defined(__x86_64__)
static_assert(sizeof(_libc_fpstate) == 512, "the FXSAVE image");

// Everything a signal frame or getcontext holds.
Amd64Registers registers_of(const ucontext_t& context, const _libc_fpstate* fpstate) {
    Amd64Registers registers;
    const greg_t* g = context.uc_mcontext.gregs;
    const int order[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    for (int i = 0; i < 16; ++i) registers.gpr[i] = static_cast<std::uint64_t>(g[order[i]]);
    registers.rip = static_cast<std::uint64_t>(g[REG_RIP]);
    registers.eflags = static_cast<std::uint32_t>(g[REG_EFL]);
    registers.flags = CONTEXT_AMD64_FULL;
    if (fpstate) {
        registers.mxcsr = fpstate->mxcsr;
        registers.fxsave.emplace();
        std::memcpy(registers.fxsave->data(), fpstate, sizeof *fpstate);
        registers.flags |= CONTEXT_AMD64_FLOATING_POINT;
    }
    return registers;
}
#endif

std::string encode_amd64_context(const Amd64Registers& registers) {
    Bytes bytes;
    bytes.zeros(6 * 8);  // p1_home ... p6_home
    bytes.u32(registers.flags).u32(registers.mxcsr);
    // The user segments are fixed on Linux x86-64.
    bytes.u16(0x33).u16(0).u16(0).u16(0).u16(0).u16(0x2b);  // cs ds es fs gs ss
    bytes.u32(registers.eflags);
    bytes.zeros(6 * 8);  // dr0 ... dr3, dr6, dr7
    for (std::uint64_t value : registers.gpr) bytes.u64(value);
    bytes.u64(registers.rip);
    if (registers.fxsave) {
        bytes.raw(std::string_view(registers.fxsave->data(), registers.fxsave->size()));
    } else {
        bytes.zeros(512);  // the floating-point save area
    }
    bytes.zeros(26 * 16);  // vector registers
    bytes.zeros(6 * 8);    // vector and debug control, last branch and exception addresses
    return bytes.str();
}

struct ThreadEntry {
    std::uint32_t tid = 0;
    std::uint64_t stack_start = 0;
    Location stack;
    Location context;
    std::uint32_t info_flags = THREAD_INFO_INVALID_TEB;
    TaskTimes times;
    std::uint64_t affinity = 0;
    std::string name;
};

// Where a thread's stack is copied from: from just below the stack pointer
// up to the end of the mapping that holds it, at most STACK_LIMIT bytes.
struct StackRange {
    std::uint64_t start = 0;
    std::size_t length = 0;
};
StackRange stack_from(const std::vector<Mapping>& mappings, std::uint64_t sp) {
    const Mapping* mapping = mapping_at(mappings, sp);
    if (!mapping) return {};
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::uint64_t start = sp > RED_ZONE ? (sp - RED_ZONE) & ~(page - 1) : 0;
    start = std::max(start, mapping->start);
    const std::uint64_t end = std::min<std::uint64_t>(mapping->end, start + STACK_LIMIT);
    return StackRange{start, static_cast<std::size_t>(end - start)};
}

// The main thread's stack ends where the kernel started it: above lie the
// argument and environment pointers and texts, which may carry secrets.
std::uint64_t main_stack_start() { return reinterpret_cast<std::uintptr_t>(__libc_stack_end); }

StackRange cut_at(StackRange range, std::uint64_t end) {
    if (range.start >= end) return {};
    range.length =
        static_cast<std::size_t>(std::min<std::uint64_t>(range.length, end - range.start));
    return range;
}

std::uint64_t affinity_of(pid_t tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(tid, sizeof set, &set) != 0) return 0;
    std::uint64_t mask = 0;
    for (int cpu = 0; cpu < 64; ++cpu) {
        if (CPU_ISSET(cpu, &set)) mask |= std::uint64_t{1} << cpu;
    }
    return mask;
}

// The names of the threads, as their jobs gave them (comm).
std::string thread_name_of(pid_t tid) {
    std::string name = read_proc_file("/proc/self/task/" + std::to_string(tid) + "/comm", 64);
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// ---- The main thread, captured on itself ------------------------------------------------

// The main thread's registers and stack, as its capture handler copied them.
struct CapturedThread {
    Amd64Registers registers;
    std::uint64_t stack_start = 0;
    std::string stack;
};

#if defined(__x86_64__)

// The place the capture handler copies into: static, so that the handler
// allocates nothing, and written by the handler only while a request stands.
struct MainThreadCapture {
    std::atomic<std::uint32_t> wanted{0};  // the number of the open request, 0 for none
    std::atomic<std::uint32_t> taken{0};   // the number of the request last answered
    // Where the handler may copy the stack from; set before the request.
    std::uint64_t stack_low = 0;
    std::uint64_t stack_high = 0;
    ucontext_t context;
    _libc_fpstate fpstate;
    bool has_fpstate = false;
    std::uint64_t stack_start = 0;
    std::size_t stack_length = 0;
    char stack[STACK_LIMIT];
};
// One request at a time. Never destroyed: the watchdog may dump while the
// process ends (the capture place has nothing to destroy).
Mutex& CAPTURE_LOCK = *new Mutex;
MainThreadCapture CAPTURE TOLVEK_GUARDED_BY(CAPTURE_LOCK);

// Copies raw stack memory: the red zone below the stack pointer and whatever
// a sanitizer marked in the frames there are part of it, so no sanitizer is
// to look, and the volatile reads keep the compiler from making the loop a
// call of memcpy, which a sanitizer would check all the same.
[[gnu::no_sanitize_address]] void copy_stack_bytes(char* to, std::uint64_t from,
                                                   std::size_t length) {
    const volatile char* in = reinterpret_cast<const volatile char*>(from);
    for (std::size_t i = 0; i < length; ++i) to[i] = in[i];
}

// Runs on the main thread; only copies and atomic stores, all of them
// async-signal-safe. A signal that no request of ours sent is ignored. It
// works for the holder of CAPTURE_LOCK, which waits for it: the hand-over is
// through wanted and taken.
void on_capture_signal(int, siginfo_t* info, void* raw) TOLVEK_NO_THREAD_SAFETY_ANALYSIS {
    if (info->si_code != SI_TKILL || info->si_pid != ::getpid()) return;
    const std::uint32_t wanted = CAPTURE.wanted.load(std::memory_order_acquire);
    if (wanted == 0 || CAPTURE.taken.load(std::memory_order_relaxed) == wanted) return;
    const auto* context = static_cast<const ucontext_t*>(raw);
    std::memcpy(&CAPTURE.context, context, sizeof CAPTURE.context);
    CAPTURE.has_fpstate = context->uc_mcontext.fpregs != nullptr;
    if (CAPTURE.has_fpstate) {
        std::memcpy(&CAPTURE.fpstate, context->uc_mcontext.fpregs, sizeof CAPTURE.fpstate);
    }
    // The interrupted code's stack, from below its red zone; the handler's
    // own frames lie further down and stay out.
    const auto sp = static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
    const std::uint64_t start = sp > RED_ZONE ? sp - RED_ZONE : 0;
    CAPTURE.stack_length = 0;
    if (start >= CAPTURE.stack_low && start < CAPTURE.stack_high) {
        const std::size_t length = static_cast<std::size_t>(
            std::min<std::uint64_t>(CAPTURE.stack_high - start, STACK_LIMIT));
        copy_stack_bytes(CAPTURE.stack, start, length);
        CAPTURE.stack_start = start;
        CAPTURE.stack_length = length;
    }
    CAPTURE.taken.store(wanted, std::memory_order_release);
}

// A real-time signal that nobody else handles, taken for the capture at the
// first dump; 0 when there is none.
int capture_signal() {
    static const int taken = [] {
        for (int candidate = SIGRTMAX - 2; candidate >= SIGRTMIN + 2; --candidate) {
            struct sigaction current {};
            if (::sigaction(candidate, nullptr, &current) != 0) continue;
            if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction ours {};
            ours.sa_sigaction = on_capture_signal;
            ours.sa_flags = SA_SIGINFO | SA_RESTART;
            sigfillset(&ours.sa_mask);
            if (::sigaction(candidate, &ours, nullptr) == 0) return candidate;
        }
        return 0;
    }();
    return taken;
}

// The main thread's registers and stack, or nothing when it did not run the
// handler in time (blocked signals, an uninterruptible wait). Its stack is
// copied only from within [stack_low, stack_high).
std::optional<CapturedThread> capture_main_thread(pid_t pid, std::uint64_t stack_low,
                                                  std::uint64_t stack_high) {
    const int signal = capture_signal();
    if (signal == 0) return std::nullopt;
    MutexLock lock(CAPTURE_LOCK);
    static std::uint32_t last_request = 0;  // under CAPTURE_LOCK
    if (++last_request == 0) ++last_request;
    const std::uint32_t request = last_request;
    CAPTURE.stack_low = stack_low;
    CAPTURE.stack_high = stack_high;
    CAPTURE.wanted.store(request, std::memory_order_release);
    bool answered = false;
    if (::syscall(SYS_tgkill, pid, pid, signal) == 0) {
        // Real time, whatever clock the program's own waits run on.
        const auto deadline = std::chrono::steady_clock::now() + CAPTURE_WAIT;
        while (!(answered = CAPTURE.taken.load(std::memory_order_acquire) == request) &&
               std::chrono::steady_clock::now() < deadline) {
            const timespec pause{0, 1'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
    CAPTURE.wanted.store(0, std::memory_order_release);
    if (!answered) return std::nullopt;
    CapturedThread captured;
    captured.registers =
        registers_of(CAPTURE.context, CAPTURE.has_fpstate ? &CAPTURE.fpstate : nullptr);
    captured.stack_start = CAPTURE.stack_start;
    captured.stack.assign(CAPTURE.stack, CAPTURE.stack_length);
    return captured;
}

#endif

// ---- Modules ------------------------------------------------------------------------

struct Module {
    std::uint64_t base = 0;
    std::uint64_t end = 0;
    bool executable = false;
    std::string path;
};

bool is_module_file(const std::string& path) {
    return path.starts_with("/") && !path.starts_with("/dev/") && !path.starts_with("/memfd:") &&
           !path.starts_with("/SYSV");
}

// Each file mapped from its start, with the later mappings of the same file;
// only files with an executable mapping are modules.
std::vector<Module> find_modules(const std::vector<Mapping>& mappings) {
    std::vector<Module> modules;
    std::optional<std::size_t> open;
    for (const auto& mapping : mappings) {
        if (!is_module_file(mapping.path)) continue;
        if (mapping.offset == 0) {
            modules.push_back(Module{mapping.start, mapping.end, mapping.executable, mapping.path});
            open = modules.size() - 1;
        } else if (open && modules[*open].path == mapping.path &&
                   mapping.start >= modules[*open].end) {
            modules[*open].end = mapping.end;
            modules[*open].executable = modules[*open].executable || mapping.executable;
        }
    }
    std::erase_if(modules, [](const Module& module) { return !module.executable; });
    return modules;
}

// The GNU build id from the module's notes in memory, or nothing.
std::string read_build_id(std::uint64_t base) {
    const std::string header_bytes = read_memory(base, sizeof(Elf64_Ehdr));
    if (header_bytes.size() < sizeof(Elf64_Ehdr)) return {};
    Elf64_Ehdr header;
    std::memcpy(&header, header_bytes.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) ||
        header.e_phnum == 0 || header.e_phnum > 512) {
        return {};
    }
    const std::string table =
        read_memory(base + header.e_phoff, std::size_t{header.e_phnum} * sizeof(Elf64_Phdr));
    std::vector<Elf64_Phdr> segments(table.size() / sizeof(Elf64_Phdr));
    if (!segments.empty())
        std::memcpy(segments.data(), table.data(), segments.size() * sizeof(Elf64_Phdr));

    // The module's base is where its first loadable segment's page went.
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::optional<std::uint64_t> bias;
    for (const auto& segment : segments) {
        if (segment.p_type == PT_LOAD) {
            bias = base - (segment.p_vaddr & ~(page - 1));
            break;
        }
    }
    if (!bias) return {};

    for (const auto& segment : segments) {
        if (segment.p_type != PT_NOTE) continue;
        const std::string notes = read_memory(*bias + segment.p_vaddr,
                                              std::min<std::uint64_t>(segment.p_memsz, NOTE_LIMIT));
        std::size_t at = 0;
        while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
            Elf64_Nhdr note;
            std::memcpy(&note, notes.data() + at, sizeof note);
            const std::size_t name_at = at + sizeof note;
            const std::size_t desc_at =
                name_at + ((std::size_t{note.n_namesz} + 3) & ~std::size_t{3});
            const std::size_t next = desc_at + ((std::size_t{note.n_descsz} + 3) & ~std::size_t{3});
            if (desc_at + note.n_descsz > notes.size()) break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                std::memcmp(notes.data() + name_at, "GNU", 4) == 0) {
                return notes.substr(desc_at, note.n_descsz);
            }
            at = next;
        }
    }
    return {};
}

// ---- System information -------------------------------------------------------------------

struct OsVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::string text;
};

OsVersion os_version() {
    OsVersion version;
    utsname names;
    if (::uname(&names) != 0) return version;
    version.text = std::string(names.sysname) + " " + names.release + " " + names.version + " " +
                   names.machine;
    // "6.1.0-13-amd64": the leading numbers.
    std::uint32_t* parts[] = {&version.major, &version.minor, &version.build};
    std::string_view release = names.release;
    for (std::uint32_t* part : parts) {
        auto [end, error] = std::from_chars(release.data(), release.data() + release.size(), *part);
        if (error != std::errc() || end == release.data() + release.size() || *end != '.') break;
        release.remove_prefix(static_cast<std::size_t>(end - release.data()) + 1);
    }
    return version;
}

std::string system_info(Location csd_version) {
    Bytes bytes;
    std::uint16_t level = 0;
    std::uint16_t revision = 0;
    std::uint32_t vendor[3] = {};
    std::uint32_t version_information = 0;
    std::uint32_t feature_information = 0;
    std::uint32_t amd_extended = 0;
#if defined(__x86_64__)
    const std::uint16_t architecture = ARCHITECTURE_AMD64;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        vendor[0] = b;
        vendor[1] = d;
        vendor[2] = c;
    }
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        version_information = a;
        feature_information = d;
        unsigned family = (a >> 8) & 0xf;
        unsigned model = (a >> 4) & 0xf;
        const unsigned stepping = a & 0xf;
        if (family == 0xf) family += (a >> 20) & 0xff;
        if (family == 0x6 || family >= 0xf) model += ((a >> 16) & 0xf) << 4;
        level = static_cast<std::uint16_t>(family);
        revision = static_cast<std::uint16_t>((model << 8) | stepping);
    }
    if (__get_cpuid(0x80000001, &a, &b, &c, &d)) amd_extended = b;
#else
    const std::uint16_t architecture = ARCHITECTURE_UNKNOWN;
#endif
    const long processors = ::sysconf(_SC_NPROCESSORS_CONF);
    const OsVersion version = os_version();
    bytes.u16(architecture).u16(level).u16(revision);
    bytes.u8(static_cast<std::uint8_t>(std::clamp<long>(processors, 1, 255))).u8(0);
    bytes.u32(version.major).u32(version.minor).u32(version.build).u32(PLATFORM_LINUX);
    bytes.u32(csd_version.rva);
    bytes.u16(0).u16(0);  // suite mask, reserved
    bytes.u32(vendor[0]).u32(vendor[1]).u32(vendor[2]);
    bytes.u32(version_information).u32(feature_information).u32(amd_extended);
    return bytes.str();
}

std::uint64_t file_time(std::uint64_t boot_seconds, std::uint64_t ticks_after_boot,
                        std::uint64_t hz) {
    if (boot_seconds == 0) return 0;
    return FILETIME_UNIX_EPOCH + (boot_seconds + ticks_after_boot / hz) * 10'000'000ull +
           (ticks_after_boot % hz) * 10'000'000ull / hz;
}

#if defined(__x86_64__)
using OwnContext = ucontext_t;
#else
struct OwnContext {};
#endif

// What can be known of one thread's registers and where its stack lies.
struct ThreadState {
    Amd64Registers registers;
    StackRange range;
    std::optional<std::string> stack;  // already copied
    bool known = false;
};

ThreadState thread_state(pid_t tid, pid_t pid, pid_t self, [[maybe_unused]] const OwnContext* own,
                         std::optional<CapturedThread>& main_thread,
                         const std::vector<Mapping>& mappings, std::uint64_t main_stack_end) {
    ThreadState state;
    if (tid == self) {
#if defined(__x86_64__)
        if (own) {
            state.registers = registers_of(*own, own->uc_mcontext.fpregs);
            state.range = stack_from(mappings, state.registers.gpr[RSP]);
            state.known = true;
        }
#endif
    } else if (tid == pid && main_thread) {
        state.registers = main_thread->registers;
        state.range = StackRange{main_thread->stack_start, main_thread->stack.size()};
        state.stack = std::move(main_thread->stack);
        state.known = true;
    } else if (auto blocked = blocked_registers(tid)) {
        state.registers.gpr[RSP] = blocked->sp;
        state.registers.rip = blocked->pc;
        state.registers.flags = CONTEXT_AMD64_CONTROL;
        state.range = stack_from(mappings, blocked->sp);
        state.known = true;
    } else if (tid == pid) {
        // A running main thread: the part of its stack next to its start,
        // the stack pointer at the lower end so that readers can scan it.
        if (const Mapping* mapping = mapping_at(mappings, main_stack_end - 1)) {
            const std::uint64_t start =
                std::max<std::uint64_t>(mapping->start, main_stack_end - STACK_LIMIT);
            state.range = StackRange{start, static_cast<std::size_t>(main_stack_end - start)};
            state.registers.gpr[RSP] = start;
            state.registers.flags = CONTEXT_AMD64_CONTROL;
        }
    }
    if (tid == pid && !state.stack) state.range = cut_at(state.range, main_stack_end);
    return state;
}

}  // namespace

struct Snapshot {
    pid_t pid = 0;
    std::uint64_t hz = 100;
    std::uint64_t boot_seconds = 0;
    std::string maps;
    std::vector<Mapping> mappings;
    std::vector<ThreadEntry> threads;
};

namespace {

// The process as the streams describe it; each thread's stack and context
// go into the file on the way.
Snapshot take_snapshot(DumpFile& out, const OwnContext* own) {
    Snapshot snapshot;
    snapshot.pid = ::getpid();
    const pid_t pid = snapshot.pid;
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    snapshot.hz = ticks_per_second();
    snapshot.boot_seconds = boot_time_seconds();
    snapshot.maps = read_proc_file("/proc/self/maps");
    snapshot.mappings = parse_maps(snapshot.maps);
    const std::vector<Mapping>& mappings = snapshot.mappings;

    // The main thread first, so that its registers and stack are taken as
    // close to the moment of the call as can be.
    const std::uint64_t main_stack_end = main_stack_start();
    std::optional<CapturedThread> main_thread;
#if defined(__x86_64__)
    if (self != pid) {
        if (const Mapping* mapping = mapping_at(mappings, main_stack_end - 1)) {
            main_thread = capture_main_thread(pid, mapping->start, main_stack_end);
        }
    }
#endif

    for (pid_t tid : list_threads(pid, self)) {
        const std::string task = "/proc/self/task/" + std::to_string(tid);
        auto times = read_task_times(task + "/stat");
        if (!times && tid != self) continue;  // ended meanwhile

        ThreadEntry entry;
        entry.tid = static_cast<std::uint32_t>(tid);
        if (times) entry.times = *times;
        entry.affinity = affinity_of(tid);
        entry.name = thread_name_of(tid);
        if (tid == self) entry.info_flags |= THREAD_INFO_WRITING_THREAD;

        ThreadState state =
            thread_state(tid, pid, self, own, main_thread, mappings, main_stack_end);
        if (!state.known) entry.info_flags |= THREAD_INFO_INVALID_CONTEXT;
        if (state.range.length > 0) {
            if (!state.stack) state.stack = read_memory(state.range.start, state.range.length);
            entry.stack_start = state.range.start;
            if (!state.stack->empty()) entry.stack = out.append(*state.stack);
        }
#if defined(__x86_64__)
        entry.context = out.append(encode_amd64_context(state.registers));
#endif
        snapshot.threads.push_back(std::move(entry));
    }
    return snapshot;
}

// ---- Streams --------------------------------------------------------------------------

// MINIDUMP_THREAD_LIST: the threads with their stacks and contexts.
Location thread_list(DumpFile& out, const Snapshot& snapshot) {
    Bytes list;
    list.u32(static_cast<std::uint32_t>(snapshot.threads.size()));
    for (const auto& thread : snapshot.threads) {
        list.u32(thread.tid).u32(0).u32(0).u32(0);  // suspend count, priority class, priority
        list.u64(0);                                // no TEB on Linux
        list.u64(thread.stack_start).u32(thread.stack.size).u32(thread.stack.rva);
        list.u32(thread.context.size).u32(thread.context.rva);
    }
    return out.append(list.str());
}

// MINIDUMP_THREAD_NAME_LIST: the names first, then the list of thread ids
// with the 64-bit places of their names.
Location thread_name_list(DumpFile& out, const Snapshot& snapshot) {
    Bytes list;
    list.u32(static_cast<std::uint32_t>(snapshot.threads.size()));
    for (const auto& thread : snapshot.threads) {
        list.u32(thread.tid).u64(out.append(minidump_string(thread.name)).rva);
    }
    return out.append(list.str());
}

// MINIDUMP_MODULE_LIST: names and build-id records first, then the list.
Location module_list(DumpFile& out, const Snapshot& snapshot) {
    Bytes list;
    const std::vector<Module> modules = find_modules(snapshot.mappings);
    list.u32(static_cast<std::uint32_t>(modules.size()));
    for (const auto& module : modules) {
        const Location name = out.append(minidump_string(module.path));
        Location cv_record;
        const std::string build_id = read_build_id(module.base);
        if (!build_id.empty())
            cv_record = out.append(Bytes().u32(CV_ELF_SIGNATURE).raw(build_id).str());
        const std::uint64_t size = std::min<std::uint64_t>(module.end - module.base, 0xffffffffu);
        list.u64(module.base).u32(static_cast<std::uint32_t>(size));
        list.u32(0).u32(0).u32(name.rva);  // checksum, time stamp, name
        list.zeros(13 * 4);                // no version resource
        list.u32(cv_record.size).u32(cv_record.rva);
        list.zeros(8 + 16);  // misc record, reserved
    }
    return out.append(list.str());
}

// MINIDUMP_MEMORY_LIST: the stacks once more as plain memory, where
// debuggers look for memory.
Location memory_list(DumpFile& out, const Snapshot& snapshot) {
    Bytes list;
    std::uint32_t ranges = 0;
    for (const auto& thread : snapshot.threads) ranges += thread.stack.size > 0 ? 1 : 0;
    list.u32(ranges);
    for (const auto& thread : snapshot.threads) {
        if (thread.stack.size == 0) continue;
        list.u64(thread.stack_start).u32(thread.stack.size).u32(thread.stack.rva);
    }
    return out.append(list.str());
}

// MINIDUMP_SYSTEM_INFO, with the "uname" text as the CSD version.
Location system_info_stream(DumpFile& out, const Snapshot&) {
    const OsVersion version = os_version();
    const Location csd_version = out.append(minidump_string(version.text));
    return out.append(system_info(csd_version));
}

// MINIDUMP_MISC_INFO: the process id, and its times when known.
Location misc_info(DumpFile& out, const Snapshot& snapshot) {
    Bytes misc;
    const std::uint64_t hz = snapshot.hz;
    const std::uint64_t boot_seconds = snapshot.boot_seconds;
    auto process_times = read_task_times("/proc/self/stat");
    misc.u32(24).u32(MISC_PROCESS_ID | (process_times && boot_seconds ? MISC_PROCESS_TIMES : 0));
    misc.u32(static_cast<std::uint32_t>(snapshot.pid));
    if (process_times && boot_seconds) {
        misc.u32(static_cast<std::uint32_t>(boot_seconds + process_times->start / hz));
        misc.u32(static_cast<std::uint32_t>(process_times->user / hz));
        misc.u32(static_cast<std::uint32_t>(process_times->kernel / hz));
    } else {
        misc.zeros(12);
    }
    return out.append(misc.str());
}

// MINIDUMP_THREAD_INFO_LIST: the threads' times and affinities.
Location thread_info_list(DumpFile& out, const Snapshot& snapshot) {
    Bytes info;
    const std::uint64_t hz = snapshot.hz;
    info.u32(12).u32(64).u32(static_cast<std::uint32_t>(snapshot.threads.size()));
    for (const auto& thread : snapshot.threads) {
        info.u32(thread.tid).u32(thread.info_flags).u32(0).u32(0);  // no error, no exit status
        info.u64(file_time(snapshot.boot_seconds, thread.times.start, hz)).u64(0);
        info.u64(thread.times.kernel * 10'000'000ull / hz);
        info.u64(thread.times.user * 10'000'000ull / hz);
        info.u64(0).u64(thread.affinity);  // start address unknown
    }
    return out.append(info.str());
}

// Linux keeps no record of unloaded modules: an empty list.
Location unloaded_module_list(DumpFile& out, const Snapshot&) {
    return out.append(Bytes().u32(12).u32(24).u32(0).str());
}

// One of Breakpad's Linux streams: a file of /proc as it reads.
StreamWriter proc_file_stream(std::uint32_t type, std::string path,
                              std::size_t limit = PROC_FILE_LIMIT) {
    return StreamWriter{type, [path = std::move(path), limit](DumpFile& out, const Snapshot&) {
                            return out.append(read_proc_file(path, limit));
                        }};
}

// The whole dump, given the calling thread's registers (nothing when they
// could not be had).
[[gnu::noinline]] Result<void, DumpError> write_dump_with(int file_descriptor,
                                                          std::uint32_t dump_type,
                                                          const std::vector<StreamWriter>& streams,
                                                          const OwnContext* own) {
    if (file_descriptor < 0) return fail(DumpError{format_os_error(EBADF)});

    DumpFile out(file_descriptor);
    out.append(std::string(32, '\0'));
    // One entry per writer: the directory is made from the list itself.
    const auto stream_count = static_cast<std::uint32_t>(streams.size());
    const Location directory = out.append(std::string(std::size_t{stream_count} * 12, '\0'));

    const Snapshot snapshot = take_snapshot(out, own);
    Bytes entries;
    for (const StreamWriter& stream : streams) {
        const Location location = stream.write(out, snapshot);
        entries.u32(stream.type).u32(location.size).u32(location.rva);
    }

    out.patch(directory.rva, entries.str());
    Bytes header;
    header.u32(HEADER_SIGNATURE).u32(HEADER_VERSION).u32(stream_count).u32(directory.rva);
    header.u32(0).u32(static_cast<std::uint32_t>(std::time(nullptr))).u64(dump_type);
    out.patch(0, header.str());

    if (out.error() != 0) return fail(DumpError{format_os_error(out.error())});
    return {};
}

}  // namespace

std::vector<StreamWriter> stream_writers(std::uint32_t dump_type) {
    std::vector<StreamWriter> streams = {
        {THREAD_LIST_STREAM, thread_list},        {THREAD_NAME_LIST_STREAM, thread_name_list},
        {MODULE_LIST_STREAM, module_list},        {MEMORY_LIST_STREAM, memory_list},
        {SYSTEM_INFO_STREAM, system_info_stream}, {MISC_INFO_STREAM, misc_info},
    };
    if ((dump_type & MiniDumpWithThreadInfo) != 0) {
        streams.push_back({THREAD_INFO_LIST_STREAM, thread_info_list});
    }
    if ((dump_type & MiniDumpWithUnloadedModules) != 0) {
        streams.push_back({UNLOADED_MODULE_LIST_STREAM, unloaded_module_list});
    }
    streams.push_back(proc_file_stream(LINUX_CPU_INFO, "/proc/cpuinfo", 1024 * 1024));
    streams.push_back(proc_file_stream(LINUX_PROC_STATUS, "/proc/self/status"));
    streams.push_back(proc_file_stream(LINUX_CMD_LINE, "/proc/self/cmdline"));
    streams.push_back(proc_file_stream(LINUX_AUXV, "/proc/self/auxv"));
    // The same text the mappings were read from, not a later reading.
    streams.push_back({LINUX_MAPS, [](DumpFile& out, const Snapshot& snapshot) {
                           return out.append(snapshot.maps);
                       }});
    return streams;
}

Result<void, DumpError> write_dump(int file_descriptor, std::uint32_t dump_type,
                                   const std::vector<StreamWriter>& streams) {
#if defined(__x86_64__)
    // Captured here, in the frame that stays live while the dump is written,
    // so that readers can walk the calling thread's stack from it.
    ucontext_t own{};
    if (::getcontext(&own) != 0)
        return write_dump_with(file_descriptor, dump_type, streams, nullptr);
    return write_dump_with(file_descriptor, dump_type, streams, &own);
#else
    return write_dump_with(file_descriptor, dump_type, streams, nullptr);
#endif
}

}  // namespace tolvek::winapi::minidump_detail

namespace tolvek::winapi {

Result<void, DumpError> MiniDumpWriteDump(int file_descriptor, std::uint32_t dump_type) {
    return minidump_detail::write_dump(file_descriptor, dump_type,
                                       minidump_detail::stream_writers(dump_type));
}

}  // namespace tolvek::winapi
