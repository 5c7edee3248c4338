// The frame calls that the program names after the Desktop Window Manager
// and the window subclass, on X11:
//
// - The window manager draws the frame, and the one theme hint that X11 has
//   for it is the window's _GTK_THEME_VARIANT ("dark" or "light"), which
//   GNOME's window manager follows for the title bar (Xfce's and Openbox
//   keep their own theme's).
//   DWMWA_USE_IMMERSIVE_DARK_MODE sets it directly. DWMWA_CAPTION_COLOR sets
//   it after the colour: a dark caption asks for the dark variant, a light one
//   for the light variant, so the caption colour does change the caption, as
//   near as the window manager allows. Text and border colours have no hint
//   of their own (the window manager takes them with the variant) and are
//   refused as unsupported, which the caller ignores.
// - A window without an X11 handle (Wayland) has no frame of the program's to
//   hint at: every attribute is refused as unsupported there.
// - The subclass procedures of a window are called with WM_WININICHANGE when
//   Qt reports a theme or application-palette change to the window (the
//   desktop's colour scheme, through Qt's platform theme), and with
//   WM_NCDESTROY when its native window goes; there is no default procedure
//   behind them (Qt handles its events itself), so DefSubclassProc answers 0.
//
// Every call runs on the main thread, directly when made there.

#include <qguiapplication_platform.h>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QPlatformSurfaceEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/desktop/app_state.h"
#include "platform/desktop/main_thread.h"
#include "platform/winapi.h"

// Last: Xlib's macros (None, Bool, Status, ...) clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tolvek::desktop {

namespace {

// A window that is not (or no longer) one of the program's.
constexpr std::int32_t E_HANDLE = static_cast<std::int32_t>(0x80070006);
// The X server cannot be reached now; worth trying again later.
constexpr std::int32_t E_FAIL = static_cast<std::int32_t>(0x80004005);

template <class T>
T on_main(T failed, const std::function<T()>& work) {
    if (is_main_thread()) return work();
    T result = failed;
    if (!run_on_main_and_wait([&] { result = work(); })) return failed;
    return result;
}

QWidget* find_window(const NativeWindowHandle& handle) {
    if (handle.kind != NativeWindowHandle::Kind::x11 || handle.id == 0) return nullptr;
    if (QApplication::instance() == nullptr) return nullptr;
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget* widget : widgets) {
        if (widget->internalWinId() == static_cast<WId>(handle.id)) return widget;
    }
    return nullptr;
}

// ---- The theme variant ---------------------------------------------------------

::Display* x11_display() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

std::int32_t set_theme_variant(const NativeWindowHandle& handle, bool dark) {
    if (find_window(handle) == nullptr) return E_HANDLE;
    ::Display* display = x11_display();
    if (display == nullptr) return E_FAIL;
    const Atom variant = XInternAtom(display, "_GTK_THEME_VARIANT", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    if (variant == 0 || utf8 == 0) return E_FAIL;
    const std::string_view text = dark ? "dark" : "light";
    // Like the window manager's own attributes, applied once the X server
    // has the request.
    XChangeProperty(display, static_cast<::Window>(handle.id), variant, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    XFlush(display);
    return winapi::S_OK;
}

// A colour value as the window manager takes it: 0x00BBGGRR.
bool is_dark_colour(std::uint32_t colour) {
    const double red = colour & 0xFF;
    const double green = (colour >> 8) & 0xFF;
    const double blue = (colour >> 16) & 0xFF;
    return 0.299 * red + 0.587 * green + 0.114 * blue < 128.0;
}

// ---- Subclasses ----------------------------------------------------------------------

struct Subclass {
    std::uint64_t window = 0;
    winapi::SubclassProc procedure = nullptr;
    std::uintptr_t subclass_id = 0;
    std::uintptr_t reference_data = 0;
};

class WindowHook;

// Main thread only; never destroyed.
struct Subclasses {
    std::vector<Subclass> installed;  // oldest first
    std::vector<std::pair<std::uint64_t, QPointer<WindowHook>>> hooks;
};
Subclasses& subclasses() {
    TOLVEK_DCHECK_MAIN_THREAD();
    static auto* table = new Subclasses;
    return *table;
}

bool is_installed(const Subclass& subclass) {
    const auto& installed = subclasses().installed;
    return std::any_of(installed.begin(), installed.end(), [&](const Subclass& other) {
        return other.window == subclass.window && other.procedure == subclass.procedure &&
               other.subclass_id == subclass.subclass_id;
    });
}

void drop_hook(std::uint64_t window);

// Sends the message to the window's procedures, newest first. A procedure
// may remove itself or another one on the way; a removed one is skipped.
void deliver(std::uint64_t window, std::uint32_t message) {
    std::vector<Subclass> targets;
    for (const auto& subclass : subclasses().installed) {
        if (subclass.window == window) targets.push_back(subclass);
    }
    std::reverse(targets.begin(), targets.end());
    const NativeWindowHandle handle{NativeWindowHandle::Kind::x11, window};
    for (const auto& subclass : targets) {
        if (!is_installed(subclass)) continue;
        invoke_handler("a window subclass", [&] {
            (void)subclass.procedure(handle, message, 0, 0, subclass.subclass_id,
                                     subclass.reference_data);
        });
    }
}

// Watches one window for the events that stand for the settings-change
// message and for the end of its native window.
class WindowHook : public QObject {
public:
    WindowHook(QWidget* widget, std::uint64_t window) : QObject(nullptr), window_(window) {
        widget->installEventFilter(this);
        if (QWindow* native = widget->windowHandle()) native->installEventFilter(this);
        connect(widget, &QObject::destroyed, this, [this] { window_gone(); });
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::ThemeChange:
            case QEvent::ApplicationPaletteChange:
                settings_changed();
                break;
            case QEvent::PlatformSurface:
                if (static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
                    QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed) {
                    window_gone();
                }
                break;
            default:
                break;
        }
        return false;
    }

private:
    // One change reaches the native window and the widget, often with a
    // palette change after it: they make one message.
    void settings_changed() {
        if (change_pending_) return;
        change_pending_ = true;
        QTimer::singleShot(0, this, [this] {
            change_pending_ = false;
            if (!gone_) deliver(window_, winapi::WM_WININICHANGE);
        });
    }

    void window_gone() {
        if (gone_) return;
        gone_ = true;
        deliver(window_, winapi::WM_NCDESTROY);
        // The window's id may come again for another window: nothing stays
        // behind for it.
        auto& installed = subclasses().installed;
        installed.erase(std::remove_if(installed.begin(), installed.end(),
                                       [&](const Subclass& s) { return s.window == window_; }),
                        installed.end());
        drop_hook(window_);
    }

    std::uint64_t window_;
    bool gone_ = false;
    bool change_pending_ = false;
};

void drop_hook(std::uint64_t window) {
    auto& hooks = subclasses().hooks;
    for (auto it = hooks.begin(); it != hooks.end(); ++it) {
        if (it->first != window) continue;
        // Possibly inside one of its own calls.
        if (it->second) it->second->deleteLater();
        hooks.erase(it);
        return;
    }
}

void ensure_hook(QWidget* widget, std::uint64_t window) {
    auto& hooks = subclasses().hooks;
    for (const auto& [id, hook] : hooks) {
        if (id == window && hook) return;
    }
    hooks.emplace_back(window, QPointer<WindowHook>(new WindowHook(widget, window)));
}

}  // namespace

}  // namespace tolvek::desktop

namespace tolvek::winapi {

std::int32_t DwmSetWindowAttribute(const NativeWindowHandle& window, std::uint32_t attribute,
                                   std::uint32_t value) {
    if (window.kind != NativeWindowHandle::Kind::x11) return E_INVALIDARG;
    switch (attribute) {
        case DWMWA_USE_IMMERSIVE_DARK_MODE:
        case DWMWA_CAPTION_COLOR: {
            const bool dark =
                attribute == DWMWA_CAPTION_COLOR ? desktop::is_dark_colour(value) : value != 0;
            return desktop::on_main<std::int32_t>(
                desktop::E_FAIL, [&] { return desktop::set_theme_variant(window, dark); });
        }
        default:
            // DWMWA_TEXT_COLOR, DWMWA_BORDER_COLOR and the rest: no hint exists.
            return E_INVALIDARG;
    }
}

bool SetWindowSubclass(const NativeWindowHandle& window, SubclassProc procedure,
                       std::uintptr_t subclass_id, std::uintptr_t reference_data) {
    if (procedure == nullptr) return false;
    return desktop::on_main<bool>(false, [&] {
        QWidget* widget = desktop::find_window(window);
        if (widget == nullptr) return false;
        auto& installed = desktop::subclasses().installed;
        // The same procedure under the same id again only changes its data.
        for (auto& subclass : installed) {
            if (subclass.window == window.id && subclass.procedure == procedure &&
                subclass.subclass_id == subclass_id) {
                subclass.reference_data = reference_data;
                return true;
            }
        }
        desktop::ensure_hook(widget, window.id);
        installed.push_back({window.id, procedure, subclass_id, reference_data});
        return true;
    });
}

std::intptr_t DefSubclassProc(const NativeWindowHandle&, std::uint32_t, std::uintptr_t,
                              std::intptr_t) {
    return 0;
}

bool RemoveWindowSubclass(const NativeWindowHandle& window, SubclassProc procedure,
                          std::uintptr_t subclass_id) {
    return desktop::on_main<bool>(false, [&] {
        auto& installed = desktop::subclasses().installed;
        auto found = std::find_if(installed.begin(), installed.end(), [&](const auto& subclass) {
            return subclass.window == window.id && subclass.procedure == procedure &&
                   subclass.subclass_id == subclass_id;
        });
        if (found == installed.end()) return false;
        installed.erase(found);
        const bool others = std::any_of(installed.begin(), installed.end(),
                                        [&](const auto& s) { return s.window == window.id; });
        if (!others) desktop::drop_hook(window.id);
        return true;
    });
}

}  // namespace tolvek::winapi
