#include "platform/desktop/window_identity.h"

#include <qguiapplication_platform.h>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QPixmap>
#include <QWidget>

#include <utility>

#include "platform/desktop/bundle_icons.h"

// Last: Xlib's macros (None, Bool, Status, ...) clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tolvek::desktop {

namespace {

::Display* x11_display() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

// Writes the class after Qt's own WM_CLASS, keeping Qt's instance name.
void set_window_class(QWidget& window, const std::string& identifier) {
    ::Display* display = x11_display();
    const WId id = window.internalWinId();
    if (display == nullptr || id == 0) return;
    XClassHint current{};
    std::string instance = "tolvek";
    if (XGetClassHint(display, static_cast<::Window>(id), &current) != 0) {
        if (current.res_name != nullptr) instance = current.res_name;
        XFree(current.res_name);
        XFree(current.res_class);
    }
    XClassHint wanted{instance.data(), const_cast<char*>(identifier.c_str())};
    XSetClassHint(display, static_cast<::Window>(id), &wanted);
    XFlush(display);
}

// Qt makes the X window anew at times (a web view brings its own surface);
// each new one is set again before it is mapped.
class WindowClassKeeper : public QObject {
public:
    WindowClassKeeper(QWidget* window, std::string identifier)
        : QObject(window), identifier_(std::move(identifier)) {
        window->installEventFilter(this);
        if (window->internalWinId() != 0) set_window_class(*window, identifier_);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::WinIdChange || event->type() == QEvent::Show) {
            if (auto* window = qobject_cast<QWidget*>(watched)) {
                set_window_class(*window, identifier_);
            }
        }
        return false;
    }

private:
    std::string identifier_;
};

}  // namespace

QIcon bundle_window_icon() {
    QIcon icon;
    for (const auto& png : BUNDLE_PNG_ICONS) {
        QPixmap pixmap;
        if (pixmap.loadFromData(png.data(), static_cast<uint>(png.size()), "PNG")) {
            icon.addPixmap(pixmap);
        }
    }
    return icon;
}

void keep_window_class(QWidget* window, const std::string& identifier) {
    if (window == nullptr || QGuiApplication::platformName() != QStringLiteral("xcb")) return;
    new WindowClassKeeper(window, identifier);
}

}  // namespace tolvek::desktop
