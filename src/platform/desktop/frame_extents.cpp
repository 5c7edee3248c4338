#include "platform/desktop/frame_extents.h"

#include <qguiapplication_platform.h>
#include <QGuiApplication>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

// Last: Xlib's macros (None, Bool, Status, ...) clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tolvek::desktop {

namespace {

// A window manager that answers does so at once; this only bounds one that
// says it would and does not.
constexpr std::chrono::milliseconds ANSWER_WITHIN{250};
constexpr std::chrono::milliseconds LOOK_EVERY{5};
// Larger than any frame; a value past it is not taken as one.
constexpr long LARGEST_MARGIN = 1000;

::Display* x11_display() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

// A property's 32-bit items (which Xlib hands over as C longs), when it has
// that type and at most that many.
std::optional<std::vector<long>> read_property(::Display* display, ::Window window, Atom name,
                                               Atom type, long most) {
    Atom found_type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, name, 0, most, False, type, &found_type, &format,
                           &count, &after, &data) != Success) {
        return std::nullopt;
    }
    std::optional<std::vector<long>> items;
    if (found_type == type && format == 32 && data != nullptr) {
        const auto* values = reinterpret_cast<const long*>(data);
        items = std::vector<long>(values, values + count);
    }
    if (data != nullptr) XFree(data);
    return items;
}

bool window_manager_supports(::Display* display, ::Window root, Atom wanted) {
    const auto atoms =
        read_property(display, root, XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM, 4096);
    return atoms &&
           std::find(atoms->begin(), atoms->end(), static_cast<long>(wanted)) != atoms->end();
}

// left, right, top, bottom in device pixels, once the window manager has set them.
std::optional<std::vector<long>> read_frame_extents(::Display* display, ::Window window,
                                                    Atom extents) {
    auto margins = read_property(display, window, extents, XA_CARDINAL, 4);
    if (!margins || margins->size() != 4) return std::nullopt;
    for (long value : *margins) {
        if (value < 0 || value > LARGEST_MARGIN) return std::nullopt;
    }
    return margins;
}

// Rounded up: a frame a little too large for the estimate still fits.
int logical(long device_pixels, double ratio) {
    return static_cast<int>(std::ceil(static_cast<double>(device_pixels) / ratio - 1e-9));
}

}  // namespace

std::optional<FrameMargins> expected_frame_margins(QWidget& window, double device_pixel_ratio) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) return std::nullopt;
    ::Display* display = x11_display();
    if (display == nullptr) return std::nullopt;
    const ::Window root = XDefaultRootWindow(display);
    const Atom request = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
    const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    if (request == 0 || extents == 0 || !window_manager_supports(display, root, request)) {
        return std::nullopt;
    }
    const auto id = static_cast<::Window>(window.winId());
    if (id == 0) return std::nullopt;

    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = request;
    event.xclient.format = 32;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);

    const double ratio = device_pixel_ratio > 0 ? device_pixel_ratio : 1.0;
    const auto deadline = std::chrono::steady_clock::now() + ANSWER_WITHIN;
    for (;;) {
        if (auto margins = read_frame_extents(display, id, extents)) {
            const long left = (*margins)[0], right = (*margins)[1];
            const long top = (*margins)[2], bottom = (*margins)[3];
            return FrameMargins{logical(left, ratio), logical(top, ratio), logical(right, ratio),
                                logical(bottom, ratio)};
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(LOOK_EVERY);
    }
}

}  // namespace tolvek::desktop
