// The tray: a QSystemTrayIcon with a QMenu. Qt exports it as a
// StatusNotifierItem with its com.canonical.dbusmenu menu when a watcher is on
// the session bus, and as an XEmbed icon otherwise; the menu's actions fire
// the same way whichever of the two delivers the click.

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "platform/desktop/app_state.h"
#include "platform/desktop/main_thread.h"
#include "platform/tray.h"

namespace tolvek {

namespace {

using desktop::call_on_main;
using desktop::invoke_handler;

// Menu texts carry no accelerators: an ampersand is shown as itself.
QString plain_text(const std::string& text) {
    return QString::fromStdString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// The actions belong to no widget; they live as long as the process.
Result<MenuItem, ShellError> make_item(std::string id, MenuItem::Impl::Kind kind,
                                       std::function<void(QAction&)> setup) {
    return call_on_main<MenuItem>(
        [id = std::move(id), kind, setup = std::move(setup)]() -> Result<MenuItem, ShellError> {
            auto impl = std::make_shared<MenuItem::Impl>();
            impl->id = id;
            impl->kind = kind;
            impl->action = new QAction();
            setup(*impl->action);
            return MenuItem{impl};
        });
}

// A chosen entry reaches the handler of whichever tray holds the menu.
void connect_item(const std::shared_ptr<Menu::Impl>& menu, const MenuItem& item) {
    if (!item.impl || !item.impl->action || item.impl->kind == MenuItem::Impl::Kind::separator) {
        return;
    }
    std::weak_ptr<Menu::Impl> weak = menu;
    std::string id = item.impl->id;
    QObject::connect(item.impl->action.data(), &QAction::triggered, menu->menu.data(), [weak, id] {
        auto owner = weak.lock();
        if (owner && owner->on_item) owner->on_item(id);
    });
}

Result<QIcon, ShellError> icon_from(const RgbaImage& image) {
    auto pixels = image.rgba();
    if (image.width == 0 || image.height == 0 ||
        pixels.size() != std::size_t{image.width} * image.height * 4) {
        return fail(ShellError{"the icon's pixels do not match its size"});
    }
    const QImage view(pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                      static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888);
    return QIcon(QPixmap::fromImage(view.copy()));
}

TrayIconEvent click(TrayIconEvent::Button button) {
    TrayIconEvent event;
    event.kind = TrayIconEvent::Kind::click;
    event.button = button;
    event.state = TrayIconEvent::ButtonState::released;
    return event;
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

Result<Menu, ShellError> create_menu(const AppHandle&, std::vector<MenuItem> items) {
    return call_on_main<Menu>([items = std::move(items)]() -> Result<Menu, ShellError> {
        auto impl = std::make_shared<Menu::Impl>();
        impl->menu = new QMenu();
        for (const auto& item : items) {
            if (!item.impl || !item.impl->action) {
                return fail(ShellError{"a menu entry no longer exists"});
            }
            impl->menu->addAction(item.impl->action.data());
            connect_item(impl, item);
        }
        std::lock_guard lock(impl->mutex);
        impl->items = items;
        return Menu{impl};
    });
}

std::optional<MenuItem> find_menu_item(const Menu& menu, std::string_view id) {
    if (!menu.impl) return std::nullopt;
    std::lock_guard lock(menu.impl->mutex);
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
        if (!menu.impl || !menu.impl->menu) return fail(ShellError{"the menu no longer exists"});
        if (!item.impl || !item.impl->action) {
            return fail(ShellError{"the menu entry no longer exists"});
        }
        QAction* before = nullptr;
        {
            std::lock_guard lock(menu.impl->mutex);
            auto& items = menu.impl->items;
            // Past the end appends.
            std::size_t at = std::min(position, items.size());
            if (at < items.size() && items[at].impl) before = items[at].impl->action.data();
            items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), item);
        }
        menu.impl->menu->insertAction(before, item.impl->action.data());
        connect_item(menu.impl, item);
        return {};
    });
}

Result<void, ShellError> set_check_item_state(const MenuItem& item, bool checked) {
    return call_on_main<void>([item, checked]() -> Result<void, ShellError> {
        if (!item.impl || !item.impl->action) {
            return fail(ShellError{"the menu entry no longer exists"});
        }
        if (item.impl->kind != MenuItem::Impl::Kind::check) {
            return fail(ShellError{"the menu entry \"" + item.impl->id + "\" is no check item"});
        }
        item.impl->action->setChecked(checked);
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

Result<TrayIcon, ShellError> build_tray_icon(TrayBuilder builder, const AppHandle& app) {
    return call_on_main<TrayIcon>([builder, app]() -> Result<TrayIcon, ShellError> {
        const TrayBuilder::Impl& wanted = *builder.impl;
        {
            std::lock_guard lock(app.impl->registry_mutex);
            if (app.impl->trays.count(wanted.id) != 0) {
                return fail(
                    ShellError{"a tray icon with the id \"" + wanted.id + "\" already exists"});
            }
        }
        auto impl = std::make_shared<TrayIcon::Impl>();
        impl->id = wanted.id;
        impl->app = app;
        impl->menu = wanted.menu;
        auto* icon = new QSystemTrayIcon();
        impl->icon = icon;
        if (wanted.icon) {
            auto converted = icon_from(*wanted.icon);
            if (!converted) {
                delete icon;
                return fail(converted.error());
            }
            icon->setIcon(*converted);
        }
        if (wanted.tooltip) icon->setToolTip(QString::fromStdString(*wanted.tooltip));

        QPointer<QMenu> menu;
        if (wanted.menu && wanted.menu->impl) {
            menu = wanted.menu->impl->menu;
            if (menu == nullptr) {
                delete icon;
                return fail(ShellError{"the tray's menu no longer exists"});
            }
            icon->setContextMenu(menu.data());
            TrayMenuHandler handler = wanted.menu_handler;
            wanted.menu->impl->on_item = [app, handler](const std::string& id) {
                if (!handler) return;
                invoke_handler("the tray's menu handler", [&] { handler(app, MenuEvent{id}); });
            };
        }

        TrayIcon tray{impl};
        TrayClickHandler on_click = wanted.click_handler;
        const bool menu_on_left_click = wanted.menu_on_left_click;
        QObject::connect(
            icon, &QSystemTrayIcon::activated, icon,
            [tray, on_click, menu_on_left_click, menu](QSystemTrayIcon::ActivationReason reason) {
                std::optional<TrayIconEvent> event;
                switch (reason) {
                    case QSystemTrayIcon::Trigger:
                        event = click(TrayIconEvent::Button::left);
                        if (menu_on_left_click && menu) menu->popup(QCursor::pos());
                        break;
                    case QSystemTrayIcon::DoubleClick:
                        event = TrayIconEvent{TrayIconEvent::Kind::double_click,
                                              TrayIconEvent::Button::left,
                                              TrayIconEvent::ButtonState::released};
                        break;
                    case QSystemTrayIcon::MiddleClick:
                        event = click(TrayIconEvent::Button::middle);
                        break;
                    case QSystemTrayIcon::Context:
                        event = click(TrayIconEvent::Button::right);
                        break;
                    default:
                        break;
                }
                if (event && on_click) {
                    invoke_handler("the tray's click handler", [&] { on_click(tray, *event); });
                }
            });
        icon->show();
        {
            std::lock_guard lock(app.impl->registry_mutex);
            app.impl->trays.emplace(wanted.id, impl);
        }
        return tray;
    });
}

std::optional<TrayIcon> find_tray_icon(const AppHandle& app, std::string_view id) {
    if (!app.impl) return std::nullopt;
    std::lock_guard lock(app.impl->registry_mutex);
    auto it = app.impl->trays.find(std::string(id));
    if (it == app.impl->trays.end()) return std::nullopt;
    return TrayIcon{it->second};
}

Result<void, ShellError> set_tray_visible(const TrayIcon& tray, bool visible) {
    return call_on_main<void>([tray, visible]() -> Result<void, ShellError> {
        if (!tray.impl || !tray.impl->icon)
            return fail(ShellError{"the tray icon no longer exists"});
        tray.impl->icon->setVisible(visible);
        return {};
    });
}

AppHandle tray_app_handle(const TrayIcon& tray) { return tray.impl ? tray.impl->app : AppHandle{}; }

}  // namespace tolvek
