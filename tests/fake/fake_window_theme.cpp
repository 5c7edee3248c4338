/*
 * Records DWM frame-attribute calls and keeps per-window chains of subclass procedures for tests.
 * DwmSetWindowAttribute logs each call with its thread, answers a per-attribute HRESULT (S_OK
 * unless one was set), then runs an optional hook outside the lock. SetWindowSubclass,
 * DefSubclassProc and RemoveWindowSubclass log into a single call list; the set and remove calls
 * also maintain the installed list. send_window_message delivers a message to a window's installed
 * procedures, newest first, on the application's loop. All state lives in one process-wide struct
 * under one mutex, and reset_window_theme restores every field.
 */
#include "fake/fake_window_theme.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "fake/fake_platform.h"

namespace tolvek::fake {

namespace {

// One installed procedure. An entry is identified by its window, procedure and subclass_id
// together.
struct Subclass {
    std::uint64_t window = 0;
    winapi::SubclassProc procedure = nullptr;
    std::uintptr_t subclass_id = 0;
    std::uintptr_t reference_data = 0;
};

struct WindowThemeState {
    std::mutex mutex;
    std::vector<FrameAttributeCall> attribute_calls;
    std::map<std::uint32_t, std::int32_t> attribute_results;
    std::function<void(const FrameAttributeCall&)> hook;
    std::vector<SubclassCall> subclass_calls;
    std::vector<Subclass> subclasses;  // oldest first
    bool subclass_result = true;
    // Returned by every DefSubclassProc; it does not pass the message on to the next procedure.
    std::intptr_t def_result = 0;
};

// Leaked: background threads of earlier tests may still paint at exit.
WindowThemeState& theme_state() {
    static auto* state = new WindowThemeState;
    return *state;
}

}  // namespace

std::vector<FrameAttributeCall> frame_attribute_calls() {
    std::lock_guard lock(theme_state().mutex);
    return theme_state().attribute_calls;
}

void set_frame_attribute_result(std::uint32_t attribute, std::int32_t hresult) {
    std::lock_guard lock(theme_state().mutex);
    // One result per attribute; setting it again replaces the earlier one, and unset attributes
    // answer S_OK.
    theme_state().attribute_results[attribute] = hresult;
}

void on_frame_attribute(std::function<void(const FrameAttributeCall&)> hook) {
    std::lock_guard lock(theme_state().mutex);
    theme_state().hook = std::move(hook);
}

std::vector<SubclassCall> subclass_calls() {
    std::lock_guard lock(theme_state().mutex);
    return theme_state().subclass_calls;
}

void set_subclass_result(bool installed) {
    std::lock_guard lock(theme_state().mutex);
    theme_state().subclass_result = installed;
}

void set_def_subclass_result(std::intptr_t result) {
    std::lock_guard lock(theme_state().mutex);
    theme_state().def_result = result;
}

std::vector<std::intptr_t> send_window_message(const AppHandle& app,
                                               const NativeWindowHandle& window,
                                               std::uint32_t message, std::uintptr_t wparam,
                                               std::intptr_t lparam) {
    // The matching entries are copied under the lock and called after it is released, so a
    // procedure may itself call DefSubclassProc or RemoveWindowSubclass, which take the same
    // mutex.
    std::vector<Subclass> targets;
    {
        std::lock_guard lock(theme_state().mutex);
        for (const auto& subclass : theme_state().subclasses) {
            if (subclass.window == window.id) targets.push_back(subclass);
        }
    }
    // Newest first: with A installed before B, answers holds B's result, then A's.
    std::reverse(targets.begin(), targets.end());
    std::vector<std::intptr_t> answers;
    state(app).loop.run_sync([&] {
        // Each procedure is called whatever the others return, so answers has one entry per
        // procedure installed when the message was sent.
        for (const auto& subclass : targets) {
            answers.push_back(subclass.procedure(window, message, wparam, lparam,
                                                 subclass.subclass_id, subclass.reference_data));
        }
    });
    return answers;
}

std::size_t installed_subclasses(const NativeWindowHandle& window) {
    std::lock_guard lock(theme_state().mutex);
    // Counts only entries still installed on that window id; removed entries are gone from the
    // list.
    return static_cast<std::size_t>(
        std::count_if(theme_state().subclasses.begin(), theme_state().subclasses.end(),
                      [&](const Subclass& subclass) { return subclass.window == window.id; }));
}

void reset_window_theme() {
    std::lock_guard lock(theme_state().mutex);
    auto& s = theme_state();
    s.attribute_calls.clear();
    s.attribute_results.clear();
    // The hook is cleared too, so a hook from one test does not run in the next.
    s.hook = nullptr;
    s.subclass_calls.clear();
    s.subclasses.clear();
    s.subclass_result = true;
    s.def_result = 0;
}

}  // namespace tolvek::fake

namespace tolvek::winapi {

using fake::theme_state;

std::int32_t DwmSetWindowAttribute(const NativeWindowHandle& window, std::uint32_t attribute,
                                   std::uint32_t value) {
    // The thread id lets tests check which thread set the attribute.
    fake::FrameAttributeCall call{window.id, attribute, value, std::this_thread::get_id()};
    std::function<void(const fake::FrameAttributeCall&)> hook;
    std::int32_t result = S_OK;
    {
        std::lock_guard lock(theme_state().mutex);
        auto& s = theme_state();
        s.attribute_calls.push_back(call);
        hook = s.hook;
        auto found = s.attribute_results.find(attribute);
        if (found != s.attribute_results.end()) result = found->second;
    }
    // Runs after the lock is released, so the hook may call frame_attribute_calls or other
    // accessors here.
    if (hook) hook(call);
    return result;
}

bool SetWindowSubclass(const NativeWindowHandle& window, SubclassProc procedure,
                       std::uintptr_t subclass_id, std::uintptr_t reference_data) {
    std::lock_guard lock(theme_state().mutex);
    auto& s = theme_state();
    s.subclass_calls.push_back({fake::SubclassCall::Kind::set, window.id, procedure, subclass_id,
                                reference_data, 0, 0, 0});
    // A refused call is still logged but installs nothing.
    if (!s.subclass_result) return false;
    // The same procedure and id again only change the reference data.
    for (auto& subclass : s.subclasses) {
        if (subclass.window == window.id && subclass.procedure == procedure &&
            subclass.subclass_id == subclass_id) {
            // The entry keeps its place, so its order in send_window_message does not change.
            subclass.reference_data = reference_data;
            return true;
        }
    }
    // Appended at the end, which makes it the first procedure send_window_message calls.
    s.subclasses.push_back({window.id, procedure, subclass_id, reference_data});
    return true;
}

std::intptr_t DefSubclassProc(const NativeWindowHandle& window, std::uint32_t message,
                              std::uintptr_t wparam, std::intptr_t lparam) {
    std::lock_guard lock(theme_state().mutex);
    auto& s = theme_state();
    s.subclass_calls.push_back(
        {fake::SubclassCall::Kind::def, window.id, nullptr, 0, 0, message, wparam, lparam});
    return s.def_result;
}

bool RemoveWindowSubclass(const NativeWindowHandle& window, SubclassProc procedure,
                          std::uintptr_t subclass_id) {
    std::lock_guard lock(theme_state().mutex);
    auto& s = theme_state();
    s.subclass_calls.push_back(
        {fake::SubclassCall::Kind::remove, window.id, procedure, subclass_id, 0, 0, 0, 0});
    auto found = std::find_if(s.subclasses.begin(), s.subclasses.end(), [&](const auto& subclass) {
        return subclass.window == window.id && subclass.procedure == procedure &&
               subclass.subclass_id == subclass_id;
    });
    // An unknown triple returns false but the call stays logged; only the first matching entry is
    // erased.
    if (found == s.subclasses.end()) return false;
    s.subclasses.erase(found);
    return true;
}

}  // namespace tolvek::winapi
