#pragma once

// The frame calls of the test platform (DwmSetWindowAttribute and the window
// subclass). They take no application handle, so their state is process-wide:
// a test sets it up, drives it, and resets it afterwards.

#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/shell.h"
#include "platform/webview.h"
#include "platform/winapi.h"

namespace tolvek::fake {

struct FrameAttributeCall {
    std::uint64_t window = 0;  // the native handle's id
    std::uint32_t attribute = 0;
    std::uint32_t value = 0;
    std::thread::id thread;
};

struct SubclassCall {
    enum class Kind { set, remove, def };
    Kind kind = Kind::set;
    std::uint64_t window = 0;
    winapi::SubclassProc procedure = nullptr;  // set, remove
    std::uintptr_t subclass_id = 0;            // set, remove
    std::uintptr_t reference_data = 0;         // set
    std::uint32_t message = 0;                 // def
    std::uintptr_t wparam = 0;                 // def
    std::intptr_t lparam = 0;                  // def
};

// Every DwmSetWindowAttribute, in order, answered or not.
std::vector<FrameAttributeCall> frame_attribute_calls();
// What DwmSetWindowAttribute answers for the attribute (S_OK unless set).
void set_frame_attribute_result(std::uint32_t attribute, std::int32_t hresult);
// Called inside every DwmSetWindowAttribute, after it is recorded.
void on_frame_attribute(std::function<void(const FrameAttributeCall&)> hook);

std::vector<SubclassCall> subclass_calls();
// What SetWindowSubclass answers (true unless set); a refused one installs
// nothing.
void set_subclass_result(bool installed);
// What DefSubclassProc answers (0 unless set).
void set_def_subclass_result(std::intptr_t result);

// Sends the message to every subclass installed on the window, on the main
// loop as the desktop does; the answers of the procedures, newest first.
std::vector<std::intptr_t> send_window_message(const AppHandle& app,
                                               const NativeWindowHandle& window,
                                               std::uint32_t message, std::uintptr_t wparam = 0,
                                               std::intptr_t lparam = 0);
// How many subclasses are installed on the window.
std::size_t installed_subclasses(const NativeWindowHandle& window);

// No calls, no subclasses, every answer back to its default, no hook.
void reset_window_theme();

}  // namespace tolvek::fake
