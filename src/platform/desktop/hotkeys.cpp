// The global hotkey service on X11. Each combination is a passive key grab on
// the root window, in the four states of NumLock and CapsLock, made on an X
// connection of the service's own. The grabs go through xcb's checked
// requests: each one's refusal comes back to the caller that made it, with no
// process-wide Xlib error handler (Qt installs and swaps its own) that could
// swallow a refusal and let a grab that failed pass for registered.
//
// Registration and clearing run on the caller's thread (the hotkey sync's)
// under the service's lock; a reader thread waits for the key events and
// hands each press and release to the main thread. A Wayland session has no
// global hotkeys: every registration there is refused.

#include "platform/hotkey.h"

#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/app_state.h"
#include "platform/desktop/main_thread.h"
#include "platform/desktop/shortcut_grammar.h"
#include "platform/desktop/x11_session.h"
#include "platform/outside_text.h"
#include "platform/portable/system_internal.h"
#include "platform/system.h"

namespace tolvek {

namespace {

constexpr std::uint8_t X_BAD_ACCESS = 10;
// Shift, Lock, Control and Mod1..Mod5; the rest of an event's state (mouse
// buttons, the keyboard group) plays no part in a combination.
constexpr std::uint16_t MODIFIER_BITS = 0xff;
constexpr std::uint16_t FALLBACK_ALT = XCB_MOD_MASK_1;
constexpr std::uint16_t FALLBACK_NUM_LOCK = XCB_MOD_MASK_2;
constexpr std::uint16_t FALLBACK_SUPER = XCB_MOD_MASK_4;
// How long a repeat's press may trail its release.
constexpr std::chrono::milliseconds PRESS_AFTER_RELEASE{20};

// Closed when the last of the service and its reader lets go of it, so the
// reader never waits on a connection that is gone.
struct XConnection {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;

    XConnection(xcb_connection_t* c, xcb_window_t r) : connection(c), root(r) {}
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;
    ~XConnection() { xcb_disconnect(connection); }
};

struct Grab {
    AppHandle app;
    std::string combination;  // as registered; the handler is given it
    ShortcutHandler handler;
    xcb_keycode_t keycode = 0;
    std::uint16_t modifiers = 0;
    std::uint16_t num_lock = 0;  // NumLock's bit when the grab was made
    bool held = false;           // between a press and its release
};

// The same combination with CapsLock and NumLock on or off: X matches a grab
// against the exact modifier state.
std::vector<std::uint16_t> lock_variants(std::uint16_t num_lock, std::uint16_t modifiers) {
    if (num_lock == 0 || (modifiers & num_lock) != 0) return {0, XCB_MOD_MASK_LOCK};
    return {0, XCB_MOD_MASK_LOCK, num_lock,
            static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | num_lock)};
}

template <class T>
struct FreeReply {
    void operator()(T* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

// The keyboard as the X server maps it now: the keysyms of each keycode, and
// which modifier bits Alt, Super and NumLock sit on.
struct KeyboardLayout {
    xcb_keycode_t first = 0;
    int per_keycode = 0;
    std::vector<xcb_keysym_t> keysyms;
    std::uint16_t alt = FALLBACK_ALT;
    std::uint16_t super = FALLBACK_SUPER;
    std::uint16_t num_lock = FALLBACK_NUM_LOCK;

    bool gives(xcb_keycode_t code, xcb_keysym_t keysym, int column) const {
        if (code < first || column >= per_keycode) return false;
        std::size_t index = static_cast<std::size_t>(code - first) * per_keycode + column;
        return index < keysyms.size() && keysyms[index] == keysym;
    }
    bool gives_any(xcb_keycode_t code, xcb_keysym_t keysym) const {
        for (int column = 0; column < per_keycode; ++column) {
            if (gives(code, keysym, column)) return true;
        }
        return false;
    }
};

struct KeyPlace {
    xcb_keycode_t keycode = 0;
    bool shifted = false;
};

// The first keycode that gives the keysym unshifted, else the first that
// gives it with Shift.
std::optional<KeyPlace> find_key(const KeyboardLayout& layout, xcb_keysym_t keysym) {
    const std::size_t count =
        layout.per_keycode == 0 ? 0 : layout.keysyms.size() / layout.per_keycode;
    for (int column = 0; column < 2; ++column) {
        for (std::size_t i = 0; i < count; ++i) {
            auto code = static_cast<xcb_keycode_t>(layout.first + i);
            if (layout.gives(code, keysym, column)) return KeyPlace{code, column == 1};
        }
    }
    return std::nullopt;
}

// Nothing when the server gave no answer.
std::optional<KeyboardLayout> read_layout(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    KeyboardLayout layout;
    layout.first = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto keyboard_cookie = xcb_get_keyboard_mapping(c, setup->min_keycode, count);
    auto modifier_cookie = xcb_get_modifier_mapping(c);
    Reply<xcb_get_keyboard_mapping_reply_t> keyboard(
        xcb_get_keyboard_mapping_reply(c, keyboard_cookie, nullptr));
    Reply<xcb_get_modifier_mapping_reply_t> modifiers(
        xcb_get_modifier_mapping_reply(c, modifier_cookie, nullptr));
    if (!keyboard || !modifiers) return std::nullopt;

    layout.per_keycode = keyboard->keysyms_per_keycode;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(keyboard.get());
    int length = xcb_get_keyboard_mapping_keysyms_length(keyboard.get());
    layout.keysyms.assign(keysyms, keysyms + length);

    std::optional<std::uint16_t> alt, super, num_lock;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers.get());
    const int per_modifier = modifiers->keycodes_per_modifier;
    // Rows 0..2 are Shift, Lock and Control; Mod1..Mod5 follow.
    for (int row = 3; row < 8; ++row) {
        const auto bit = static_cast<std::uint16_t>(1u << row);
        for (int j = 0; j < per_modifier; ++j) {
            xcb_keycode_t code = codes[row * per_modifier + j];
            if (code == 0) continue;
            if (!alt && (layout.gives_any(code, XK_Alt_L) || layout.gives_any(code, XK_Alt_R))) {
                alt = bit;
            }
            if (!super &&
                (layout.gives_any(code, XK_Super_L) || layout.gives_any(code, XK_Super_R))) {
                super = bit;
            }
            if (!num_lock && layout.gives_any(code, XK_Num_Lock)) num_lock = bit;
        }
    }
    layout.alt = alt.value_or(FALLBACK_ALT);
    layout.super = super.value_or(FALLBACK_SUPER);
    layout.num_lock = num_lock.value_or(FALLBACK_NUM_LOCK);
    return layout;
}

ShortcutError connection_lost() {
    return ShortcutError{"the connection to the X server for global hotkeys was lost"};
}

class HotkeyService : public std::enable_shared_from_this<HotkeyService> {
public:
    HotkeyService(std::string display, bool wayland)
        : display_(std::move(display)), wayland_(wayland) {}

    Result<void, ShortcutError> register_combination(const AppHandle& app,
                                                     const std::string& combination,
                                                     ShortcutHandler handler);
    Result<void, ShortcutError> unregister_all();

private:
    Result<std::shared_ptr<XConnection>, ShortcutError> connection_locked() TOLVEK_REQUIRES(mutex_);
    void drop_connection_locked() TOLVEK_REQUIRES(mutex_);
    void read_events(const std::shared_ptr<XConnection>& x);
    void deliver(const XConnection* from, const xcb_key_press_event_t& event, bool pressed);

    const std::string display_;  // DISPLAY when the service started; empty without X11
    const bool wayland_;         // a Wayland session, with XWayland or without
    Mutex mutex_;
    std::shared_ptr<XConnection> x_ TOLVEK_GUARDED_BY(mutex_);
    std::vector<Grab> grabs_ TOLVEK_GUARDED_BY(mutex_);
};

Result<std::shared_ptr<XConnection>, ShortcutError> HotkeyService::connection_locked() {
    if (x_ && xcb_connection_has_error(x_->connection) == 0) return x_;
    // A connection that broke took its grabs with it.
    drop_connection_locked();
    if (display_.empty()) {
        return fail(ShortcutError{
            "global hotkeys need an X11 session, and this one has none (DISPLAY is not set)"});
    }
    // XWayland takes a grab but hands it keys only while one of its own
    // windows has the focus: no hotkey for the rest of the desktop.
    if (wayland_) {
        return fail(ShortcutError{"global hotkeys need an X11 session, and this is a Wayland one"});
    }
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display_.c_str(), &screen_number);
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        return fail(
            ShortcutError{"global hotkeys: cannot connect to the X display \"" + display_ + "\""});
    }
    // Not for the programs this one starts.
    int fd = xcb_get_file_descriptor(c);
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) {
        xcb_disconnect(c);
        return fail(ShortcutError{"global hotkeys: the X display \"" + display_ +
                                  "\" has no screen " + std::to_string(screen_number)});
    }
    auto x = std::make_shared<XConnection>(c, screens.data->root);
    auto started =
        spawn_thread("hotkey_reader", [self = shared_from_this(), x] { self->read_events(x); });
    if (!started) {
        return fail(
            ShortcutError{"the hotkey reader could not be started: " + started.error().message});
    }
    x_ = x;
    return x;
}

void HotkeyService::drop_connection_locked() {
    x_.reset();
    grabs_.clear();
}

Result<void, ShortcutError> HotkeyService::register_combination(const AppHandle& app,
                                                                const std::string& combination,
                                                                ShortcutHandler handler) {
    auto shortcut = desktop::parse_shortcut(combination);
    if (!shortcut) return fail(shortcut.error());

    MutexLock lock(mutex_);
    auto x = connection_locked();
    if (!x) return fail(x.error());
    xcb_connection_t* c = (*x)->connection;
    const xcb_window_t root = (*x)->root;

    auto layout = read_layout(c);
    if (!layout) {
        if (xcb_connection_has_error(c) != 0) {
            drop_connection_locked();
            return fail(connection_lost());
        }
        return fail(ShortcutError{"the X server did not give its keyboard layout"});
    }
    auto place = find_key(*layout, shortcut->keysym);
    if (!place) {
        return fail(ShortcutError{"no key of the keyboard layout gives \"" + shortcut->key +
                                  "\" of the hotkey " + quote_outside_text(combination)});
    }
    std::uint16_t modifiers = 0;
    if (shortcut->modifiers & desktop::SHORTCUT_CTRL) modifiers |= XCB_MOD_MASK_CONTROL;
    if ((shortcut->modifiers & desktop::SHORTCUT_SHIFT) != 0 || place->shifted) {
        modifiers |= XCB_MOD_MASK_SHIFT;
    }
    if (shortcut->modifiers & desktop::SHORTCUT_ALT) modifiers |= layout->alt;
    if (shortcut->modifiers & desktop::SHORTCUT_SUPER) modifiers |= layout->super;

    for (const auto& grab : grabs_) {
        if (grab.keycode == place->keycode && grab.modifiers == modifiers) {
            return fail(ShortcutError{"the hotkey " + quote_outside_text(combination) +
                                      " is already registered, as " +
                                      quote_outside_text(grab.combination)});
        }
    }

    const auto variants = lock_variants(layout->num_lock, modifiers);
    std::vector<xcb_void_cookie_t> cookies;
    for (auto variant : variants) {
        cookies.push_back(xcb_grab_key_checked(c, 1, root, modifiers | variant, place->keycode,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    std::optional<std::uint8_t> refused;
    std::vector<std::uint16_t> taken;
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        if (xcb_generic_error_t* error = xcb_request_check(c, cookies[i])) {
            if (!refused) refused = error->error_code;
            std::free(error);
        } else {
            taken.push_back(variants[i]);
        }
    }
    if (xcb_connection_has_error(c) != 0) {
        drop_connection_locked();
        return fail(connection_lost());
    }
    if (refused) {
        // Half a combination is no use and would keep its keys from the
        // program that holds the rest.
        std::vector<xcb_void_cookie_t> undo;
        for (auto variant : taken) {
            undo.push_back(xcb_ungrab_key_checked(c, place->keycode, root, modifiers | variant));
        }
        for (auto cookie : undo) std::free(xcb_request_check(c, cookie));
        if (*refused == X_BAD_ACCESS) {
            return fail(ShortcutError{"another program holds the hotkey " +
                                      quote_outside_text(combination)});
        }
        return fail(ShortcutError{"the X server refused the hotkey " +
                                  quote_outside_text(combination) + " (X error " +
                                  std::to_string(*refused) + ")"});
    }
    grabs_.push_back(Grab{clone_app_handle(app), combination, std::move(handler), place->keycode,
                          modifiers, layout->num_lock, false});
    return {};
}

Result<void, ShortcutError> HotkeyService::unregister_all() {
    MutexLock lock(mutex_);
    if (grabs_.empty()) return {};
    if (!x_ || xcb_connection_has_error(x_->connection) != 0) {
        // The server let go of them with the connection.
        drop_connection_locked();
        return {};
    }
    xcb_connection_t* c = x_->connection;
    struct Pending {
        xcb_void_cookie_t cookie;
        const Grab* grab;
    };
    std::vector<Pending> pending;
    for (const auto& grab : grabs_) {
        for (auto variant : lock_variants(grab.num_lock, grab.modifiers)) {
            pending.push_back(
                {xcb_ungrab_key_checked(c, grab.keycode, x_->root, grab.modifiers | variant),
                 &grab});
        }
    }
    std::optional<ShortcutError> failure;
    for (const auto& [cookie, grab] : pending) {
        if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
            if (!failure) {
                failure = ShortcutError{"the X server did not release the hotkey " +
                                        quote_outside_text(grab->combination) + " (X error " +
                                        std::to_string(error->error_code) + ")"};
            }
            std::free(error);
        }
    }
    grabs_.clear();
    if (xcb_connection_has_error(c) != 0) drop_connection_locked();
    if (failure) return fail(*failure);
    return {};
}

bool is_key_event(const xcb_generic_event_t* event, std::uint8_t type) {
    return event != nullptr && (event->response_type & 0x7f) == type;
}

void HotkeyService::read_events(const std::shared_ptr<XConnection>& x) {
    xcb_generic_event_t* next = nullptr;
    // The key and time of the last release handed on, to know a repeat's
    // press that came too late to be paired with it.
    std::optional<std::pair<xcb_keycode_t, xcb_timestamp_t>> last_release;
    for (;;) {
        xcb_generic_event_t* event = next != nullptr ? next : xcb_wait_for_event(x->connection);
        next = nullptr;
        if (event == nullptr) break;  // the connection is gone
        if (is_key_event(event, XCB_KEY_PRESS) && last_release) {
            const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
            if (press->detail == last_release->first && press->time == last_release->second) {
                std::free(event);
                continue;
            }
        }
        if (is_key_event(event, XCB_KEY_RELEASE)) {
            // The server repeats a held key as a release and a press of the
            // same time; the handler hears one press per physical press. The
            // press may still be on its way when the release is read.
            next = xcb_poll_for_event(x->connection);
            if (next == nullptr) {
                const int fd = xcb_get_file_descriptor(x->connection);
                if (posix::poll_until(fd, POLLIN, posix::deadline_after(PRESS_AFTER_RELEASE)) > 0) {
                    next = xcb_poll_for_event(x->connection);
                }
            }
            if (is_key_event(next, XCB_KEY_PRESS)) {
                const auto* release = reinterpret_cast<const xcb_key_release_event_t*>(event);
                const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(next);
                if (press->detail == release->detail && press->time == release->time) {
                    std::free(event);
                    std::free(next);
                    next = nullptr;
                    continue;
                }
            }
        }
        if (is_key_event(event, XCB_KEY_PRESS) || is_key_event(event, XCB_KEY_RELEASE)) {
            const auto& key = *reinterpret_cast<const xcb_key_press_event_t*>(event);
            const bool pressed = is_key_event(event, XCB_KEY_PRESS);
            last_release = pressed ? std::nullopt : std::optional(std::pair(key.detail, key.time));
            deliver(x.get(), key, pressed);
        }
        std::free(event);
    }
    MutexLock lock(mutex_);
    if (x_ == x) drop_connection_locked();
}

void HotkeyService::deliver(const XConnection* from, const xcb_key_press_event_t& event,
                            bool pressed) {
    AppHandle app;
    std::string combination;
    ShortcutHandler handler;
    {
        MutexLock lock(mutex_);
        if (x_.get() != from) return;
        Grab* found = nullptr;
        for (auto& grab : grabs_) {
            if (grab.keycode != event.detail) continue;
            if (pressed) {
                // While a grab is active every key comes here; only the
                // combination itself counts.
                auto state = static_cast<std::uint16_t>(event.state & MODIFIER_BITS &
                                                        ~(XCB_MOD_MASK_LOCK | grab.num_lock));
                if (state != grab.modifiers || grab.held) continue;
            } else if (!grab.held) {
                continue;
            }
            found = &grab;
            break;
        }
        if (found == nullptr) return;
        found->held = pressed;
        app = found->app;
        combination = found->combination;
        handler = found->handler;
    }
    if (!handler) return;
    const ShortcutEvent shortcut_event{pressed ? ShortcutState::pressed : ShortcutState::released};
    // Once the loop has ended nobody is there to hear it.
    (void)desktop::post_to_main([app, combination, handler, shortcut_event] {
        desktop::invoke_handler("the hotkey handler",
                                [&] { handler(app, combination, shortcut_event); });
    });
}

// The service, kept in the application's managed state from the start on.
struct GlobalShortcuts {
    std::shared_ptr<HotkeyService> service;
};

Result<std::shared_ptr<HotkeyService>, ShortcutError> service_of(const AppHandle& app) {
    auto state = try_get_managed_state<GlobalShortcuts>(app);
    if (!state || !state->service) {
        return fail(ShortcutError{"the global hotkey service is not running"});
    }
    return state->service;
}

}  // namespace

Plugin init_global_shortcuts() {
    auto impl = std::make_shared<Plugin::Impl>();
    impl->name = "global-shortcut";
    // Without an X display the service still starts: the program runs, and
    // each registration says why it cannot be made.
    impl->on_start = [](const AppHandle& app) -> Result<void, ShellError> {
        const char* display = std::getenv("DISPLAY");
        manage_state(app, GlobalShortcuts{std::make_shared<HotkeyService>(
                              display ? display : "", desktop::in_wayland_session())});
        return {};
    };
    return Plugin{impl};
}

Result<void, ShortcutError> unregister_all_shortcuts(const AppHandle& app) {
    auto service = service_of(app);
    if (!service) return fail(service.error());
    return (*service)->unregister_all();
}

Result<void, ShortcutError> register_shortcut(const AppHandle& app, const std::string& combination,
                                              ShortcutHandler handler) {
    auto service = service_of(app);
    if (!service) return fail(service.error());
    return (*service)->register_combination(app, combination, std::move(handler));
}

std::string format_shortcut_error(const ShortcutError& error) { return error.message; }

}  // namespace tolvek
