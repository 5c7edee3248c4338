// The tray: a QSystemTrayIcon with a QMenu. Qt exports it as a
// StatusNotifierItem with its com.canonical.dbusmenu menu when a watcher is on
// the session bus, and as an XEmbed icon otherwise; the menu's actions fire
// the same way whichever of the two delivers the click. Whether a tray is
// there at all is followed for the process's life (tray_host.h): the log says
// when there is none, and the icon is made once there is one.

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>

#include <atomic>

#include "platform/desktop/app_icon.h"
#include "platform/desktop/app_state.h"
#include "platform/desktop/main_thread.h"
#include "platform/desktop/shell_log.h"
#include "platform/desktop/tray_host.h"
#include "platform/tray.h"

namespace tolvek {

namespace {

using desktop::call_on_main;
using desktop::invoke_handler;

// Menu texts carry no accelerators: an ampersand is shown as itself.
QString plain_text(const std::string& text) {
    // Qt reads a single "&" as a mnemonic marker; doubling it shows the character itself, so "A &
    // B" is given to Qt as "A && B".
    return QString::fromStdString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// The actions belong to no widget; they live as long as the process.
Result<MenuItem, ShellError> make_item(std::string id, MenuItem::Impl::Kind kind,
                                       std::function<void(QAction&)> setup) {
    // The QAction is made and set up on the main thread; the MenuItem shares its Impl, so every
    // copy of the item refers to this one action.
    return call_on_main<MenuItem>(
        [id = std::move(id), kind, setup = std::move(setup)]() -> Result<MenuItem, ShellError> {
            auto impl = std::make_shared<MenuItem::Impl>();
            impl->id = id;
            impl->kind = kind;
            impl->action.get() = new QAction();
            setup(*impl->action.get());
            return MenuItem{impl};
        });
}

// A chosen entry reaches the handler of whichever tray holds the menu.
void connect_item(const std::shared_ptr<Menu::Impl>& menu, const MenuItem& item) {
    // Separators report no choice and have no id, so they are not connected; an item whose action
    // is gone is skipped too.
    if (!item.impl || !item.impl->action.get() ||
        item.impl->kind == MenuItem::Impl::Kind::separator) {
        return;
    }
    // Held weakly so the connection does not keep the menu's Impl alive; once that is gone a
    // trigger does nothing. The QMenu is the connection's context, so Qt also drops the connection
    // when that QMenu is destroyed.
    std::weak_ptr<Menu::Impl> weak = menu;
    std::string id = item.impl->id;
    QObject::connect(item.impl->action.get().data(), &QAction::triggered, menu->menu.get().data(),
                     [weak, id] {
                         auto owner = weak.lock();
                         // on_item is set when build_tray_icon takes this menu; until then a
                         // choice reaches no one, and a later tray built with the same menu
                         // replaces the handler.
                         if (owner && owner->on_item.get()) owner->on_item.get()(id);
                     });
}

// The given image with the bundle's other sizes, so that a tray of any size
// draws it from pixels of about its own size.
Result<QIcon, ShellError> icon_from(const RgbaImage& image, const AppHandle& app) {
    // Four bytes per pixel: a 16 by 16 image must hold exactly 1024 bytes, and a zero width or
    // height is refused before any QImage is made.
    auto pixels = image.rgba();
    if (image.width == 0 || image.height == 0 ||
        pixels.size() != std::size_t{image.width} * image.height * 4) {
        return fail(ShellError{"the icon's pixels do not match its size"});
    }
    // The QImage only looks at pixels' memory; copy() gives sized_app_icon an image holding its
    // own pixels, which no longer depends on pixels after this function returns.
    const QImage view(pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                      static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888);
    return desktop::sized_app_icon(view.copy(), desktop::app_identifier(app));
}

TrayIconEvent click(TrayIconEvent::Button button) {
    TrayIconEvent event;
    event.kind = TrayIconEvent::Kind::click;
    event.button = button;
    event.state = TrayIconEvent::ButtonState::released;
    return event;
}

// Trigger is the single primary click and Context the request for the menu, reported as a right
// click; any other reason gives no event.
std::optional<TrayIconEvent> activation_event(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Trigger:
            return click(TrayIconEvent::Button::left);
        case QSystemTrayIcon::DoubleClick:
            return TrayIconEvent{TrayIconEvent::Kind::double_click, TrayIconEvent::Button::left,
                                 TrayIconEvent::ButtonState::released};
        case QSystemTrayIcon::MiddleClick:
            return click(TrayIconEvent::Button::middle);
        case QSystemTrayIcon::Context:
            return click(TrayIconEvent::Button::right);
        default:
            return std::nullopt;
    }
}

// Qt settles once per process, when its first tray icon is made, how it
// exports tray icons: as StatusNotifierItems when a watcher is on the bus
// then, as XEmbed icons otherwise. So no icon is made before a tray is there
// to take it, and once one is made, only a tray of that kind shows it.
// Main thread.
std::optional<bool> QT_TRAY_USES_WATCHER;
// Whether a tray shows the icons, for callers off the main thread; written on
// the main thread, true until known.
std::atomic<bool> TRAY_SHOWN{true};

// Before Qt has chosen, either kind of tray counts; afterwards only the chosen kind does. If the
// first icon was made with a watcher present, a later XEmbed tray alone gives false.
bool shown_on(const desktop::TrayHostState& host) {
    if (!QT_TRAY_USES_WATCHER) return host.present();
    return *QT_TRAY_USES_WATCHER ? host.watcher : host.xembed;
}

// Names what is missing in the same terms as shown_on: only the chosen kind once Qt has chosen,
// otherwise both kinds, or the session bus itself.
std::string absence(const desktop::TrayHostState& host) {
    if (QT_TRAY_USES_WATCHER) {
        return *QT_TRAY_USES_WATCHER ? "no StatusNotifierWatcher on the session bus"
                                     : "no XEmbed tray";
    }
    return host.session_bus ? "no StatusNotifierWatcher on the session bus and no XEmbed tray"
                            : "no session bus and no XEmbed tray";
}

// Does nothing for an icon already made or for a tray without make. The first icon made fixes
// QT_TRAY_USES_WATCHER from the host at that moment; the visibility stored by set_tray_visible is
// applied at once.
void make_icon(TrayIcon::Impl& tray, const desktop::TrayHostState& host) {
    if (tray.icon.get() || !tray.make.get()) return;
    if (!QT_TRAY_USES_WATCHER) QT_TRAY_USES_WATCHER = host.watcher;
    tray.icon.get() = tray.make.get()();
    tray.icon.get()->setVisible(tray.visible.get());
}

// The trays are copied out under the lock and made after it is released, so the lock is not held
// while Qt makes the icons.
void make_waiting_icons(const AppHandle& app, const desktop::TrayHostState& host) {
    std::vector<std::shared_ptr<TrayIcon::Impl>> trays;
    {
        MutexLock lock(app.impl->registry_mutex);
        for (const auto& [id, tray] : app.impl->trays) trays.push_back(tray);
    }
    for (const auto& tray : trays) make_icon(*tray, host);
}

void log_tray_host(bool shown, const desktop::TrayHostState& host) {
    if (shown) {
        desktop::shell_log("tray: a tray is there; closing the window hides it again");
    } else {
        desktop::shell_log("tray: no tray shows the icon (" + absence(host) +
                           "); closing the window ends Tolvek");
    }
}

// Started with the first tray icon (or the first question), for the process's
// life. Main thread.
desktop::TrayHostState follow_tray_host(const AppHandle& app) {
    // Only the first call registers the callback; later calls pass no callback to watch_tray_host
    // and just return the state it gives.
    TOLVEK_DCHECK_MAIN_THREAD();
    static bool following = false;
    if (following) return desktop::watch_tray_host(nullptr);
    following = true;
    // Starts true, like TRAY_SHOWN, so only a change from the assumed default is logged; the
    // callback and this function share it.
    auto was_shown = std::make_shared<bool>(true);
    auto first = desktop::watch_tray_host([app, was_shown](const desktop::TrayHostState& host) {
        const bool shown = shown_on(host);
        TRAY_SHOWN.store(shown);
        // TRAY_SHOWN follows every report, but the log speaks only when the answer changes.
        if (shown != *was_shown) log_tray_host(shown, host);
        *was_shown = shown;
        // Each report with a tray makes the icons still waiting; make_icon skips those already
        // made.
        if (shown) make_waiting_icons(app, host);
    });
    *was_shown = shown_on(first);
    TRAY_SHOWN.store(*was_shown);
    // At the start only an absent tray is logged; a present one is the assumed default.
    if (!*was_shown) log_tray_host(false, first);
    return first;
}

}  // namespace

Result<MenuItem, ShellError> create_menu_item(const AppHandle&, std::string id, std::string text,
                                              bool enabled) {
    return make_item(std::move(id), MenuItem::Impl::Kind::item,
                     [text = std::move(text), enabled](QAction& action) {
                         action.setText(plain_text(text));
                         action.setEnabled(enabled);
                     });
}

Result<MenuItem, ShellError> create_check_menu_item(const AppHandle&, std::string id,
                                                    std::string text, bool enabled, bool checked) {
    return make_item(std::move(id), MenuItem::Impl::Kind::check,
                     [text = std::move(text), enabled, checked](QAction& action) {
                         action.setText(plain_text(text));
                         action.setEnabled(enabled);
                         action.setCheckable(true);
                         action.setChecked(checked);
                     });
}

Result<MenuItem, ShellError> create_menu_separator(const AppHandle&) {
    return make_item(std::string(), MenuItem::Impl::Kind::separator,
                     [](QAction& action) { action.setSeparator(true); });
}

// The whole menu fails if any entry has lost its action; entries are added in the given order and
// each is connected to this menu's handler.
Result<Menu, ShellError> create_menu(const AppHandle&, std::vector<MenuItem> items) {
    return call_on_main<Menu>([items = std::move(items)]() -> Result<Menu, ShellError> {
        auto impl = std::make_shared<Menu::Impl>();
        impl->menu.get() = new QMenu();
        for (const auto& item : items) {
            if (!item.impl || !item.impl->action.get()) {
                return fail(ShellError{"a menu entry no longer exists"});
            }
            impl->menu.get()->addAction(item.impl->action.get().data());
            connect_item(impl, item);
        }
        // The item list is stored for find_menu_item and insert_menu_item, which read it under
        // this mutex.
        MutexLock lock(impl->mutex);
        impl->items = items;
        return Menu{impl};
    });
}

// Separators are never found; with repeated ids the first match in menu order wins.
std::optional<MenuItem> find_menu_item(const Menu& menu, std::string_view id) {
    if (!menu.impl) return std::nullopt;
    MutexLock lock(menu.impl->mutex);
    for (const auto& item : menu.impl->items) {
        if (item.impl && item.impl->kind != MenuItem::Impl::Kind::separator &&
            item.impl->id == id) {
            return item;
        }
    }
    return std::nullopt;
}

Result<void, ShellError> insert_menu_item(const Menu& menu, const MenuItem& item,
                                          std::size_t position) {
    return call_on_main<void>([menu, item, position]() -> Result<void, ShellError> {
        if (!menu.impl || !menu.impl->menu.get())
            return fail(ShellError{"the menu no longer exists"});
        if (!item.impl || !item.impl->action.get()) {
            return fail(ShellError{"the menu entry no longer exists"});
        }
        // With no item at the position, before stays null and insertAction appends. With three
        // items, position 5 gives at = 3 and an append; position 1 puts the new entry in front of
        // the entry now at 1.
        QAction* before = nullptr;
        {
            MutexLock lock(menu.impl->mutex);
            auto& items = menu.impl->items;
            // Past the end appends.
            std::size_t at = std::min(position, items.size());
            if (at < items.size() && items[at].impl) before = items[at].impl->action.get().data();
            items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), item);
        }
        // The Qt change is made after the lock is released; the list and the QMenu are changed in
        // the same order.
        menu.impl->menu.get()->insertAction(before, item.impl->action.get().data());
        connect_item(menu.impl, item);
        return {};
    });
}

Result<void, ShellError> set_check_item_state(const MenuItem& item, bool checked) {
    return call_on_main<void>([item, checked]() -> Result<void, ShellError> {
        if (!item.impl || !item.impl->action.get()) {
            return fail(ShellError{"the menu entry no longer exists"});
        }
        // Only entries made by create_check_menu_item can be checked; others fail with their id in
        // the message.
        if (item.impl->kind != MenuItem::Impl::Kind::check) {
            return fail(ShellError{"the menu entry \"" + item.impl->id + "\" is no check item"});
        }
        item.impl->action.get()->setChecked(checked);
        return {};
    });
}

TrayBuilder create_tray_builder(std::string id) {
    auto impl = std::make_shared<TrayBuilder::Impl>();
    impl->id = std::move(id);
    return TrayBuilder{impl};
}

void set_tray_icon(TrayBuilder& builder, RgbaImage icon) {
    builder.impl->icon = copy_rgba_image(icon);
}

void set_tray_tooltip(TrayBuilder& builder, std::string tooltip) {
    builder.impl->tooltip = std::move(tooltip);
}

void set_tray_menu(TrayBuilder& builder, Menu menu) { builder.impl->menu = std::move(menu); }

void set_tray_menu_on_left_click(TrayBuilder& builder, bool open) {
    builder.impl->menu_on_left_click = open;
}

void set_tray_menu_handler(TrayBuilder& builder, TrayMenuHandler handler) {
    builder.impl->menu_handler = std::move(handler);
}

void set_tray_click_handler(TrayBuilder& builder, TrayClickHandler handler) {
    builder.impl->click_handler = std::move(handler);
}

// On the main thread: refuses a repeated id, converts the icon, gives the menu its handler, stores
// how to make the QSystemTrayIcon, registers the tray, and makes the icon now only if a tray of
// the right kind is there; otherwise follow_tray_host's callback makes it later.
Result<TrayIcon, ShellError> build_tray_icon(TrayBuilder builder, const AppHandle& app) {
    return call_on_main<TrayIcon>([builder, app]() -> Result<TrayIcon, ShellError> {
        const TrayBuilder::Impl& wanted = *builder.impl;
        {
            MutexLock lock(app.impl->registry_mutex);
            if (app.impl->trays.count(wanted.id) != 0) {
                return fail(
                    ShellError{"a tray icon with the id \"" + wanted.id + "\" already exists"});
            }
        }
        auto impl = std::make_shared<TrayIcon::Impl>();
        impl->id = wanted.id;
        impl->app = app;
        impl->menu = wanted.menu;
        QIcon image;
        if (wanted.icon) {
            auto converted = icon_from(*wanted.icon, app);
            if (!converted) return fail(converted.error());
            image = *converted;
        }
        QPointer<QMenu> menu;
        if (wanted.menu && wanted.menu->impl) {
            menu = wanted.menu->impl->menu.get();
            // The QPointer turns null once the QMenu has been destroyed.
            if (menu == nullptr) return fail(ShellError{"the tray's menu no longer exists"});
            TrayMenuHandler handler = wanted.menu_handler;
            // This replaces the menu's handler, so the menu's choices go to this tray's handler,
            // run through invoke_handler.
            wanted.menu->impl->on_item.get() = [app, handler](const std::string& id) {
                if (!handler) return;
                invoke_handler("the tray's menu handler", [&] { handler(app, MenuEvent{id}); });
            };
        }
        // The tray is captured weakly because this closure is stored in impl itself; a strong
        // capture would keep impl alive through its own member.
        impl->make.get() = [weak = std::weak_ptr<TrayIcon::Impl>(impl), image, menu,
                            tooltip = wanted.tooltip, on_click = wanted.click_handler,
                            menu_on_left_click = wanted.menu_on_left_click] {
            auto* icon = new QSystemTrayIcon();
            icon->setIcon(image);
            if (tooltip) icon->setToolTip(QString::fromStdString(*tooltip));
            if (menu) icon->setContextMenu(menu.data());
            QObject::connect(
                icon, &QSystemTrayIcon::activated, icon,
                [weak, on_click, menu_on_left_click,
                 menu](QSystemTrayIcon::ActivationReason reason) {
                    auto owner = weak.lock();
                    if (!owner) return;
                    std::optional<TrayIconEvent> event = activation_event(reason);
                    // With menu_on_left_click, a left click opens the menu at the cursor and still
                    // reaches the click handler.
                    if (reason == QSystemTrayIcon::Trigger && menu_on_left_click && menu) {
                        menu->popup(QCursor::pos());
                    }
                    if (event && on_click) {
                        invoke_handler("the tray's click handler",
                                       [&] { on_click(TrayIcon{owner}, *event); });
                    }
                });
            return icon;
        };
        {
            MutexLock lock(app.impl->registry_mutex);
            // Registered before follow_tray_host runs, so a tray that appears later finds this
            // icon among the waiting ones.
            app.impl->trays.emplace(wanted.id, impl);
        }
        const desktop::TrayHostState host = follow_tray_host(app);
        if (shown_on(host)) make_icon(*impl, host);
        return TrayIcon{impl};
    });
}

std::optional<TrayIcon> find_tray_icon(const AppHandle& app, std::string_view id) {
    if (!app.impl) return std::nullopt;
    MutexLock lock(app.impl->registry_mutex);
    auto it = app.impl->trays.find(std::string(id));
    if (it == app.impl->trays.end()) return std::nullopt;
    return TrayIcon{it->second};
}

Result<void, ShellError> set_tray_visible(const TrayIcon& tray, bool visible) {
    return call_on_main<void>([tray, visible]() -> Result<void, ShellError> {
        // Only a missing make counts as gone; an icon not yet made keeps the value and takes it
        // when made.
        if (!tray.impl || !tray.impl->make.get()) {
            return fail(ShellError{"the tray icon no longer exists"});
        }
        tray.impl->visible.get() = visible;
        // An icon still waiting for a tray takes it when it is made.
        if (tray.impl->icon.get()) tray.impl->icon.get()->setVisible(visible);
        return {};
    });
}

AppHandle tray_app_handle(const TrayIcon& tray) { return tray.impl ? tray.impl->app : AppHandle{}; }

// Off the main thread, or before a QCoreApplication exists, the stored answer is read, which stays
// true until follow_tray_host has run once; on the main thread this call may start following.
bool tray_host_available(const AppHandle& app) {
    if (!desktop::is_main_thread() || QCoreApplication::instance() == nullptr) {
        return TRAY_SHOWN.load();
    }
    return shown_on(follow_tray_host(app));
}

}  // namespace tolvek
