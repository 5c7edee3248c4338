#include "platform/desktop/tray_host.h"

#include <qguiapplication_platform.h>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QObject>
#include <QString>
#include <QTimer>

#include <string>
#include <utility>

#include "platform/desktop/main_thread.h"

// Last: Xlib's macros (None, Bool, Status, ...) clash with Qt's names.
#include <X11/Xlib.h>

namespace tolvek::desktop {

namespace {

// Never destroyed, as every process-wide static.
const QString& WATCHER_NAME = *new QString(QStringLiteral("org.kde.StatusNotifierWatcher"));
// The bus daemon answers at once; this only bounds a stuck bus.
constexpr int BUS_TIMEOUT_MS = 2000;
// An XEmbed tray announces itself only to clients that listen on the root
// window; asking for the selection's owner now and then is simpler, and also
// notices a tray that went away.
constexpr int XEMBED_POLL_MS = 2000;

bool xembed_tray_present() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    ::Display* display = x11 ? x11->display() : nullptr;
    if (display == nullptr) return false;
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(XDefaultScreen(display));
    const Atom selection = XInternAtom(display, name.c_str(), False);
    return selection != 0 && XGetSelectionOwner(display, selection) != 0;
}

bool watcher_on_bus(const QDBusConnection& bus) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    call << WATCHER_NAME;
    QDBusMessage reply = bus.call(call, QDBus::Block, BUS_TIMEOUT_MS);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().front().toBool();
}

// Lives as long as the GUI application; main thread only.
class TrayHostWatch : public QObject {
public:
    explicit TrayHostWatch(std::function<void(const TrayHostState&)> on_change)
        : QObject(QCoreApplication::instance()), on_change_(std::move(on_change)) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        state_.session_bus = bus.isConnected();
        if (state_.session_bus) {
            // Watching before asking: a change in between still arrives.
            auto* watcher = new QDBusServiceWatcher(WATCHER_NAME, bus,
                                                    QDBusServiceWatcher::WatchForOwnerChange, this);
            connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                    [this](const QString&, const QString&, const QString& owner) {
                        TrayHostState next = state_;
                        next.watcher = !owner.isEmpty();
                        change_to(next);
                    });
            state_.watcher = watcher_on_bus(bus);
        }
        state_.xembed = xembed_tray_present();
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this] {
            TrayHostState next = state_;
            next.xembed = xembed_tray_present();
            change_to(next);
        });
        poll->start(XEMBED_POLL_MS);
    }

    const TrayHostState& state() const { return state_; }

private:
    void change_to(const TrayHostState& next) {
        if (next.watcher == state_.watcher && next.xembed == state_.xembed) return;
        state_ = next;
        if (on_change_) on_change_(state_);
    }

    std::function<void(const TrayHostState&)> on_change_;
    TrayHostState state_;
};

TrayHostWatch* WATCH = nullptr;  // main thread only

}  // namespace

TrayHostState watch_tray_host(std::function<void(const TrayHostState&)> on_change) {
    TOLVEK_DCHECK_MAIN_THREAD();
    if (WATCH == nullptr) WATCH = new TrayHostWatch(std::move(on_change));
    return WATCH->state();
}

}  // namespace tolvek::desktop
