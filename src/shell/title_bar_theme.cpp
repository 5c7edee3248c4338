#include "shell/title_bar_theme.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/url.h"
#include "shell/fatal.h"
#include "shell/main_thread_place.h"

namespace tolvek {

std::atomic<std::uint8_t> FRAME_THEME{0};
std::atomic<bool> CAPTION_COLOURS_UNSUPPORTED{false};
std::atomic<bool> SYSTEM_THEME_DARK{false};
// Leaked, as every process-wide static: the detached theme thread may still
// wait on them while the process ends.
Guarded<bool>& THEME_WAKE = *new Guarded<bool>(false);
std::condition_variable& THEME_WAKE_SIGNAL = *new std::condition_variable;

namespace {

constexpr std::uint8_t WANTED_LIGHT = 0;
constexpr std::uint8_t WANTED_DARK = 1;
constexpr std::uint8_t CANNOT_TELL = 2;

constexpr std::uint8_t FRAME_NONE = 0;
constexpr std::uint8_t FRAME_LIGHT = 1;
constexpr std::uint8_t FRAME_DARK = 2;

// The shell's palette as the window manager takes colours: 0x00BBGGRR.
struct FrameColours {
    std::uint32_t caption;
    std::uint32_t text;
    std::uint32_t border;
};
constexpr FrameColours DARK_FRAME{0x1C1516, 0xF4EAEC, 0x3A2B2E};   // #16151C #ECEAF4 #2E2B3A
constexpr FrameColours LIGHT_FRAME{0xFFFFFF, 0x33272A, 0xECE2E4};  // #FFFFFF #2A2733 #E4E2EC

// The X11 handle plays the part of the Win32 one on this platform; only a
// window without any native handle has no frame to paint.
bool has_native_frame(const NativeWindowHandle& handle) {
    return handle.kind != NativeWindowHandle::Kind::none;
}

}  // namespace

void start_title_bar_theme_sync(const AppHandle& app) {
    spawn_or_die("title_bar_theme", [app = clone_app_handle(app)]() mutable {
        title_bar_theme_thread(std::move(app));
    });
}

void title_bar_theme_thread(AppHandle app) {
    std::uint8_t last = CANNOT_TELL;
    while (!CAPTION_COLOURS_UNSUPPORTED.load(std::memory_order_relaxed)) {
        const std::uint8_t wanted = read_wanted_theme(app);
        if (wanted != CANNOT_TELL && wanted != last) {
            ThemeTask task{clone_app_handle(app), wanted == WANTED_DARK};
            // A loop that has ended cannot paint anything; the next change
            // is not worth sending again.
            (void)run_on_main_thread(
                app, [task = std::move(task)]() mutable { apply_theme_task(std::move(task)); });
            last = wanted;
        }
        wait_for_theme_wake();
    }
}

std::uint8_t read_wanted_theme(const AppHandle& app) {
    auto main = get_webview_window(app, "main");
    if (!main) return CANNOT_TELL;
    const std::uint8_t fallback =
        SYSTEM_THEME_DARK.load(std::memory_order_relaxed) ? WANTED_DARK : WANTED_LIGHT;

    auto app_url = get_configured_app_url(app);
    if (!app_url) return fallback;
    // The cookies of the site's root: one scoped below "/" is not the page's
    // theme choice.
    Url root = std::move(*app_url);
    set_url_path(root, "/");
    set_url_query(root, std::nullopt);
    set_url_fragment(root, std::nullopt);

    auto cookies = get_cookies_for_url(*main, root);
    if (!cookies) return CANNOT_TELL;
    for (const Cookie& cookie : *cookies) {
        if (read_cookie_text(cookie.name) != "tolvek_theme") continue;
        const std::string value = read_cookie_text(cookie.value);
        if (value == "dark") return WANTED_DARK;
        if (value == "light") return WANTED_LIGHT;
        return fallback;
    }
    return fallback;
}

void apply_theme_task(ThemeTask task) {
    MainThreadPlaceGuard place(MainThreadPlace::MainThreadTask);
    apply_title_bar_theme(task.app, task.dark);
}

void apply_title_bar_theme(const AppHandle& app, bool dark) {
    // Recorded first, so that the subclass repaints this theme even when the
    // window cannot be painted now.
    FRAME_THEME.store(dark ? FRAME_DARK : FRAME_LIGHT, std::memory_order_relaxed);
    auto main = get_webview_window(app, "main");
    if (!main) return;
    auto handle = get_window_handle(*main);
    if (!handle || !has_native_frame(*handle)) return;
    set_caption_colours(*handle, dark);
}

void set_caption_colours(const NativeWindowHandle& window, bool dark) {
    if (CAPTION_COLOURS_UNSUPPORTED.load(std::memory_order_relaxed)) return;
    const FrameColours& colours = dark ? DARK_FRAME : LIGHT_FRAME;
    // The caption colour decides whether the rest is tried: a frame half in
    // one theme and half in the other is worse than the old one.
    const std::int32_t caption =
        winapi::DwmSetWindowAttribute(window, winapi::DWMWA_CAPTION_COLOR, colours.caption);
    if (caption != winapi::S_OK) {
        if (caption == winapi::E_INVALIDARG) {
            CAPTION_COLOURS_UNSUPPORTED.store(true, std::memory_order_relaxed);
        }
        return;
    }
    (void)winapi::DwmSetWindowAttribute(window, winapi::DWMWA_USE_IMMERSIVE_DARK_MODE,
                                        dark ? 1 : 0);
    (void)winapi::DwmSetWindowAttribute(window, winapi::DWMWA_TEXT_COLOR, colours.text);
    (void)winapi::DwmSetWindowAttribute(window, winapi::DWMWA_BORDER_COLOR, colours.border);
}

std::intptr_t frame_theme_subclass_proc(const NativeWindowHandle& window, std::uint32_t message,
                                        std::uintptr_t wparam, std::intptr_t lparam, std::uintptr_t,
                                        std::uintptr_t) {
    const std::intptr_t result = winapi::DefSubclassProc(window, message, wparam, lparam);
    if (message == winapi::WM_WININICHANGE) {
        // A settings change may repaint the frame in the system's colours.
        switch (FRAME_THEME.load(std::memory_order_relaxed)) {
            case FRAME_DARK:
                set_caption_colours(window, true);
                break;
            case FRAME_LIGHT:
                set_caption_colours(window, false);
                break;
            default:
                break;
        }
    } else if (message == winapi::WM_NCDESTROY) {
        (void)winapi::RemoveWindowSubclass(window, frame_theme_subclass_proc,
                                           FRAME_THEME_SUBCLASS_ID);
    }
    return result;
}

void wake_theme_thread() {
    auto pending = lock_mutex(THEME_WAKE);
    *pending = true;
    notify_condvar_one(THEME_WAKE_SIGNAL);
}

void on_main_focus_changed(bool focused) {
    if (focused) wake_theme_thread();
}

void on_system_theme_changed(bool dark) {
    SYSTEM_THEME_DARK.store(dark, std::memory_order_relaxed);
    wake_theme_thread();
}

void wait_for_theme_wake() {
    // A broken mark changes nothing here: the flag is a plain bool.
    auto pending = lock_mutex(THEME_WAKE);
    while (!*pending) wait_condvar<bool>(THEME_WAKE_SIGNAL, pending);
    *pending = false;
}

}  // namespace tolvek
