// The global hotkey service against a real X server: run under
// tests/desktop/run-under-xvfb.sh with the role "x", or by itself with the
// role "no-display". Each role runs the application without windows; its
// setup hook starts a thread that registers combinations as the hotkey sync
// does (from a background thread), presses keys with xdotool, and plays the
// other program that holds a combination on an X connection of its own.
//
//   x           registration, presses and releases on the main thread, the
//               NumLock and CapsLock states, a held key's repeats, a
//               combination another client holds, clearing, key names
//   no-display  a session without DISPLAY: registration fails and says why

#include <X11/keysym.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/app_context.h"
#include "config/app_context_builder.h"
#include "platform/hotkey.h"
#include "platform/shell.h"
#include "platform/system.h"

// The process environment, handed unchanged to each spawned xdotool so it talks to the same
// DISPLAY.
extern char** environ;

namespace {

using namespace tolvek;
using namespace std::chrono_literals;

// ---- Checks ---------------------------------------------------------------------

std::atomic<int> PASSED{0};
// Shared by the stage thread and the final report; atomic because check may run on any thread.
std::atomic<int> FAILED{0};

// Records one expectation. On failure it also prints the detail, which callers fill with what was
// actually heard or with the error text.
void check(bool ok, const std::string& what, const std::string& detail = {}) {
    if (ok) {
        ++PASSED;
        std::cout << "ok: " << what << std::endl;
        return;
    }
    ++FAILED;
    std::cout << "FAILED: " << what << (detail.empty() ? "" : " (" + detail + ")") << std::endl;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// ---- What the handler heard --------------------------------------------------------

struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;  // "<combination> pressed|released", "!main" when off it
    // Set by the setup hook before the stage thread starts, and only read afterwards.
    std::thread::id main_thread;
};
// Allocated once and never freed, so no destructor runs at exit while the detached stage thread or
// the handler could still use it.
Heard& heard() {
    static auto* state = new Heard;
    return *state;
}

// Called for each registered combination. Appends one line under the lock and wakes
// heard_before_sentinel. A call off the main thread adds " !main", which makes the exact
// comparisons fail and also keeps the sentinel pair from matching.
void on_shortcut(const AppHandle&, const std::string& combination, const ShortcutEvent& event) {
    std::lock_guard lock(heard().mutex);
    std::string text =
        combination + (event.state == ShortcutState::pressed ? " pressed" : " released");
    if (std::this_thread::get_id() != heard().main_thread) text += " !main";
    heard().events.push_back(text);
    heard().changed.notify_all();
}

// Renders a list as "[a, b]" for failure details.
std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : ", ") + t;
    return "[" + out + "]";
}

// ---- xdotool ---------------------------------------------------------------------------

bool run(const std::vector<std::string>& args) {
    // posix_spawnp needs mutable char* arguments ending in a null pointer, so the strings are
    // copied first. The program is looked up on PATH.
    std::vector<std::string> texts = args;
    std::vector<char*> argv;
    for (auto& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // Retries the wait when a signal interrupts it, so the status is read only after the child has
    // ended.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // True only for a normal exit with status 0; a crash or a failed spawn gives false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Puts the program name first, as argv[0].
bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return run(args);
}

// ---- The sentinel ---------------------------------------------------------------------

// A combination that the stages keep registered and press after the keys they
// try: the handler hears the presses in the order the X server sends them, so
// once the sentinel's are heard, so is everything that came before.
constexpr const char* SENTINEL = "Ctrl+Shift+Z";

Result<void, ShortcutError> register_sentinel(const AppHandle& app) {
    return register_shortcut(app, SENTINEL, on_shortcut);
}

// What was heard before the sentinel's press and release, which it waits for.
std::vector<std::string> heard_before_sentinel() {
    // Presses the sentinel and waits up to 20 seconds for its press and release to be the last two
    // events. All events are copied and cleared under the lock, so the next check starts from an
    // empty list. On success the sentinel pair is dropped; on timeout a marker is appended so any
    // exact comparison fails visibly. Example: events [Ctrl+Alt+K pressed, Ctrl+Alt+K released,
    // Ctrl+Shift+Z pressed, Ctrl+Shift+Z released] yield the first two.
    xdotool({"key", "ctrl+shift+z"});
    const std::vector<std::string> tail{std::string(SENTINEL) + " pressed",
                                        std::string(SENTINEL) + " released"};
    std::unique_lock lock(heard().mutex);
    auto& events = heard().events;
    const bool came = heard().changed.wait_for(lock, 20s, [&] {
        return events.size() >= 2 && std::equal(tail.begin(), tail.end(), events.end() - 2);
    });
    std::vector<std::string> before = events;
    events.clear();
    if (came) {
        before.resize(before.size() - 2);
    } else {
        before.push_back("(no sentinel)");
    }
    return before;
}

// Requires exactly one press and then one release of the combination since the last check, and
// nothing else.
void expect_press_and_release(const std::string& combination, const std::string& what) {
    const std::vector<std::string> expected{combination + " pressed", combination + " released"};
    auto events = heard_before_sentinel();
    check(events == expected, what, "heard " + joined(events));
}

// ---- The other program: a client of its own that grabs keys ----------------------------

class OtherClient {
public:
    // Opens a second X connection from DISPLAY, separate from the application's. The first
    // screen's root window is looked up only when the connection succeeded.
    OtherClient() {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_) == 0) {
            root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        }
    }
    ~OtherClient() { xcb_disconnect(connection_); }
    bool ok() const { return xcb_connection_has_error(connection_) == 0; }

    // Fetches the whole keyboard mapping and returns the first keycode whose first keysym column
    // matches, or 0 when none matches or no reply comes. Entries come keysyms_per_keycode at a
    // time, so index i belongs to keycode min_keycode + i / per; with min_keycode 8 and 4 per
    // keycode, index 12 is keycode 11. Only column 0 is compared, so a keysym reached only with
    // Shift is not found.
    xcb_keycode_t keycode(xcb_keysym_t keysym) const {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto* reply = xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count), nullptr);
        if (reply == nullptr) return 0;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        const int length = xcb_get_keyboard_mapping_keysyms_length(reply);
        xcb_keycode_t found = 0;
        for (int i = 0; i < length && found == 0; ++i) {
            if (i % reply->keysyms_per_keycode == 0 && syms[i] == keysym) {
                found =
                    static_cast<xcb_keycode_t>(setup->min_keycode + i / reply->keysyms_per_keycode);
            }
        }
        std::free(reply);
        return found;
    }

    // The X error code, or 0 when the grab was made.
    int grab(xcb_keysym_t keysym, std::uint16_t modifiers) {
        // A checked request, so error_of can wait for the server's verdict. The grab is on the
        // root window with asynchronous pointer and keyboard modes.
        auto cookie = xcb_grab_key_checked(connection_, 1, root_, modifiers, keycode(keysym),
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        return error_of(cookie);
    }
    int ungrab(xcb_keysym_t keysym, std::uint16_t modifiers) {
        return error_of(xcb_ungrab_key_checked(connection_, keycode(keysym), root_, modifiers));
    }

    // Reads the current modifier bits from a pointer query; the low byte holds Shift, Lock,
    // Control and Mod1 to Mod5. Returns 0xffff when no reply comes.
    std::uint16_t modifier_state() {
        auto* reply =
            xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
        if (reply == nullptr) return 0xffff;
        std::uint16_t mask = reply->mask;
        std::free(reply);
        return mask & 0xff;
    }

    // Key events that reached this client, waiting up to the limit for the first.
    std::vector<std::uint8_t> drain_key_events(std::chrono::milliseconds limit) {
        std::vector<std::uint8_t> types;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Polls without blocking until the deadline, even after events arrive, sleeping 20 ms
            // between rounds. The high bit of response_type marks an event sent by another client
            // and is masked off before the type is compared.
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                std::uint8_t type = event->response_type & 0x7f;
                if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) types.push_back(type);
                std::free(event);
            }
            std::this_thread::sleep_for(20ms);
        }
        return types;
    }

private:
    // Blocks until the server has handled the request, then returns its error code and frees the
    // error.
    int error_of(xcb_void_cookie_t cookie) {
        xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
        if (error == nullptr) return 0;
        int code = error->error_code;
        std::free(error);
        return code;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
};

// X's BadAccess error code, the answer to a grab that conflicts with one another client holds.
constexpr int BAD_ACCESS = 10;
// Xvfb's keymap: Alt on Mod1, NumLock on Mod2, Super on Mod4.
constexpr std::uint16_t CTRL_ALT = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
constexpr std::uint16_t NUM_LOCK = XCB_MOD_MASK_2;

// ---- The stages -----------------------------------------------------------------------

void refused_texts(const AppHandle& app) {
    // Each text lacks a key, names an unknown key or has two keys. Each one must fail as a parse
    // error that quotes the text.
    for (const char* text : {"", "Ctrl+Alt+", "Ctrl+Alt", "Ctrl+Nope", "Ctrl+A+B"}) {
        auto registered = register_shortcut(app, text, on_shortcut);
        check(
            !registered.ok() && contains(format_shortcut_error(registered.error()),
                                         "the hotkey \"" + std::string(text) + "\" cannot be read"),
            "\"" + std::string(text) + "\" is a parse error naming the text",
            registered.ok() ? "registered" : format_shortcut_error(registered.error()));
    }
}

void presses_reach_the_main_thread(const AppHandle& app, OtherClient& other) {
    check(register_sentinel(app).ok(), "the sentinel is registered");
    auto registered = register_shortcut(app, "Ctrl+Alt+K", on_shortcut);
    check(registered.ok(), "\"Ctrl+Alt+K\" is registered",
          registered.ok() ? "" : format_shortcut_error(registered.error()));
    // The other client's grab failing with BadAccess shows that the program holds the combination,
    // both with no locks and with CapsLock and NumLock together.
    check(other.grab(XK_k, CTRL_ALT) == BAD_ACCESS &&
              other.grab(XK_k, CTRL_ALT | XCB_MOD_MASK_LOCK | NUM_LOCK) == BAD_ACCESS,
          "the X server holds \"Ctrl+Alt+K\" for the program, also with both locks on");

    // --clearmodifiers releases any modifiers still held from earlier input, so only ctrl+alt+k is
    // active.
    xdotool({"key", "--clearmodifiers", "ctrl+alt+k"});
    expect_press_and_release("Ctrl+Alt+K",
                             "a press of ctrl+alt+k is heard on the main thread, then its release");

    // Lock keys toggle, so this sequence turns NumLock on, then both on, then CapsLock alone, then
    // both off. The combination is checked in each of the first three states.
    xdotool({"key", "Num_Lock"});
    check((other.modifier_state() & NUM_LOCK) != 0, "NumLock is on");
    xdotool({"key", "ctrl+alt+k"});
    expect_press_and_release("Ctrl+Alt+K", "with NumLock on the combination is heard");
    xdotool({"key", "Caps_Lock"});
    check((other.modifier_state() & XCB_MOD_MASK_LOCK) != 0, "CapsLock is on");
    xdotool({"key", "ctrl+alt+k"});
    expect_press_and_release("Ctrl+Alt+K", "with NumLock and CapsLock on it is heard");
    xdotool({"key", "Num_Lock"});
    xdotool({"key", "ctrl+alt+k"});
    expect_press_and_release("Ctrl+Alt+K", "with CapsLock alone on it is heard");
    xdotool({"key", "Caps_Lock"});
    check((other.modifier_state() & (NUM_LOCK | XCB_MOD_MASK_LOCK)) == 0, "both locks are off");

    // An extra Shift and a missing Alt must not match, so matching requires the exact modifiers
    // apart from the locks.
    xdotool({"key", "ctrl+alt+shift+k"});
    xdotool({"key", "ctrl+k"});
    auto others = heard_before_sentinel();
    check(others.empty(), "other combinations of the key are not heard", joined(others));
}

void a_held_key_is_one_press(OtherClient& other) {
    // First that the server repeats a held key at all, on a combination of
    // the other client's: else this stage would prove nothing.
    check(other.grab(XK_l, CTRL_ALT) == 0, "the other client grabs ctrl+alt+l");
    // Discards events left over from earlier steps before counting.
    other.drain_key_events(100ms);
    xdotool({"keydown", "ctrl+alt+l"});
    std::this_thread::sleep_for(1500ms);
    xdotool({"keyup", "l"});
    xdotool({"keyup", "ctrl+alt"});
    // One press and one release would be two events, so more than four means the server repeated
    // the held key.
    auto raw = other.drain_key_events(500ms);
    check(raw.size() > 4, "the X server repeats a held key",
          std::to_string(raw.size()) + " key events");
    // Frees the combination so later steps start without the other client's grab.
    other.ungrab(XK_l, CTRL_ALT);

    xdotool({"keydown", "ctrl+alt+k"});
    std::this_thread::sleep_for(1500ms);
    xdotool({"keyup", "k"});
    xdotool({"keyup", "ctrl+alt"});
    expect_press_and_release("Ctrl+Alt+K", "a held combination is one press and one release");
}

void a_combination_another_client_holds(const AppHandle& app, OtherClient& other) {
    // Only the NumLock state, so that the program's grab of the others has
    // to be taken back.
    check(other.grab(XK_j, CTRL_ALT | NUM_LOCK) == 0,
          "the other client grabs ctrl+alt+j (NumLock)");
    // One of the four lock states being held elsewhere is enough to make the whole registration
    // fail.
    auto refused = register_shortcut(app, "Ctrl+Alt+J", on_shortcut);
    check(!refused.ok() && format_shortcut_error(refused.error()) ==
                               "another program holds the hotkey \"Ctrl+Alt+J\"",
          "a combination another client holds is a registration error",
          refused.ok() ? "registered" : format_shortcut_error(refused.error()));
    // Both states were free before, so these grabs succeeding shows that the failed registration
    // released what it had grabbed. The other client keeps these grabs until the loop below.
    check(other.grab(XK_j, CTRL_ALT) == 0 && other.grab(XK_j, CTRL_ALT | XCB_MOD_MASK_LOCK) == 0,
          "the refused registration took back the states it had grabbed");

    // Also clears the sentinel and Ctrl+Alt+K from the earlier stage, which is why the sentinel is
    // registered again below.
    auto cleared = unregister_all_shortcuts(app);
    check(cleared.ok(), "unregister_all_shortcuts succeeds",
          cleared.ok() ? "" : format_shortcut_error(cleared.error()));
    check(other.grab(XK_k, CTRL_ALT) == 0, "after clearing, another client can grab ctrl+alt+k");
    other.ungrab(XK_k, CTRL_ALT);
    check(register_sentinel(app).ok(), "the sentinel is registered again");
    xdotool({"key", "ctrl+alt+k"});
    auto after = heard_before_sentinel();
    check(after.empty(), "a cleared combination is no longer heard", joined(after));

    auto still = register_shortcut(app, "Ctrl+Alt+J", on_shortcut);
    check(!still.ok(), "clearing left the other client's grab alone");
    // Releases every lock state of ctrl+alt+j: the three grabbed above and the one never grabbed.
    const std::uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, NUM_LOCK, XCB_MOD_MASK_LOCK | NUM_LOCK};
    for (std::uint16_t lock : locks) {
        other.ungrab(XK_j, static_cast<std::uint16_t>(CTRL_ALT | lock));
    }
    auto freed = register_shortcut(app, "Ctrl+Alt+J", on_shortcut);
    check(freed.ok(), "once the other client lets go, the combination registers",
          freed.ok() ? "" : format_shortcut_error(freed.error()));
    // Another spelling of the same combination must be treated as a duplicate of Ctrl+Alt+J.
    auto twice = register_shortcut(app, "control+option+KeyJ", on_shortcut);
    check(!twice.ok() && contains(format_shortcut_error(twice.error()), "already registered"),
          "a second spelling of a registered combination is refused");
    xdotool({"key", "ctrl+alt+j"});
    // The event carries "Ctrl+Alt+J", the spelling that was registered, not the refused one.
    expect_press_and_release("Ctrl+Alt+J", "the handler is given the text it was registered with");
    check(unregister_all_shortcuts(app).ok(), "clearing again succeeds");
}

void key_names_reach_their_keys(const AppHandle& app) {
    check(register_sentinel(app).ok(), "the sentinel is registered again");
    struct Case {
        const char* combination;
        const char* keys;  // as xdotool names them
    };
    // Each combination stays registered while the next is added and pressed, so each check also
    // shows that a new key does not set off an earlier one.
    const Case cases[] = {
        {"Ctrl+Alt+Plus", "ctrl+alt+plus"},  // a key the layout gives with Shift
        {"Super+F5", "super+F5"},
        {"Shift+Alt+Digit3", "shift+alt+3"},
        {"Ctrl+Alt+ArrowLeft", "ctrl+alt+Left"},
        {"Ctrl+Alt+/", "ctrl+alt+slash"},
    };
    for (const auto& c : cases) {
        auto registered = register_shortcut(app, c.combination, on_shortcut);
        check(registered.ok(), std::string("\"") + c.combination + "\" is registered",
              registered.ok() ? "" : format_shortcut_error(registered.error()));
        xdotool({"key", "--clearmodifiers", c.keys});
        expect_press_and_release(c.combination, std::string(c.keys) + " is heard");
    }
    // Clearing a second time, with nothing registered, must still succeed.
    check(unregister_all_shortcuts(app).ok(), "clearing several combinations succeeds");
    check(unregister_all_shortcuts(app).ok(), "clearing with nothing registered succeeds");
}

// Runs on the detached stage thread. The order matters: the sentinel and Ctrl+Alt+K registered in
// the second stage stay registered through the held-key stage and are cleared in the fourth. The
// process ends through exit_app, with 0 only if no check failed.
void x_stages(AppHandle app) {
    OtherClient other;
    check(other.ok(), "the other client connects to the X server");
    if (other.ok()) {
        refused_texts(app);
        presses_reach_the_main_thread(app, other);
        a_held_key_is_one_press(other);
        a_combination_another_client_holds(app, other);
        key_names_reach_their_keys(app);
    }
    std::cout << PASSED.load() << " passed, " << FAILED.load() << " failed" << std::endl;
    exit_app(app, FAILED.load() == 0 ? 0 : 1);
}

// main has unset DISPLAY for this role, so registration must fail with this exact explanation. A
// malformed text must still be reported as unreadable.
void no_display_stages(AppHandle app) {
    auto registered = register_shortcut(app, "Ctrl+Alt+S", on_shortcut);
    check(!registered.ok() &&
              format_shortcut_error(registered.error()) ==
                  "global hotkeys need an X11 session, and this one has none (DISPLAY is not set)",
          "without DISPLAY registration fails and says why",
          registered.ok() ? "registered" : format_shortcut_error(registered.error()));
    auto bad = register_shortcut(app, "Ctrl+", on_shortcut);
    check(!bad.ok() && contains(format_shortcut_error(bad.error()), "cannot be read"),
          "a text that does not parse is still named as such");
    check(unregister_all_shortcuts(app).ok(), "clearing with nothing registered succeeds");
    std::cout << PASSED.load() << " passed, " << FAILED.load() << " failed" << std::endl;
    exit_app(app, FAILED.load() == 0 ? 0 : 1);
}

// ---- The application --------------------------------------------------------------------

ShellContext windowless_context() {
    // Builds the context on a new thread with an 8 MiB stack and waits for it. A thread that
    // cannot start aborts the process; a failed build exits with status 2.
    auto started = spawn_thread_with_stack<AppContext>(8 * 1024 * 1024, "hotkey-context", [] {
        return build_app_context_from(built_in_values(), EmbeddedAssets{});
    });
    if (!started) std::abort();
    auto joined = join_thread(std::move(*started));
    if (!joined) {
        std::cerr << "hotkey smoke: the context failed: " << joined.error().message << std::endl;
        std::exit(2);
    }
    ShellContext context = make_shell_context(std::move(*joined));
    // With its windows removed, the application runs without any.
    context.windows.clear();
    return context;
}

// The setup hook records its own thread as the main thread and starts the stages on a detached
// thread with a cloned handle. The stages end the process through exit_app, so run_app returning
// at all is reported and turned into status 3.
int run_stages(void (*stages)(AppHandle)) {
    AppBuilder builder = create_app_builder();
    add_plugin(builder, init_global_shortcuts());
    set_setup_hook(builder, [stages](AppHandle& app) -> Result<void, ShellError> {
        heard().main_thread = std::this_thread::get_id();
        std::thread(stages, clone_app_handle(app)).detach();
        return {};
    });
    auto ran = run_app(std::move(builder), windowless_context());
    std::cerr << "hotkey smoke: run_app returned: "
              << (ran.ok() ? std::string("ok") : format_shell_error(ran.error())) << std::endl;
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    set_command_line(argc, argv);
    // The role is "x" when no argument is given.
    const std::string role = argc > 1 ? argv[1] : "x";
    if (role == "no-display") {
        // A session without X11, as a Wayland one is to this service.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // Runs after the environment changes above, so it already sees them.
    prepare_process();
    if (role == "x") return run_stages(x_stages);
    if (role == "no-display") return run_stages(no_display_stages);
    // Any other role is a usage error, with status 2.
    std::cerr << "unknown role " << role << std::endl;
    return 2;
}
