// The notification service on org.freedesktop.Notifications, and the toast
// notifier's stand-in that says whether a notification server answers.
//
// show_notification only queues: a sender thread of the service, with a
// session-bus connection of its own, talks to the server, so neither a slow
// server nor a stuck bus ever holds the caller. Notify goes out without
// waiting for its answer; the answer (an id) is of no use here.
//
// The sender reaches the bus for the first notification, not while the
// program starts. A lost bus is no reason to give up: the notification after
// a failure makes the sender connect again and try. The caller of the first
// notification and of one after a failure, when not on the main thread,
// waits a moment for that try, so that a bus that is gone is told as an
// error rather than as a notification handed over.

#include "platform/notification.h"

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/desktop/app_icon.h"
#include "platform/desktop/app_state.h"
#include "platform/desktop/icon_theme.h"
#include "platform/desktop/main_thread.h"
#include "platform/outside_text.h"
#include "platform/system.h"
#include "platform/winapi.h"

namespace tolvek {

namespace {

// Never destroyed, as every process-wide static: the sender and the setting's
// readers may still use them while the process ends.
const QString& SERVER_NAME = *new QString(QStringLiteral("org.freedesktop.Notifications"));
const QString& SERVER_PATH = *new QString(QStringLiteral("/org/freedesktop/Notifications"));
const QString& SERVER_INTERFACE = *new QString(QStringLiteral("org.freedesktop.Notifications"));

// Separate connections, so that the setting's reader never waits behind the
// sender and neither shares the main thread's default connection.
const QString& SENDER_CONNECTION = *new QString(QStringLiteral("tolvek-notifications"));
const QString& SETTING_CONNECTION = *new QString(QStringLiteral("tolvek-notifier-setting"));

// The bus daemon answers at once; a server may not.
constexpr int BUS_TIMEOUT_MS = 2000;
constexpr int CAPABILITIES_TIMEOUT_MS = 2000;
constexpr int SERVER_INFORMATION_TIMEOUT_MS = 1000;
// How long a caller waits for the try after a failure: a new connection and
// one send, each of which the bus daemon answers at once.
constexpr auto RETRY_WAIT = std::chrono::milliseconds(BUS_TIMEOUT_MS);

QString to_qt(const std::string& text) { return QString::fromStdString(text); }

// Text a notification server can show: D-Bus strings end at a NUL, and the
// other control characters draw nothing useful or worse. Each becomes U+FFFD,
// so nothing after it is lost; tabs become spaces; a body keeps its line
// breaks (CR LF and a lone CR as LF), a title has none. The invisible format
// characters are dropped: they would show the text around them reversed or
// make two texts that differ look alike.
std::string notification_text(std::string_view text, bool keeps_line_breaks) {
    constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Step step = read_utf8(text, at);
        const std::string_view piece = text.substr(at, step.length);
        at += step.length;
        if (!step.valid) {
            out += REPLACEMENT;
        } else if (step.code == '\t') {
            out += ' ';
        } else if (step.code == '\n' || step.code == '\r') {
            if (step.code == '\r' && at < text.size() && text[at] == '\n') ++at;
            out += keeps_line_breaks ? '\n' : ' ';
        } else if (is_control_character(step.code)) {
            out += REPLACEMENT;
        } else if (is_invisible_format_character(step.code)) {
            continue;
        } else {
            out += piece;
        }
    }
    return out;
}

// The body as plain text for a server that reads markup in it.
std::string escape_markup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string error_text(const QDBusError& error, const char* fallback) {
    std::string text = error.message().toStdString();
    return text.empty() ? std::string(fallback) : text;
}

// ---- The sender thread --------------------------------------------------------

// What became of a notification that its caller waits for, under the
// queue's mutex.
struct SendOutcome {
    bool done = false;
    std::optional<std::string> error;
};

struct Outgoing {
    std::string title;
    std::string body;
    std::shared_ptr<SendOutcome> outcome;  // nothing: nobody waits for it
};

struct SenderConfig {
    std::string app_name;
    std::string desktop_entry;
    QImage image;  // RGBA; shared read-only with the sender thread
};

// The "image-data" hint: width, height, row stride, alpha, bits per sample,
// channels and the RGBA bytes, (iiibiiay).
QVariant image_data(const QImage& image) {
    QDBusArgument data;
    data.beginStructure();
    data << qint32(image.width()) << qint32(image.height()) << qint32(image.bytesPerLine()) << true
         << qint32(8) << qint32(4)
         << QByteArray(reinterpret_cast<const char*>(image.constBits()),
                       static_cast<qsizetype>(image.sizeInBytes()));
    data.endStructure();
    return QVariant::fromValue(data);
}

// What show_notification and the sender thread share.
constexpr const char* NOT_CONNECTED_YET = "the session bus is not connected yet";

struct SenderQueue {
    Mutex mutex;
    std::condition_variable wake;
    std::condition_variable sent;  // an outcome is done; outcomes are written under the mutex
    std::deque<Outgoing> pending TOLVEK_GUARDED_BY(mutex);
    bool running TOLVEK_GUARDED_BY(mutex) = true;  // false once the thread has ended
    // The latest connection or send failed; until the first connection is
    // made the bus is not known to be there, so early callers wait for it too.
    std::optional<std::string> bus_error TOLVEK_GUARDED_BY(mutex) = std::string(NOT_CONNECTED_YET);
};

// The sender thread's session-bus connection and what it knows of the server.
class SenderLink {
public:
    explicit SenderLink(SenderConfig config) : config_(std::move(config)) {}

    Result<void, std::string> connect() {
        QDBusConnection::disconnectFromBus(SENDER_CONNECTION);
        QDBusConnection bus =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, SENDER_CONNECTION);
        if (!bus.isConnected()) {
            std::string text = error_text(bus.lastError(), "no session bus");
            QDBusConnection::disconnectFromBus(SENDER_CONNECTION);
            bus_.reset();
            return fail("the session bus cannot be reached: " + text);
        }
        bus_ = bus;
        known_owner_.reset();
        return {};
    }

    Result<void, std::string> send(const Outgoing& notification) {
        if (!bus_ || !bus_->isConnected()) return fail(std::string("the session bus was lost"));
        std::string title = notification_text(notification.title, false);
        std::string body = notification_text(notification.body, true);
        if (reads_markup()) body = escape_markup(body);
        QDBusMessage call = QDBusMessage::createMethodCall(
            SERVER_NAME, SERVER_PATH, SERVER_INTERFACE, QStringLiteral("Notify"));
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), to_qt(config_.desktop_entry));
        // The picture itself, so that a program run from its build folder
        // shows its icon too; the theme's name (the desktop entry's) only
        // where the icon is installed, as a server would show a broken image
        // for a name it cannot find.
        if (!config_.image.isNull())
            hints.insert(QStringLiteral("image-data"), image_data(config_.image));
        const std::string icon = desktop::installed_icon_name(config_.desktop_entry).value_or("");
        call << to_qt(config_.app_name) << quint32(0) << to_qt(icon) << to_qt(title) << to_qt(body)
             << QStringList() << hints << qint32(-1);
        // Sent without waiting for the answer: a slow server holds nothing.
        if (!bus_->send(call)) {
            return fail("the notification could not be sent: " +
                        error_text(bus_->lastError(), "the session bus refused it"));
        }
        return {};
    }

private:
    // Whether the body is read as markup. Asked once per server (by its
    // unique name, so a restarted server is asked again). A server that does
    // not say gets the body escaped: an "&amp;" on screen is better than a
    // page's text turning into markup.
    bool reads_markup() {
        std::optional<QString> owner = name_owner();
        if (owner && known_owner_ == owner) return owner_reads_markup_;
        QDBusMessage call = QDBusMessage::createMethodCall(
            SERVER_NAME, SERVER_PATH, SERVER_INTERFACE, QStringLiteral("GetCapabilities"));
        QDBusMessage reply = bus_->call(call, QDBus::Block, CAPABILITIES_TIMEOUT_MS);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            return true;
        }
        bool markup =
            reply.arguments().front().toStringList().contains(QStringLiteral("body-markup"));
        if (owner) {
            known_owner_ = owner;
            owner_reads_markup_ = markup;
        }
        return markup;
    }

    std::optional<QString> name_owner() {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
        call << SERVER_NAME;
        QDBusMessage reply = bus_->call(call, QDBus::Block, BUS_TIMEOUT_MS);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            return std::nullopt;
        }
        return reply.arguments().front().toString();
    }

    SenderConfig config_;
    std::optional<QDBusConnection> bus_;
    std::optional<QString> known_owner_;
    bool owner_reads_markup_ = false;
};

void sender_loop(SenderQueue& queue, SenderLink& link) {
    // The bus is first reached for the first notification, not while the
    // program starts.
    Result<void, std::string> last = fail(std::string(NOT_CONNECTED_YET));
    for (;;) {
        Outgoing next;
        {
            MutexLock lock(queue.mutex);
            queue.wake.wait(lock.native(),
                            [&]() TOLVEK_REQUIRES(queue.mutex) { return !queue.pending.empty(); });
            next = std::move(queue.pending.front());
            queue.pending.pop_front();
        }
        // A send that fails, or follows a failure, gets one fresh connection
        // and one more try: the bus or its daemon may be back.
        if (last) last = link.send(next);
        if (!last) {
            last = link.connect();
            if (last) last = link.send(next);
        }
        MutexLock lock(queue.mutex);
        if (last) {
            queue.bus_error.reset();
        } else {
            queue.bus_error = last.error();
        }
        if (next.outcome) {
            next.outcome->done = true;
            if (!last) next.outcome->error = last.error();
            queue.sent.notify_all();
        }
    }
}

Result<std::shared_ptr<SenderQueue>, std::string> start_sender(SenderConfig config) {
    auto queue = std::make_shared<SenderQueue>();
    auto started = spawn_thread("notify_sender", [queue, config = std::move(config)]() mutable {
        try {
            SenderLink link(std::move(config));
            sender_loop(*queue, link);
        } catch (...) {
        }
        // Only a failure ends the loop; later notifications get an error.
        MutexLock lock(queue->mutex);
        queue->running = false;
        queue->pending.clear();
        queue->sent.notify_all();
    });
    if (!started)
        return fail("the notification thread could not start: " + started.error().message);
    return queue;
}

// The service as the application keeps it.
struct NotificationService {
    std::shared_ptr<SenderQueue> queue;
};

// The configured identifier, known once the service has started; the
// notifier's stand-in has no application handle to read it from.
struct ServiceIdentity {
    Mutex mutex;
    std::optional<std::string> identifier TOLVEK_GUARDED_BY(mutex);
};
ServiceIdentity& service_identity() {
    static auto* identity = new ServiceIdentity;  // never destroyed
    return *identity;
}

Result<void, ShellError> start_service(const AppHandle& app) {
    SenderConfig config;
    config.app_name = desktop::app_display_name(app);
    config.desktop_entry = desktop::app_identifier(app);
    config.image = desktop::notification_image();
    auto queue = start_sender(std::move(config));
    if (!queue) return fail(ShellError{queue.error()});
    manage_state(app, NotificationService{*queue});
    MutexLock lock(service_identity().mutex);
    service_identity().identifier = desktop::app_identifier(app);
    return {};
}

}  // namespace

Plugin init_notifications() {
    auto impl = std::make_shared<Plugin::Impl>();
    impl->name = "notification";
    impl->on_start = start_service;
    return Plugin{impl};
}

Notification create_notification(const AppHandle& app) { return Notification{app, {}, {}}; }

void set_notification_title(Notification& notification, std::string title) {
    notification.title = std::move(title);
}

void set_notification_body(Notification& notification, std::string body) {
    notification.body = std::move(body);
}

Result<void, NotificationError> show_notification(Notification notification) {
    auto service = try_get_managed_state<NotificationService>(notification.app);
    if (!service || !service->queue) {
        return fail(NotificationError{"the notification service is not running"});
    }
    SenderQueue& queue = *service->queue;
    MutexLock lock(queue.mutex);
    if (!queue.running) return fail(NotificationError{"the notification service has stopped"});
    // The main thread never waits for the bus; another caller does for the
    // first try and after a failure.
    std::shared_ptr<SendOutcome> outcome;
    if (queue.bus_error && !desktop::is_main_thread()) outcome = std::make_shared<SendOutcome>();
    queue.pending.push_back({std::move(notification.title), std::move(notification.body), outcome});
    queue.wake.notify_one();
    if (!outcome) return {};
    // Not done in time: the sender still tries, so it counts as handed over.
    if (!queue.sent.wait_for(lock.native(), RETRY_WAIT, [&]() TOLVEK_REQUIRES(queue.mutex) {
            return outcome->done || !queue.running;
        })) {
        return {};
    }
    if (outcome->error) return fail(NotificationError{*outcome->error});
    if (!outcome->done) return fail(NotificationError{"the notification service has stopped"});
    return {};
}

std::string format_notification_error(const NotificationError& error) { return error.message; }

}  // namespace tolvek

// ---- The toast notifier's stand-in ------------------------------------------------

namespace tolvek::winapi {

struct ToastNotifier::Impl {
    std::string app_id;
};

namespace {

constexpr std::int32_t hresult(std::uint32_t code) { return static_cast<std::int32_t>(code); }

// The codes name what the Windows originals would answer in the same case.
// No notifier before the notification service runs ("not initialized").
constexpr std::int32_t CO_E_NOTINITIALIZED = hresult(0x800401F0);
constexpr std::int32_t E_POINTER = hresult(0x80004003);
// No session bus: the service that would hold the setting is not running.
constexpr std::int32_t SERVICE_NOT_ACTIVE = hresult(0x80070426);
// No notification server answers: the setting is reported as unreadable
// ("element not found"), not as a setting of 2 ("off for this user"), since
// nobody turned anything off and the report should not say so.
constexpr std::int32_t ELEMENT_NOT_FOUND = hresult(0x80070490);

// Never destroyed; held only while a connection is made.
Mutex& setting_connection_mutex() {
    static auto* mutex = new Mutex;
    return *mutex;
}

std::optional<QDBusConnection> setting_connection() {
    MutexLock lock(setting_connection_mutex());
    QDBusConnection existing(SETTING_CONNECTION);
    if (existing.isConnected()) return existing;
    QDBusConnection::disconnectFromBus(SETTING_CONNECTION);
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, SETTING_CONNECTION);
    if (bus.isConnected()) return bus;
    QDBusConnection::disconnectFromBus(SETTING_CONNECTION);
    return std::nullopt;
}

}  // namespace

Result<ToastNotifier, HResultError> create_toast_notifier(std::string_view app_id) {
    std::optional<std::string> identifier;
    {
        MutexLock lock(service_identity().mutex);
        identifier = service_identity().identifier;
    }
    if (!identifier) return fail(HResultError{CO_E_NOTINITIALIZED});
    if (app_id.empty() || app_id != *identifier) return fail(HResultError{E_INVALIDARG});
    auto impl = std::make_shared<ToastNotifier::Impl>();
    impl->app_id = std::string(app_id);
    return ToastNotifier{impl};
}

// Enabled when a notification server answers on the session bus within a
// second; called from background threads only.
Result<std::int32_t, HResultError> read_toast_setting(const ToastNotifier& notifier) {
    if (!notifier.impl) return fail(HResultError{E_POINTER});
    auto bus = setting_connection();
    if (!bus) return fail(HResultError{SERVICE_NOT_ACTIVE});
    QDBusMessage call = QDBusMessage::createMethodCall(SERVER_NAME, SERVER_PATH, SERVER_INTERFACE,
                                                       QStringLiteral("GetServerInformation"));
    QDBusMessage reply = bus->call(call, QDBus::Block, SERVER_INFORMATION_TIMEOUT_MS);
    if (reply.type() != QDBusMessage::ReplyMessage) return fail(HResultError{ELEMENT_NOT_FOUND});
    return std::int32_t{0};
}

}  // namespace tolvek::winapi
