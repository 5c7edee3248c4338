// The desktop notification service and the notifier's stand-in against a
// notification server on a private session bus (tests/desktop/run-under-xvfb.sh
// gives the display and the bus; tests/e2e/fake_notifications.py is the
// server). One binary, several roles: "all" runs the others as child
// processes, since run_app ends its process.
//
//   with-bus  the service with a server that comes, answers, stalls, changes
//             its capabilities and goes away
//   no-bus    the service with a session-bus address that leads nowhere
//   bus-restart  the service with a bus that comes late, goes and comes back

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/app_context.h"
#include "config/app_context_builder.h"
#include "platform/json.h"
#include "platform/notification.h"
#include "platform/shell.h"
#include "platform/system.h"
#include "platform/winapi.h"

extern char** environ;

namespace {

using namespace tolvek;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// Handing over takes a lock and a queue push; anything near a D-Bus time-out
// (a second and more) is a caller held by the bus.
constexpr auto AT_ONCE = 250ms;

// The codes of "element not found" and "service not active" as HRESULTs.
constexpr std::int32_t NO_SERVER = -2147023728;  // 0x80070490
constexpr std::int32_t NO_BUS = -2147023834;     // 0x80070426

std::atomic<int> FAILURES{0};

void check(bool ok, const std::string& what) {
    if (ok) {
        std::cerr << "notifications: ok: " << what << std::endl;
        return;
    }
    ++FAILURES;
    std::cerr << "notifications: FAILED: " << what << std::endl;
}

std::string temp_folder() {
    std::string pattern = "/tmp/tolvek-notify-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// ---- Showing, timed ---------------------------------------------------------------

struct Shown {
    bool ok = false;
    std::string error;
    Clock::duration took{};
};

Shown show(const AppHandle& app, std::string title, std::string body) {
    Notification notification = create_notification(clone_app_handle(app));
    set_notification_title(notification, std::move(title));
    set_notification_body(notification, std::move(body));
    auto started = Clock::now();
    auto result = show_notification(std::move(notification));
    Shown shown;
    shown.took = Clock::now() - started;
    shown.ok = result.ok();
    if (!result) shown.error = format_notification_error(result.error());
    return shown;
}

std::string millis(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

struct Setting {
    std::optional<std::int32_t> value;
    std::optional<std::int32_t> hresult;
    Clock::duration took{};
};

Setting read_setting() {
    Setting setting;
    auto started = Clock::now();
    auto notifier = winapi::create_toast_notifier("com.tolvek.desktop");
    if (!notifier) {
        setting.hresult = notifier.error().hresult;
    } else if (auto value = winapi::read_toast_setting(*notifier)) {
        setting.value = *value;
    } else {
        setting.hresult = value.error().hresult;
    }
    setting.took = Clock::now() - started;
    return setting;
}

std::string describe(const Setting& s) {
    if (s.value) return "setting " + std::to_string(*s.value);
    return "error " + std::to_string(s.hresult.value_or(0));
}

// ---- The fake notification server ----------------------------------------------------

struct Record {
    std::string app_name, app_icon, summary, body, desktop_entry;
    // The "image-data" hint: width, height, row stride, alpha, bits, channels, bytes.
    std::vector<std::int64_t> image;
    std::int64_t replaces_id = -1, expire_timeout = 0;
    std::size_t actions = 99;
};

std::optional<Record> parse_record(const std::string& line) {
    auto json = parse_json(line);
    if (!json) return std::nullopt;
    auto text = [&](const JsonValue& from, const char* key) {
        const JsonValue* member = get_json_member(from, key);
        const std::string* s = member ? member->as_string() : nullptr;
        return s ? *s : std::string("<none>");
    };
    auto number = [&](const char* key) {
        const JsonValue* member = get_json_member(*json, key);
        return member ? member->as_int64().value_or(-99) : -99;
    };
    if (!get_json_member(*json, "summary")) return std::nullopt;  // a close record
    Record r;
    r.app_name = text(*json, "app_name");
    r.app_icon = text(*json, "app_icon");
    r.summary = text(*json, "summary");
    r.body = text(*json, "body");
    r.replaces_id = number("replaces_id");
    r.expire_timeout = number("expire_timeout");
    if (const JsonValue* hints = get_json_member(*json, "hints")) {
        r.desktop_entry = text(*hints, "desktop-entry");
        const JsonValue* image = get_json_member(*hints, "image-data");
        if (const auto* fields = image ? image->as_array() : nullptr;
            fields && fields->size() == 7) {
            for (std::size_t i = 0; i < 6; ++i) {
                const JsonValue& field = (*fields)[i];
                r.image.push_back(field.as_bool() ? std::int64_t{*field.as_bool()}
                                                  : field.as_int64().value_or(-1));
            }
            const JsonValue* length = get_json_member((*fields)[6], "bytes");
            r.image.push_back(length ? length->as_int64().value_or(-1) : -1);
        }
    }
    if (const JsonValue* actions = get_json_member(*json, "actions")) {
        if (const auto* list = actions->as_array()) r.actions = list->size();
    }
    return r;
}

// A helper process of the test, ready once it has written its first line.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    bool start(std::vector<std::string> args) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        if (spawned != 0) {
            ::close(pipe_fds[0]);
            return false;
        }
        pid_ = pid;
        out_ = pipe_fds[0];
        if (read_line()) return true;
        stop();
        return false;
    }

    // Only a child of its own: a pid of -1 would signal every process.
    void signal(int number) {
        if (pid_ > 0) ::kill(pid_, number);
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

private:
    bool read_line() {
        std::string got;
        auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[64];
            ssize_t n = ::read(out_, buffer, sizeof(buffer));
            if (n <= 0) return false;  // it ended without getting ready
            got.append(buffer, static_cast<std::size_t>(n));
            if (got.find('\n') != std::string::npos) return true;
        }
        return false;
    }

    pid_t pid_ = -1;
    int out_ = -1;
};

class FakeServer {
public:
    // Starts the server and waits for its "ready"; the capabilities are a
    // comma-separated list.
    bool start(const std::string& record, const std::string& capabilities) {
        record_ = record;
        // Debian's PyGObject belongs to the system interpreter.
        for (const char* python : {"/usr/bin/python3", "python3"}) {
            if (child_.start({python, TOLVEK_FAKE_NOTIFICATIONS, "--record", record_,
                              "--capabilities", capabilities})) {
                return true;
            }
        }
        return false;
    }

    void pause() { child_.signal(SIGSTOP); }
    void resume() { child_.signal(SIGCONT); }
    void stop() { child_.stop(); }

    // The Notify calls recorded so far.
    std::vector<Record> records() const {
        std::ifstream in(record_);
        std::vector<Record> out;
        for (std::string line; std::getline(in, line);) {
            if (auto r = parse_record(line)) out.push_back(*r);
        }
        return out;
    }

    // Waits until at least that many Notify calls are recorded.
    std::vector<Record> wait_for(std::size_t count, std::chrono::seconds limit = 10s) const {
        auto deadline = Clock::now() + limit;
        auto seen = records();
        while (seen.size() < count && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            seen = records();
        }
        return seen;
    }

private:
    std::string record_;
    Child child_;
};

// A session bus of the test's own at a fixed socket, so that it can go away
// and come back at the same address. Nothing is activated on it.
class BusDaemon {
public:
    explicit BusDaemon(std::string folder) : folder_(std::move(folder)) {}

    bool start() {
        const std::string config = folder_ + "/bus.conf";
        std::ofstream(config)
            << "<busconfig><type>session</type><listen>unix:path=" << socket()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy>"
               "</busconfig>\n";
        ::unlink(socket().c_str());
        return child_.start(
            {"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"});
    }
    void stop() { child_.stop(); }
    std::string socket() const { return folder_ + "/bus"; }

private:
    std::string folder_;
    Child child_;
};

// ---- The application --------------------------------------------------------------------

// The program's configuration without its windows: the service needs only the
// GUI application.
ShellContext windowless_context() {
    BuiltInValues values = built_in_values();
    auto started = spawn_thread_with_stack<AppContext>(8 * 1024 * 1024, "notify-context", [values] {
        return build_app_context_from(values, EmbeddedAssets{});
    });
    if (!started) std::abort();
    auto joined = join_thread(std::move(*started));
    if (!joined) {
        std::cerr << "notifications: the context failed: " << joined.error().message << std::endl;
        std::exit(2);
    }
    ShellContext context = make_shell_context(std::move(*joined));
    context.windows.clear();
    return context;
}

// Runs the checks on a background thread once the application runs, and
// ends the process with 0 when all passed.
int run_with_service(std::function<void(const AppHandle&)> checks) {
    AppBuilder builder = create_app_builder();
    add_plugin(builder, init_notifications());
    set_setup_hook(builder, [checks](AppHandle& app) -> Result<void, ShellError> {
        AppHandle clone = clone_app_handle(app);
        std::thread([clone, checks] {
            checks(clone);
            exit_app(clone, FAILURES.load() == 0 ? 0 : 1);
        }).detach();
        return {};
    });
    auto ran = run_app(std::move(builder), windowless_context());
    std::cerr << "notifications: run_app returned: "
              << (ran.ok() ? std::string("ok") : format_shell_error(ran.error())) << std::endl;
    return 3;
}

void check_at_once(const Shown& shown, const std::string& what) {
    check(shown.ok, what + " is handed over" + (shown.ok ? "" : ": " + shown.error));
    check(shown.took < AT_ONCE, what + " returns at once (" + millis(shown.took) + ")");
}

void with_bus_checks(const AppHandle& app) {
    const std::string folder = temp_folder();

    // The identifier is the configured one, and only that.
    check(winapi::create_toast_notifier("com.tolvek.desktop").ok(),
          "a notifier for the configured identifier");
    for (const char* other : {"", "com.tolvek.other", "com.tolvek.desktop "}) {
        auto refused = winapi::create_toast_notifier(other);
        check(!refused && refused.error().hresult < 0,
              std::string("no notifier for \"") + other + "\", with a failure code");
    }

    // No server yet: handed over all the same, the setting unreadable.
    check_at_once(show(app, "before", "no server yet"), "a notification without a server");
    Setting none = read_setting();
    check(none.hresult == NO_SERVER,
          "without a server the setting fails with element not found, " + describe(none));

    // A server that reads markup: the body arrives escaped, the title as is.
    FakeServer markup;
    check(markup.start(folder + "/markup.jsonl", "body,body-markup"), "the server starts");
    Setting on = read_setting();
    check(on.value == 0, "with a server the setting is enabled, " + describe(on));
    const std::string title = "Due: <b>rent</b> & \"bills\"";
    check_at_once(show(app, title, "Pay <i>now</i> & \"today\"\nline two"),
                  "a notification to a markup server");
    auto seen = markup.wait_for(1);
    check(seen.size() == 1,
          "exactly the one notification arrives, got " + std::to_string(seen.size()));
    if (!seen.empty()) {
        const Record& r = seen.front();
        check(r.app_name == "Tolvek", "app_name is the product name, got " + r.app_name);
        check(r.summary == title, "the summary is the title unchanged, got " + r.summary);
        check(r.body == "Pay &lt;i&gt;now&lt;/i&gt; &amp; \"today\"\nline two",
              "the body is escaped for markup, got " + r.body);
        check(r.desktop_entry == "com.tolvek.desktop", "desktop-entry names the identifier");
        check(r.app_icon.empty(), "no icon is installed: app_icon names none, got " + r.app_icon);
        check(r.image == std::vector<std::int64_t>{128, 128, 512, 1, 8, 4, 128 * 512},
              "image-data carries the bundle's 128-pixel RGBA picture");
        check(r.replaces_id == 0 && r.expire_timeout == -1 && r.actions == 0,
              "replaces nothing, default expiry, no actions");
    }

    // A server that stops answering holds neither the caller nor the queue.
    markup.pause();
    for (int i = 1; i <= 3; ++i) {
        check_at_once(show(app, "stalled " + std::to_string(i), "b"),
                      "notification " + std::to_string(i) + " to a stalled server");
    }
    Setting stalled = read_setting();
    check(stalled.hresult == NO_SERVER && stalled.took < 3s,
          "a stalled server reads as no server within its time-out, " + describe(stalled) +
              " after " + millis(stalled.took));
    markup.resume();
    seen = markup.wait_for(4);
    check(seen.size() == 4 && seen[1].summary == "stalled 1" && seen[2].summary == "stalled 2" &&
              seen[3].summary == "stalled 3",
          "the stalled server gets them once it answers again, in order");
    markup.stop();

    // A new server without markup is asked afresh: the body goes unescaped.
    FakeServer plain;
    check(plain.start(folder + "/plain.jsonl", "body"), "a plain server starts");
    check_at_once(show(app, "plain", "a & b <c>"), "a notification to a plain server");
    seen = plain.wait_for(1);
    check(seen.size() == 1 && seen.front().body == "a & b <c>",
          "a server without markup gets the body as it is" +
              (seen.empty() ? std::string() : ", got " + seen.front().body));

    // Control characters: D-Bus would end a string at a NUL, and the rest draw
    // nothing useful; each is replaced, so nothing after it is lost. Format
    // characters that only change how the rest shows go.
    struct Cleaned {
        std::string title, body, summary_seen, body_seen;
    };
    const std::string R = "\uFFFD";
    const Cleaned cleaned[] = {
        {"Ліки\0о 12:00"s, "take\0it"s, "Ліки" + R + "о 12:00", "take" + R + "it"},
        {"a\x1b[31mred\x07", "b\x1b]0;title\x07", "a" + R + "[31mred" + R,
         "b" + R + "]0;title" + R},
        {"one\ntwo\r\nthree\tfour", "one\ntwo\r\nthree\rfour\tfive", "one two three four",
         "one\ntwo\nthree\nfour five"},
        {"c1 \u0085\u009b\x7f", "\xff\xc3( \xed\xa0\x80", "c1 " + R + R + R,
         R + R + "( " + R + R + R},
        // Bidi overrides and invisible format characters are dropped: the
        // title would show reversed, the two words as one.
        {"pay \u202Eexe.txt\u202C", "a\u200Bb \u061C\u200E\u200F\u2066c\u2069 \u2060\u2064\uFEFFd",
         "pay exe.txt", "ab c d"},
    };
    for (const auto& c : cleaned) {
        check_at_once(show(app, c.title, c.body), "a notification with control characters");
    }
    seen = plain.wait_for(1 + std::size(cleaned));
    check(seen.size() == 1 + std::size(cleaned), "each of them arrives");
    for (std::size_t i = 0; i < std::size(cleaned) && i + 1 < seen.size(); ++i) {
        check(seen[i + 1].summary == cleaned[i].summary_seen,
              "the title has its control characters replaced, got " + seen[i + 1].summary);
        check(seen[i + 1].body == cleaned[i].body_seen,
              "the body has its control characters replaced, got " + seen[i + 1].body);
    }

    // Once the icon theme has the icon, its name goes with the picture.
    if (const char* data_home = std::getenv("XDG_DATA_HOME")) {
        const std::string apps = std::string(data_home) + "/icons/hicolor/32x32/apps";
        std::filesystem::create_directories(apps);
        std::ofstream(apps + "/com.tolvek.desktop.png") << "png";
        check_at_once(show(app, "installed", "b"), "a notification once the icon is installed");
        seen = plain.wait_for(2 + std::size(cleaned));
        check(seen.size() == 2 + std::size(cleaned) &&
                  seen.back().app_icon == "com.tolvek.desktop" && seen.back().image.size() == 7,
              "app_icon names the installed icon, beside the picture" +
                  (seen.size() < 2 + std::size(cleaned) ? std::string()
                                                        : ", got " + seen.back().app_icon));
    } else {
        check(false, "XDG_DATA_HOME names the test's data folder");
    }

    plain.stop();

    // Gone again.
    check_at_once(show(app, "after", "the server left"), "a notification after the server left");
    Setting gone = read_setting();
    check(gone.hresult == NO_SERVER, "after the server left the setting fails, " + describe(gone));
    std::filesystem::remove_all(folder);
}

void no_bus_checks(const AppHandle& app) {
    // The sender finds out on its own thread; until then notifications are
    // taken, and afterwards each says why it was not.
    std::optional<Shown> refused;
    bool always_at_once = true;
    auto deadline = Clock::now() + 5s;
    while (!refused && Clock::now() < deadline) {
        Shown shown = show(app, "t", "b");
        always_at_once = always_at_once && shown.took < AT_ONCE;
        if (!shown.ok) refused = shown;
        std::this_thread::sleep_for(20ms);
    }
    check(refused.has_value(), "without a session bus a notification is refused");
    check(always_at_once, "every call returned at once");
    if (refused) {
        check(refused->error.find("session bus") != std::string::npos,
              "the error says why: " + refused->error);
    }
    Setting setting = read_setting();
    check(setting.hresult == NO_BUS, "without a bus the setting fails, " + describe(setting));
}

void bus_restart_checks(const AppHandle& app) {
    const char* folder = std::getenv("TOLVEK_TEST_BUS_FOLDER");
    if (folder == nullptr) {
        check(false, "TOLVEK_TEST_BUS_FOLDER names the bus's folder");
        return;
    }
    BusDaemon bus(folder);

    // No bus yet: a caller off the main thread is told so, within moments.
    Shown refused = show(app, "no bus", "b");
    check(!refused.ok && refused.error.find("session bus") != std::string::npos,
          "without a bus a notification is refused and says why: " + refused.error);
    check(refused.took < 3s, "the refusal comes within moments (" + millis(refused.took) + ")");

    // The bus comes: the next notification connects and is shown.
    check(bus.start(), "the bus starts");
    FakeServer first;
    check(first.start(std::string(folder) + "/first.jsonl", "body"), "a server starts on it");
    Shown shown = show(app, "first", "after the bus came");
    check(shown.ok, "a notification once the bus is there is handed over: " + shown.error);
    auto seen = first.wait_for(1);
    check(seen.size() == 1 && seen[0].summary == "first", "and it is shown");

    // The bus and its server go and come back at the same address.
    first.stop();
    bus.stop();
    Shown gone = show(app, "while gone", "b");
    check(gone.took < 3s, "a notification while the bus is gone returns within moments (" +
                              millis(gone.took) + ")");
    check(bus.start(), "the bus starts again");
    FakeServer second;
    check(second.start(std::string(folder) + "/second.jsonl", "body"), "a new server starts");
    Shown back = show(app, "back", "after the bus came back");
    check(back.ok, "a notification after the bus came back is handed over: " + back.error);
    seen = second.wait_for(1);
    check(!seen.empty() && seen.back().summary == "back", "and it is shown");
    second.stop();
    bus.stop();
}

// ---- The driver ---------------------------------------------------------------------------

int run_role(const std::string& role, const std::map<std::string, std::string>& env_changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        if (env_changes.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
    }
    for (const auto& [name, value] : env_changes) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    auto self = get_current_exe_path();
    if (!self) return -1;
    std::vector<std::string> args{*self, role};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, self->c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int role_all() {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr || std::getenv("DISPLAY") == nullptr) {
        std::cerr << "notifications: run me under tests/desktop/run-under-xvfb.sh" << std::endl;
        return 2;
    }
    // Before any service runs.
    check(!show_notification(create_notification(AppHandle{})),
          "without the service a notification is refused");
    auto early = winapi::create_toast_notifier("com.tolvek.desktop");
    check(!early && early.error().hresult < 0, "no notifier before the service runs");

    const std::string folder = temp_folder();
    int with_bus = run_role("with-bus", {{"XDG_DATA_HOME", folder + "/data"},
                                         {"XDG_DATA_DIRS", folder + "/no-data-dirs"}});
    check(with_bus == 0, "the role with a bus passes, exit code " + std::to_string(with_bus));
    int no_bus =
        run_role("no-bus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder + "/no-bus-here"}});
    check(no_bus == 0, "the role without a bus passes, exit code " + std::to_string(no_bus));
    int restart =
        run_role("bus-restart", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder + "/bus"},
                                 {"TOLVEK_TEST_BUS_FOLDER", folder}});
    check(restart == 0,
          "the role whose bus goes and comes back passes, exit code " + std::to_string(restart));
    std::filesystem::remove_all(folder);
    std::cerr << "notifications: " << (FAILURES.load() == 0 ? "all passed" : "FAILED") << std::endl;
    return FAILURES.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    set_command_line(argc, argv);
    prepare_process();
    const std::string role = argc > 1 ? argv[1] : "all";
    if (role == "all") return role_all();
    if (role == "with-bus") return run_with_service(with_bus_checks);
    if (role == "no-bus") return run_with_service(no_bus_checks);
    if (role == "bus-restart") return run_with_service(bus_restart_checks);
    std::cerr << "unknown role " << role << std::endl;
    return 2;
}
