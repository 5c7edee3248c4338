#pragma once

// The main window's frame (caption, caption text, border, dark-mode flag)
// follows the web application's "tolvek_theme" cookie, or the system theme
// where the page says nothing. A background thread reads the cookie whenever
// something may have changed it and posts a repaint to the main thread; a
// subclass of the main window repaints after every system settings change.

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "platform/shell.h"
#include "platform/system.h"
#include "platform/webview.h"
#include "platform/winapi.h"

namespace tolvek {

// The theme last applied to the frame: 0 none yet, 1 light, 2 dark. Main
// thread only.
extern std::atomic<std::uint8_t> FRAME_THEME;
// The window manager refused the caption colour as an invalid argument; never
// cleared. Written on the main thread, read by the theme thread.
extern std::atomic<bool> CAPTION_COLOURS_UNSUPPORTED;
// The system theme as the main window last reported it, true for dark.
extern std::atomic<bool> SYSTEM_THEME_DARK;
// A wake that the theme thread has not consumed yet: set by the wakers on any
// thread, cleared by the theme thread, which waits on the signal under it.
extern Guarded<bool>& THEME_WAKE;
extern std::condition_variable& THEME_WAKE_SIGNAL;

// The subclass of the main window that repaints the frame.
inline constexpr std::uintptr_t FRAME_THEME_SUBCLASS_ID = 5913;

// A repaint posted to the main thread; owns its clone of the handle.
struct ThemeTask {
    AppHandle app;
    bool dark = false;
};

// Starts the detached theme thread with a clone of the handle. Main thread.
void start_title_bar_theme_sync(const AppHandle& app);
// Returns only once the caption colours turned out to be unsupported.
void title_bar_theme_thread(AppHandle app);
// 0 light, 1 dark, 2 cannot tell (no main window, cookie store failed).
// Theme thread only: the cookie read waits for the main thread.
std::uint8_t read_wanted_theme(const AppHandle& app);
void apply_theme_task(ThemeTask task);
// Records the theme and paints the main window's frame. Main thread only.
void apply_title_bar_theme(const AppHandle& app, bool dark);
// The four frame attributes of one native window. Main thread only.
void set_caption_colours(const NativeWindowHandle& window, bool dark);
std::intptr_t frame_theme_subclass_proc(const NativeWindowHandle& window, std::uint32_t message,
                                        std::uintptr_t wparam, std::intptr_t lparam,
                                        std::uintptr_t subclass_id, std::uintptr_t reference_data);

void wake_theme_thread();
// Wakes the thread only when the main window gained the focus.
void on_main_focus_changed(bool focused);
void on_system_theme_changed(bool dark);
// Blocks until a wake is pending, then consumes it. Theme thread only.
void wait_for_theme_wake();

}  // namespace tolvek
