#pragma once

// The operating-system calls that the program names after their Windows
// originals, with the meaning each has on this platform:
//   ShellExecuteW "open"   xdg-open started directly with the address as its argument
//   OpenProcess + Wait...  a pidfd of the process and a poll with the deadline
//   TerminateProcess(self) _exit(code)
//   MiniDumpWriteDump      a minidump of the own process in the published format
//   DwmSetWindowAttribute  the frame's theme hints of the native window
//   SetWindowSubclass ...  a hook on the window's settings-change events
//   the toast notifier     whether a notification server answers
// Process calls are portable; window and notification calls belong to the
// desktop platform (and the test platform).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/webview.h"

namespace tolvek::winapi {

// ---- Processes (portable) --------------------------------------------------

class ProcessHandle {
public:
    struct Impl;
    std::shared_ptr<Impl> impl;
};

inline constexpr std::uint32_t SYNCHRONIZE = 0x00100000;
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0;
inline constexpr std::uint32_t WAIT_TIMEOUT = 258;
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFF;

// Nothing when the process cannot be opened (gone, id 0, access refused).
std::optional<ProcessHandle> OpenProcess(std::uint32_t desired_access, bool inherit_handle,
                                         std::uint32_t process_id);
std::uint32_t WaitForSingleObject(const ProcessHandle& process, std::uint32_t timeout_ms);
bool CloseHandle(ProcessHandle& process);
std::uint32_t GetCurrentProcessId();
[[noreturn]] void TerminateProcess(int exit_code);  // the own process

inline constexpr std::uint32_t MiniDumpWithThreadInfo = 0x00001000;
inline constexpr std::uint32_t MiniDumpWithUnloadedModules = 0x00000020;

struct DumpError {
    std::string message;
};
// Writes a minidump of the own process (threads with contexts and stacks,
// module list, system information) into the open file.
Result<void, DumpError> MiniDumpWriteDump(int file_descriptor, std::uint32_t dump_type);

// ---- Desktop ---------------------------------------------------------------

inline constexpr std::uint32_t COINIT_APARTMENTTHREADED = 0x2;
inline constexpr std::uint32_t COINIT_DISABLE_OLE1DDE = 0x4;
std::int32_t CoInitializeEx(std::uint32_t flags);

inline constexpr int SW_SHOWNORMAL = 1;
// Greater than 32 when the address was handed to the default handler.
std::intptr_t ShellExecuteW(std::string_view verb, std::string_view file, int show_command);

inline constexpr std::uint32_t DWMWA_USE_IMMERSIVE_DARK_MODE = 20;
inline constexpr std::uint32_t DWMWA_BORDER_COLOR = 34;
inline constexpr std::uint32_t DWMWA_CAPTION_COLOR = 35;
inline constexpr std::uint32_t DWMWA_TEXT_COLOR = 36;
inline constexpr std::int32_t S_OK = 0;
inline constexpr std::int32_t E_INVALIDARG = static_cast<std::int32_t>(0x80070057);
std::int32_t DwmSetWindowAttribute(const NativeWindowHandle& window, std::uint32_t attribute,
                                   std::uint32_t value);

inline constexpr std::uint32_t WM_WININICHANGE = 0x001A;
inline constexpr std::uint32_t WM_NCDESTROY = 0x0082;
using SubclassProc = std::intptr_t (*)(const NativeWindowHandle& window, std::uint32_t message,
                                       std::uintptr_t wparam, std::intptr_t lparam,
                                       std::uintptr_t subclass_id, std::uintptr_t reference_data);
bool SetWindowSubclass(const NativeWindowHandle& window, SubclassProc procedure,
                       std::uintptr_t subclass_id, std::uintptr_t reference_data);
std::intptr_t DefSubclassProc(const NativeWindowHandle& window, std::uint32_t message,
                              std::uintptr_t wparam, std::intptr_t lparam);
bool RemoveWindowSubclass(const NativeWindowHandle& window, SubclassProc procedure,
                          std::uintptr_t subclass_id);

// The notifier of an application identifier and its setting (0 enabled,
// 1 off for the application, 2 off for the user, 3 by policy, 4 by manifest).
struct HResultError {
    std::int32_t hresult = 0;
};
class ToastNotifier {
public:
    struct Impl;
    std::shared_ptr<Impl> impl;
};
Result<ToastNotifier, HResultError> create_toast_notifier(std::string_view app_id);
Result<std::int32_t, HResultError> read_toast_setting(const ToastNotifier& notifier);

}  // namespace tolvek::winapi
