#include "platform/desktop/tray_host.h"

#include <qguiapplication_platform.h>
#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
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
// An XEmbed tray manager announces itself with a MANAGER message to the root
// window, which Qt's X11 platform already listens to; its going is the
// destruction of its selection window, which is watched once it is known.
// Nothing is asked while nothing changes.
class XembedWatch : public QAbstractNativeEventFilter {
public:
    // Whether a tray manager owns the selection now; false without an X display.
    bool start() {
        auto* x11 =
            qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        display_ = x11 ? x11->display() : nullptr;
        if (display_ == nullptr) return false;
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(XDefaultScreen(display_));
        selection_ = XInternAtom(display_, name.c_str(), False);
        manager_ = XInternAtom(display_, "MANAGER", False);
        if (selection_ == 0 || manager_ == 0) return false;
        QCoreApplication::instance()->installNativeEventFilter(this);
        return look();
    }

    std::function<void(bool)> on_change;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t" || message == nullptr) return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const std::uint8_t kind = event->response_type & 0x7F;
        bool changed = false;
        if (kind == XCB_CLIENT_MESSAGE) {
            const auto* client = static_cast<const xcb_client_message_event_t*>(message);
            changed = client->type == manager_ && client->format == 32 &&
                      client->data.data32[1] == selection_;
        } else if (kind == XCB_DESTROY_NOTIFY) {
            const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
            changed = owner_ != 0 && destroyed->window == owner_;
        }
        // Looked at once the event is done with, not in the middle of Qt's
        // handling of it.
        if (changed) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [this] {
                    const bool present = look();
                    if (on_change) on_change(present);
                },
                Qt::QueuedConnection);
        }
        return false;  // Qt's own tray code may want the same events
    }

private:
    // Reads the selection's owner and follows its window's end; read again
    // once followed, so that an owner gone in between is not missed.
    bool look() {
        for (int tries = 0; tries < 3; ++tries) {
            owner_ = XGetSelectionOwner(display_, selection_);
            if (owner_ == 0) return false;
            // Added to what this client already selects there (Qt's own tray
            // code may watch the same window).
            XWindowAttributes attributes;
            const long had = XGetWindowAttributes(display_, owner_, &attributes) != 0
                                 ? attributes.your_event_mask
                                 : 0;
            XSelectInput(display_, owner_, had | StructureNotifyMask);
            XSync(display_, False);
            if (XGetSelectionOwner(display_, selection_) == owner_) return true;
        }
        return owner_ != 0;
    }

    ::Display* display_ = nullptr;
    Atom selection_ = 0;
    Atom manager_ = 0;
    ::Window owner_ = 0;
};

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
        xembed_.on_change = [this](bool present) {
            TrayHostState next = state_;
            next.xembed = present;
            change_to(next);
        };
        state_.xembed = xembed_.start();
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
    XembedWatch xembed_;
};

TrayHostWatch* WATCH = nullptr;  // main thread only

}  // namespace

TrayHostState watch_tray_host(std::function<void(const TrayHostState&)> on_change) {
    TOLVEK_DCHECK_MAIN_THREAD();
    if (WATCH == nullptr) WATCH = new TrayHostWatch(std::move(on_change));
    return WATCH->state();
}

}  // namespace tolvek::desktop
