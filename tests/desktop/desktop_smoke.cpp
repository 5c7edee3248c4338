// The desktop platform against a real Qt WebEngine under a private X server
// and session bus (tests/desktop/run-under-xvfb.sh). One binary, several
// roles: "all" drives the others as child processes with their own folders
// and checks what each one's exit code and output say.
//
//   first       a full start: the window "main", page loads, navigation, the
//               custom scheme, the main-thread rules, cookies, the tray over
//               D-Bus, a second launch; ends with exit_app(0)
//   second      a start on the same folders: the cookies of "first" were
//               written at its exit and are read back before any page loads
//   no-sqlite   a start on the same folders with a broken SQLite first on
//               the library path: the cookies cannot be read, and the log
//               says why once
//   probe       a later start while "first" runs: hands over and ends with 0
//   setup-fails a setup hook that returns an error: ends with 101
//   bad-updater-block  an updater block the updater cannot read: the start
//               ends with 101 before the setup hook
//   no-display  run_app without a display: must fail, never abort

#include <httplib.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/app_context.h"
#include "config/app_context_builder.h"
#include "config/window_config.h"
#include "platform/autostart.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "platform/system.h"
#include "platform/tray.h"
#include "platform/updater.h"
#include "platform/webview.h"

// The inherited environment, which run_role copies for each child before applying its changes.
extern char** environ;

namespace {

using namespace tolvek;
using namespace std::chrono_literals;

// ---- What the handlers saw -----------------------------------------------------

struct Seen {
    // Guards every list and field below. Readers that wait use it with changed; has and the
    // waiters take it themselves.
    std::mutex mutex;
    // Notified after every note, so each waiter re-checks its condition whenever any list grows.
    std::condition_variable changed;
    std::vector<std::string> page_loads;   // "started <url>" / "finished <url>"
    std::vector<std::string> navigations;  // the addresses asked about
    std::vector<std::string> menu_ids;
    std::vector<std::string> tray_clicks;
    std::vector<std::string> scheme_requests;
    // Filled in order: each forwarded argument, then one "cwd=" entry. A waiter for the folder may
    // therefore be woken a moment after the arguments arrive.
    std::vector<std::string> second_launch;  // arguments, then "cwd=<folder>"
    std::vector<std::string> window_events;
    // Written by the single-instance handler on each handover. Read by check_first only after the
    // probe has ended and its arguments were seen.
    bool second_launch_on_main = false;
    // Set only by role_first's setup hook, before the checking thread starts, so every later
    // comparison against it sees the recorded id.
    std::thread::id main_thread;
};
// Allocated once and never deleted. Detached threads and handlers can still reach it while the
// process ends, because no static destructor runs for it.
Seen& seen() {
    static auto* state = new Seen;
    return *state;
}

// The member pointer selects which list grows. The notify happens after the lock is released, so a
// woken waiter does not at once block on the mutex that note still holds.
void note(std::vector<std::string> Seen::*list, std::string text) {
    {
        std::lock_guard lock(seen().mutex);
        (seen().*list).push_back(std::move(text));
    }
    seen().changed.notify_all();
}

// Plain linear search with no locking. Callers hold seen().mutex whenever the list is one of
// Seen's.
bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// One locked look with no waiting. Used where the event must already have happened, such as the
// "started" load that comes before a "finished" one.
bool has(std::vector<std::string> Seen::*list, const std::string& text) {
    std::lock_guard lock(seen().mutex);
    return contains(seen().*list, text);
}

// Waits until the list holds the text at least that often.
bool wait_for_count(std::vector<std::string> Seen::*list, const std::string& text,
                    std::size_t times, std::chrono::seconds limit = 20s) {
    // The predicate runs on every notify and on spurious wakeups. Example: navigations holds
    // root+"blocked" once after the direct navigation, so a count of 2 is reached only when the
    // refused popup is asked about as well. Returns false after the limit.
    std::unique_lock lock(seen().mutex);
    return seen().changed.wait_for(lock, limit, [&] {
        const auto& all = seen().*list;
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), text)) >= times;
    });
}

// Waits until the list holds the text.
bool wait_for(std::vector<std::string> Seen::*list, const std::string& text,
              std::chrono::seconds limit = 60s) {
    // Same as wait_for_count with a count of 1, but with a longer default limit (60 s). That limit
    // covers the first page load of a cold web engine.
    std::unique_lock lock(seen().mutex);
    return seen().changed.wait_for(lock, limit, [&] { return contains(seen().*list, text); });
}

// ---- Failures ----------------------------------------------------------------------

std::atomic<int> FAILURES{0};

// Records a failure and goes on, so one run reports every broken check. role_first turns a nonzero
// FAILURES into exit code 1.
void check(bool ok, const std::string& what) {
    if (ok) return;
    ++FAILURES;
    std::cerr << "smoke: FAILED: " << what << std::endl;
}

// ---- The test's web server ---------------------------------------------------------

struct Server {
    // Serves every GET. It runs on its own detached thread, started after binding so the port is
    // known before the app is built.
    httplib::Server http;
    int port = 0;
    std::mutex mutex;
    // Filled by the logger for every request. The host and the path hold no spaces, so the user
    // agent, which may contain spaces, is everything after the second space.
    std::vector<std::string> requests;  // "<host> <path> <user agent>"
    // False in every role but first. Any cookie a later role sees can then only have come from the
    // disk.
    bool set_cookies = true;

    // Compares only the second word, so a path counts as received under any host and any user
    // agent.
    bool received(const std::string& path) {
        std::lock_guard lock(mutex);
        for (const auto& r : requests) {
            std::istringstream in(r);
            std::string host, p;
            in >> host >> p;
            if (p == path) return true;
        }
        return false;
    }
    // Checks only the text before the first space, the Host header with its port. This is how a
    // request for the scheme's local host would show up if it reached the network.
    bool any_host_containing(const std::string& part) {
        std::lock_guard lock(mutex);
        for (const auto& r : requests) {
            if (r.substr(0, r.find(' ')).find(part) != std::string::npos) return true;
        }
        return false;
    }
    // Returns the user agent of the first request for that exact path, or an empty string if none
    // was made. The comparison in check_first then fails and prints the empty value.
    std::string user_agent_of(const std::string& path) {
        std::lock_guard lock(mutex);
        for (const auto& r : requests) {
            auto first = r.find(' ');
            auto second = r.find(' ', first + 1);
            if (r.substr(first + 1, second - first - 1) == path) return r.substr(second + 1);
        }
        return {};
    }
};

// A page that opens a new window once it has loaded, as a link would.
std::string opener(const std::string& target) {
    // The 50 ms delay moves window.open out of the load event itself, so the opening page has
    // finished loading before the new window is requested.
    return "<script>addEventListener('load', () => setTimeout(() => window.open('" + target +
           "'), 50))</script>";
}

// The Server is static and allocated once. The handlers capture nothing and reach it through that
// pointer, and the reference returned stays valid for detached threads.
Server& start_server(bool set_cookies) {
    static auto* server = new Server;
    server->set_cookies = set_cookies;
    server->http.set_logger([](const httplib::Request& request, const httplib::Response&) {
        std::lock_guard lock(server->mutex);
        server->requests.push_back(request.get_header_value("Host") + " " + request.path + " " +
                                   request.get_header_value("User-Agent"));
    });
    server->http.Get(".*", [](const httplib::Request& request, httplib::Response& response) {
        // Two cookies that differ by Path: tolvek_session goes to every path, while deep goes only
        // under /sub. check_first relies on this difference.
        if (server->set_cookies && request.path == "/") {
            response.set_header("Set-Cookie",
                                "tolvek_session=abc123; Path=/; Max-Age=3600; "
                                "HttpOnly");
            response.set_header("Set-Cookie", "deep=1; Path=/sub; Max-Age=3600");
        }
        // Set only by the last page first visits. role_second then checks that a cookie set just
        // before exit_app was written to disk.
        if (server->set_cookies && request.path == "/late") {
            response.set_header("Set-Cookie", "late=yes; Path=/; Max-Age=3600");
        }
        std::string script;
        if (request.path == "/opener") script = opener("/popup-target");
        if (request.path == "/opener-refused") script = opener("/blocked");
        response.set_content("<!doctype html><title>t</title><p>" + request.path + "</p>" + script,
                             "text/html");
    });
    // Binds to a free port on the loopback address only. The port is stored before listening
    // begins, so smoke_context can put it into the start address.
    server->port = server->http.bind_to_any_port("127.0.0.1");
    std::thread([] { server->http.listen_after_bind(); }).detach();
    return *server;
}

// ---- A status-notifier watcher on the session bus ------------------------------------

// Desktop panels run this service; the tray is exported over D-Bus only
// where it exists. It runs on a thread of its own, so it answers while the
// main thread waits for it.
class FakeWatcher : public QDBusVirtualObject {
public:
    // Describes the watcher interface for any client that introspects the object: two register
    // methods and three read-only properties.
    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.kde.StatusNotifierWatcher\">"
            "<method name=\"RegisterStatusNotifierItem\"><arg type=\"s\" direction=\"in\"/>"
            "</method>"
            "<method name=\"RegisterStatusNotifierHost\"><arg type=\"s\" direction=\"in\"/>"
            "</method>"
            "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
            "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
            "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
            "</interface>");
    }

    // Returning true means this object handled the call and sent its own reply. A sent reply is
    // needed so the caller's blocking call returns instead of waiting for its timeout.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() == QStringLiteral("RegisterStatusNotifierItem")) {
            QString name = message.arguments().value(0).toString();
            // The registering item may pass an object path instead of a bus name. In that case the
            // sender's own bus name is recorded, which is the service that menu_layout and
            // Activate later address.
            if (name.startsWith(QLatin1Char('/'))) name = message.service();
            {
                std::lock_guard lock(mutex);
                items.push_back(name.toStdString());
            }
            connection.send(message.createReply());
            return true;
        }
        if (message.member() == QStringLiteral("Get")) {
            // For Properties.Get the arguments are the interface and then the property name, hence
            // index 1. Properties not listed are answered with an empty variant.
            const QString property = message.arguments().value(1).toString();
            QVariant value;
            if (property == QStringLiteral("IsStatusNotifierHostRegistered")) value = true;
            if (property == QStringLiteral("ProtocolVersion")) value = 0;
            if (property == QStringLiteral("RegisteredStatusNotifierItems")) value = QStringList();
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
            return true;
        }
        if (message.member() == QStringLiteral("GetAll")) {
            // Only two of the three properties are returned here. The registered-items list is
            // left out.
            QVariantMap all{{"IsStatusNotifierHostRegistered", true}, {"ProtocolVersion", 0}};
            connection.send(message.createReply(QVariant::fromValue(all)));
            return true;
        }
        return false;
    }

    // The first item registered, or nothing yet. check_first polls this until the tray has
    // registered.
    std::optional<std::string> item() {
        std::lock_guard lock(mutex);
        if (items.empty()) return std::nullopt;
        return items.front();
    }

    // handleMessage runs on the watcher's thread while check_first polls item from the checking
    // thread, so items is only touched under this lock.
    std::mutex mutex;
    std::vector<std::string> items;
};

// The thread is started and the object moved onto it before being registered. Calls are then
// answered there even while the main thread blocks in a D-Bus call of its own. The watcher uses a
// private connection named "smoke-watcher", not the app's. Neither the thread nor the object is
// ever freed.
FakeWatcher* start_watcher() {
    auto* thread = new QThread();
    thread->start();
    auto* watcher = new FakeWatcher();
    watcher->moveToThread(thread);
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("smoke-watcher"));
    check(bus.isConnected(), "the test's watcher reaches the session bus");
    check(bus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), watcher),
          "the watcher's object is registered");
    check(bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")),
          "the watcher's name is taken");
    return watcher;
}

// The menu's entries as the tray exports them: label -> dbusmenu id.
void read_layout(const QDBusArgument& node, std::map<std::string, int>& out) {
    int id = 0;
    QVariantMap properties;
    node.beginStructure();
    node >> id >> properties;
    node.beginArray();
    while (!node.atEnd()) {
        QDBusVariant child;
        node >> child;
        read_layout(child.variant().value<QDBusArgument>(), out);
    }
    node.endArray();
    node.endStructure();
    const QString label = properties.value(QStringLiteral("label")).toString();
    if (!label.isEmpty()) out[label.toStdString()] = id;
}

// GetLayout with parent 0, depth -1 (the whole tree) and no property filter. The reply carries a
// revision and then the layout, so the tree is argument 1. On an error or a short reply this
// records a failure and returns an empty map.
std::map<std::string, int> menu_layout(QDBusConnection& bus, const QString& service) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/MenuBar"),
                                                       QStringLiteral("com.canonical.dbusmenu"),
                                                       QStringLiteral("GetLayout"));
    call << 0 << -1 << QStringList();
    QDBusMessage reply = bus.call(call, QDBus::Block, 10'000);
    std::map<std::string, int> out;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
        check(false, "GetLayout answers: " + reply.errorMessage().toStdString());
        return out;
    }
    read_layout(reply.arguments().at(1).value<QDBusArgument>(), out);
    return out;
}

// Sends the "clicked" event for one entry, with an empty payload and a zero timestamp. Only tells
// whether the call got a normal reply, not whether the handler ran; callers wait on menu_ids for
// that.
bool click_menu(QDBusConnection& bus, const QString& service, int id) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/MenuBar"),
                                                       QStringLiteral("com.canonical.dbusmenu"),
                                                       QStringLiteral("Event"));
    call << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    return bus.call(call, QDBus::Block, 10'000).type() == QDBusMessage::ReplyMessage;
}

// ---- Child processes -------------------------------------------------------------------

struct Finished {
    // Stays -1 when the child could not be spawned at all, which no expectation accepts.
    int code = -1;
    std::string output;  // standard error
};

// An empty path makes posix_spawn fail, so run_role then reports code -1.
std::string self_path() {
    auto path = get_current_exe_path();
    return path ? *path : std::string();
}

// Runs the binary in a role with the environment changes, and waits for it.
Finished run_role(const std::vector<std::string>& args,
                  const std::map<std::string, std::optional<std::string>>& env_changes,
                  const std::string& error_file) {
    // Any variable named in env_changes is dropped from the inherited set, then added back only if
    // its value is present. Example: {"DISPLAY", nullopt} removes DISPLAY, while {"DISPLAY",
    // ":987"} replaces it.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (env_changes.count(name) == 0) env.push_back(entry);
    }
    for (const auto& [name, value] : env_changes) {
        if (value) env.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    // The pointers point into env and argv_texts, which must stay alive and unchanged until
    // posix_spawn has copied them.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string program = self_path();
    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_texts) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard error goes to a fresh file opened for it, truncated and readable only
    // by the owner. Standard output is inherited, so only stderr is captured.
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Closes every descriptor from 3 up in the child. It therefore does not inherit this process's
    // sockets, such as the test server's listening socket or the bus connections.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    Finished finished;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return finished;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Retries only when the wait was interrupted by a signal. Any other error leaves status at 0.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal is reported as 128 plus the signal number, as shells do. Example:
    // SIGABRT (6) gives 134, which no expectation accepts.
    finished.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read only after the child has exited, so the file holds all it wrote.
    std::ifstream in(error_file);
    std::stringstream text;
    text << in.rdbuf();
    finished.output = text.str();
    return finished;
}

// ---- The roles that run the application ---------------------------------------------

ShellContext smoke_context(int port) {
    // The trailing slash makes the start address the server's "/" path, where the first role sets
    // its cookies.
    std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
    BuiltInValues values = built_in_values();
    values.app_url = address;
    // The context is built on a thread with an 8 MiB stack and joined at once. A thread that
    // cannot start aborts, and a build error exits with 2, before any role's checks run.
    auto started = spawn_thread_with_stack<AppContext>(8 * 1024 * 1024, "smoke-context", [values] {
        return build_app_context_from(values, EmbeddedAssets{});
    });
    if (!started) std::abort();
    auto joined = join_thread(std::move(*started));
    if (!joined) {
        std::cerr << "smoke: the context failed: " << joined.error().message << std::endl;
        std::exit(2);
    }
    return make_shell_context(std::move(*joined));
}

AppBuilder smoke_builder() {
    // Every role that starts the app uses these same handlers. The probe relies on the
    // single-instance plugin added first to hand its command line over to the running "first".
    AppBuilder builder = create_app_builder();
    add_plugin(
        builder,
        init_single_instance([](const AppHandle&, std::vector<std::string> args, std::string cwd) {
            {
                // Recorded on every handover. The comparison is only meaningful in "first", the
                // one role that sets main_thread.
                std::lock_guard lock(seen().mutex);
                seen().second_launch_on_main = std::this_thread::get_id() == seen().main_thread;
            }
            for (auto& a : args) note(&Seen::second_launch, a);
            note(&Seen::second_launch, "cwd=" + cwd);
        }));
    set_page_load_handler(builder, [](const WebviewWindow& webview, const PageLoadPayload& load) {
        note(&Seen::page_loads,
             std::string(load.event == PageLoadPayload::Event::started ? "started " : "finished ") +
                 window_label(webview) + " " + serialize_url(load.url));
    });
    PluginBuilder navigation = create_plugin_builder("navigation");
    // Sees both navigations of the window and requests for new windows, which is why /blocked is
    // asked about twice in check_first.
    set_navigation_handler(navigation, [](const WebviewWindow&, const Url& url) {
        note(&Seen::navigations, serialize_url(url));
        // Only the path /blocked is refused; every other address, on any host, is allowed.
        return get_url_path(url) != "/blocked";
    });
    add_plugin(builder, build_plugin(navigation));
    // The autostart entry is registered with "--autostart" as its argument.
    add_plugin(builder, init_autostart({"--autostart"}));
    // Every request on the scheme gets the same small offline page, whatever its path or method.
    // Each request is noted as "<method> <url>" so check_first can see the address it arrived
    // under.
    register_async_protocol(builder, "tolvek",
                            [](const AppHandle&, ProtocolRequest request, ProtocolResponder reply) {
                                note(&Seen::scheme_requests, request.method + " " + request.url);
                                ProtocolResponse response;
                                response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
                                response.body = "<!doctype html><title>offline</title><p>off</p>";
                                reply(std::move(response));
                            });
    add_window_event_handler(builder, [](const WebviewWindow& window, const WindowEvent& event) {
        // Every close request is refused and noted, so the window survives the close that
        // check_first sends.
        if (event.kind == WindowEvent::Kind::close_requested) {
            prevent_window_close(event.close_request);
            note(&Seen::window_events, "close " + window_label(window));
        }
    });
    return builder;
}

// Runs the task on the main thread and waits for its answer. The answer's
// state goes with the task, so a task that runs after the wait timed out
// touches nothing of the caller's.
template <class T>
std::optional<T> answer_on_main_thread(const AppHandle& app, std::function<T()> task,
                                       const std::string& what) {
    // Both the promise and the task are held by the posted closure. If the caller gives up after
    // 10 s, a late run still has a live promise to fill, and nothing on the caller's stack is
    // touched.
    auto answer = std::make_shared<std::promise<T>>();
    std::future<T> answered = answer->get_future();
    auto posted =
        run_on_main_thread(app, [answer, task = std::move(task)] { answer->set_value(task()); });
    check(posted.ok(), what + " is posted to the main thread");
    // A failed post and a late answer are reported as separate failures. Either way the caller
    // gets nothing.
    if (!posted.ok() || answered.wait_for(10s) != std::future_status::ready) {
        check(false, what + " runs on the main thread within 10 s");
        return std::nullopt;
    }
    // If the posted closure is destroyed without running, its promise is broken and get throws
    // future_error. That case is reported as a dropped task rather than a timeout.
    try {
        return answered.get();
    } catch (const std::future_error&) {  // dropped unrun
        check(false, what + " runs on the main thread, not dropped");
        return std::nullopt;
    }
}

// Run from a background thread of "first".
void check_first(AppHandle app, Server& server, FakeWatcher* watcher) {
    // The start address as serialize_url renders it, with the trailing slash. Every page-load
    // entry and navigation below is compared against strings built from it.
    const std::string root = "http://127.0.0.1:" + std::to_string(server.port) + "/";
    auto window = get_webview_window(app, "main");
    check(window.has_value(), "the window \"main\" exists");
    if (!window) return;

    check(wait_for(&Seen::page_loads, "finished main " + root),
          "the start page " + root + " finishes loading");
    check(has(&Seen::page_loads, "started main " + root), "its start is reported too");
    // The user agent is read from the server's own log of the "/" request, so it is what the web
    // view really sent.
    check(server.user_agent_of("/") == std::string(MAIN_WINDOW_USER_AGENT),
          "the web view sends the configured user agent, got: " + server.user_agent_of("/"));

    // run_on_main_thread from here: runs on the main thread, and returns at once.
    {
        // The task compares thread ids on the main thread itself. A missing answer counts as
        // false.
        auto on_main = answer_on_main_thread<bool>(
            app, [] { return std::this_thread::get_id() == seen().main_thread; },
            "run_on_main_thread");
        check(on_main.value_or(false), "the posted task runs on the main thread");
    }

    // Window operations from here are carried out on the main thread.
    auto visible = is_window_visible(*window);
    // setup found the window hidden, and nothing has shown it yet.
    check(visible.ok() && !*visible, "the window is still hidden");
    auto url = get_webview_url(*window);
    check(url.ok() && serialize_url(*url) == root, "get_webview_url reads the start page");
    check(show_window(*window).ok(), "show_window from a background thread");
    visible = is_window_visible(*window);
    check(visible.ok() && *visible, "the window is visible after show_window");
    check(unminimize_window(*window).ok() && focus_window(*window).ok(),
          "unminimize and focus from a background thread");
    check(hide_window(*window).ok(), "hide_window");
    visible = is_window_visible(*window);
    check(visible.ok() && !*visible, "the window is hidden again");
    auto theme = get_window_theme(*window);
    check(theme.ok(), "get_window_theme answers");

    // The cookies the view would send, from the mirror.
    auto root_url = parse_url(root);
    auto deep_url = parse_url(root + "sub/page");
    std::vector<Cookie> at_root, at_deep;
    // The cookie mirror fills asynchronously after the page loads. This polls up to 50 times, 100
    // ms apart (about 5 s), and stops once the deeper path sees both cookies.
    for (int i = 0; i < 50; ++i) {
        auto a = get_cookies_for_url(*window, *root_url);
        auto b = get_cookies_for_url(*window, *deep_url);
        if (a.ok()) at_root = *a;
        if (b.ok()) at_deep = *b;
        if (at_deep.size() >= 2) break;
        std::this_thread::sleep_for(100ms);
    }
    check(at_root.size() == 1 && at_root[0].name == "tolvek_session" &&
              read_cookie_text(at_root[0].value) == "abc123",
          "the root address gets the session cookie only");
    // The deeper path must list its own cookie before the root's, that is, the longer path comes
    // first.
    check(at_deep.size() == 2 && at_deep[0].name == "deep" && at_deep[1].name == "tolvek_session",
          "a deeper path gets its own cookie first, then the root's");

    // The custom scheme's local host: served by the handler, read back in
    // the http form, and never sent to the network (the port is the test
    // server's, so a leak would show up there).
    const std::string leaky =
        "http://tolvek.localhost:" + std::to_string(server.port) + "/offline?x=1";
    // The address carries the test server's port. The readback and the scheme handler must show it
    // without a port, and a request that leaked to the network would land on the test server.
    check(navigate_webview(*window, *parse_url(leaky)).ok(), "navigate to the offline page");
    check(wait_for(&Seen::page_loads, "finished main http://tolvek.localhost/offline?x=1"),
          "the offline page finishes loading under its http address");
    url = get_webview_url(*window);
    check(url.ok() && serialize_url(*url) == "http://tolvek.localhost/offline?x=1",
          "the offline page reads back as http://tolvek.localhost/offline?x=1, got " +
              (url.ok() ? serialize_url(*url) : url.error().message));
    check(has(&Seen::scheme_requests, "GET http://tolvek.localhost/offline?x=1"),
          "the scheme handler answered the request under the http address");
    check(!server.any_host_containing("tolvek.localhost"),
          "no request for tolvek.localhost reached the network");
    {
        std::lock_guard lock(seen().mutex);
        // The navigation handler must only ever see the http form of the scheme's addresses.
        for (const auto& asked : seen().navigations) {
            check(asked.rfind("tolvek:", 0) != 0,
                  "the navigation handler sees no internal address: " + asked);
        }
    }

    // A refused navigation never loads.
    check(navigate_webview(*window, *parse_url(root + "blocked")).ok(), "navigate to /blocked");
    // The refusal means no page load happens, so the only sign to wait for is the handler being
    // asked.
    check(wait_for(&Seen::navigations, root + "blocked", 20s),
          "the refused address was asked about");
    // Loading a later page proves the view was not stuck on the refused one before the server's
    // log is checked.
    check(navigate_webview(*window, *parse_url(root + "after")).ok(), "navigate to /after");
    check(wait_for(&Seen::page_loads, "finished main " + root + "after"),
          "the page after the refused one loads");
    check(!server.received("/blocked"), "the refused address was never requested");

    // A page's new window opens in a popup of its own when the handlers
    // allow it, the window keeping its page, and nowhere when they refuse.
    check(navigate_webview(*window, *parse_url(root + "opener")).ok(), "navigate to /opener");
    // The new window's address reaches the same navigation handler before the popup loads it.
    check(wait_for(&Seen::navigations, root + "popup-target"),
          "the allowed new window's address is asked about");
    {
        // The popup's page load is not reported under "main", so its arrival is watched on the
        // server: polled every 50 ms for up to 20 s.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!server.received("/popup-target") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
    }
    check(server.received("/popup-target"), "an allowed new window's page loads in a popup");
    url = get_webview_url(*window);
    check(url.ok() && serialize_url(*url) == root + "opener",
          "the window keeps the page that opened the popup, got " +
              (url.ok() ? serialize_url(*url) : url.error().message));
    {
        std::lock_guard lock(seen().mutex);
        // A popup that replaced the window's own page would appear here under the label "main".
        check(!contains(seen().page_loads, "finished main " + root + "popup-target"),
              "the popup's page is not the window's");
    }
    check(navigate_webview(*window, *parse_url(root + "opener-refused")).ok(),
          "navigate to /opener-refused");
    check(wait_for(&Seen::page_loads, "finished main " + root + "opener-refused"),
          "the page that opens a refused window loads");
    // The direct navigation to /blocked was the first ask; the refused popup must be the second.
    check(wait_for_count(&Seen::navigations, root + "blocked", 2),
          "the refused window's address is asked about");
    check(navigate_webview(*window, *parse_url(root + "after-popup")).ok(), "navigate on");
    check(wait_for(&Seen::page_loads, "finished main " + root + "after-popup"),
          "the next page loads");
    check(!server.received("/blocked"), "a refused new window is never requested");

    // Closing the window asks the handlers, which keep it.
    {
        // The close is sent through Qt on the main thread, to each top-level widget with the title
        // "Tolvek". The widget is shown first so there is a visible window to close. Exactly one
        // such widget is expected.
        auto closed = answer_on_main_thread<int>(
            app,
            [] {
                int count = 0;
                for (QWidget* widget : QApplication::topLevelWidgets()) {
                    if (widget->windowTitle() == QStringLiteral("Tolvek")) {
                        widget->show();
                        widget->close();
                        ++count;
                    }
                }
                return count;
            },
            "the close");
        check(closed == 1, "the window is found by its title");
    }
    // The handler refused the close, so the window must still exist and, having been shown just
    // before, still be visible.
    check(wait_for(&Seen::window_events, "close main", 10s), "the close request is reported");
    check(get_webview_window(app, "main").has_value(), "a prevented close keeps the window");
    visible = is_window_visible(*window);
    check(visible.ok() && *visible, "and leaves it as it was");
    check(hide_window(*window).ok(), "hide it again");

    // A peer that sends no launch message is dropped, and the guard goes on.
    {
        // The guard's socket lives in XDG_RUNTIME_DIR, which run_role pointed at this run's
        // private folder. A probe started with the same environment therefore reaches this
        // instance.
        const std::string socket_path =
            std::string(std::getenv("XDG_RUNTIME_DIR")) + "/com.tolvek.desktop.socket";
        // Three byte strings that are not valid launch messages, each sent on its own connection.
        for (const std::string& junk :
             {std::string("XXXXjunk"), std::string("TLVK\xff\xff\xff\xff"),
              std::string("TLVK\x08\0\0\0\x05\0\0\0abc", 15)}) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
            bool connected =
                connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
            check(connected, "a raw peer reaches the single-instance socket");
            if (connected) {
                check(send(fd, junk.data(), junk.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(junk.size()),
                      "the raw peer sends its bytes");
                // Closing the write side lets the guard see the end of input rather than wait for
                // more bytes.
                shutdown(fd, SHUT_WR);
                char answer[2];
                // A return of 0 is an orderly close with no bytes, meaning the guard dropped the
                // peer without answering.
                check(recv(fd, answer, sizeof(answer), 0) == 0, "a bad message gets no answer");
            }
            close(fd);
        }
    }

    // A later start hands its command line over and ends with 0.
    {
        // The probe inherits this working directory, and the handover must report it back as
        // "cwd=<folder>".
        char cwd[4096] = {};
        check(getcwd(cwd, sizeof(cwd)) != nullptr, "getcwd");
        // No environment changes, so the probe uses the same private folders and socket as this
        // run. It is expected to end with 0 inside run_app after handing "--hello" over.
        Finished probe = run_role({"probe", "--hello"}, {}, std::string(cwd) + "/probe.err");
        check(probe.code == 0, "the later start ends with 0, got " + std::to_string(probe.code) +
                                   ": " + probe.output);
        check(wait_for(&Seen::second_launch, "--hello", 20s),
              "the running instance gets the later start's arguments");
        // Noted after the arguments, so it may follow them a moment later.
        check(wait_for(&Seen::second_launch, std::string("cwd=") + cwd, 20s),
              "and its working directory");
        // Checked only after both waits above, so the flag reflects this probe's handover.
        std::lock_guard lock(seen().mutex);
        check(seen().second_launch_on_main, "the second-launch handler runs on the main thread");
    }

    // The tray over D-Bus, as a panel would use it.
    auto tray = find_tray_icon(app, "main");
    // The tray was built in setup with the id "main".
    check(tray.has_value(), "find_tray_icon finds the tray by its id");
    std::optional<std::string> service;
    // Polls the watcher up to 100 times, 100 ms apart (about 10 s), for the tray's registration.
    for (int i = 0; i < 100 && !service; ++i) {
        service = watcher->item();
        if (!service) std::this_thread::sleep_for(100ms);
    }
    check(service.has_value(), "the tray registered with the status-notifier watcher");
    if (tray && service) {
        // A separate connection stands in for a desktop panel, so these calls come from another
        // bus client, as a panel's would.
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                            QStringLiteral("smoke-panel"));
        const QString name = QString::fromStdString(*service);
        auto layout = menu_layout(bus, name);
        // Labels come from read_layout, so the separator, which has no label, is never among them.
        check(layout.count("Show it") == 1 && layout.count("Quit") == 1,
              "the exported menu lists the entries");
        if (layout.count("Show it")) {
            check(click_menu(bus, name, layout["Show it"]), "the menu takes a click over D-Bus");
            check(wait_for(&Seen::menu_ids, "show", 10s), "the click reaches the menu handler");
        }
        if (layout.count("Toggle")) {
            // The reply of this click is not checked; only its arrival at the handler is.
            click_menu(bus, name, layout["Toggle"]);
            check(wait_for(&Seen::menu_ids, "toggle", 10s), "a check item's click reaches it too");
        }

        // An entry inserted later, from this thread.
        auto state = try_get_managed_state<Menu>(app);
        // setup placed the menu in managed state, so the same Menu object can be looked up here.
        check(state != nullptr, "the menu is managed state");
        if (state) {
            auto later = create_menu_item(app, "later", "Later item", true);
            check(later.ok(), "create_menu_item from a background thread");
            // Inserted at position 0 from this background thread; find_menu_item must then see it.
            if (later) check(insert_menu_item(*state, *later, 0).ok(), "insert_menu_item at 0");
            check(find_menu_item(*state, "later").has_value(), "find_menu_item finds it");
            auto toggle = find_menu_item(*state, "toggle");
            check(toggle && set_check_item_state(*toggle, true).ok(), "set_check_item_state");
            std::map<std::string, int> updated;
            // The exported layout updates asynchronously. This re-reads it up to 50 times, 100 ms
            // apart, until the new label appears.
            for (int i = 0; i < 50 && updated.count("Later item") == 0; ++i) {
                updated = menu_layout(bus, name);
                if (updated.count("Later item") == 0) std::this_thread::sleep_for(100ms);
            }
            check(updated.count("Later item") == 1, "the inserted entry is exported");
            if (updated.count("Later item")) {
                click_menu(bus, name, updated["Later item"]);
                check(wait_for(&Seen::menu_ids, "later", 10s),
                      "the inserted entry's click reaches the handler");
            }
        }

        // Activate with coordinates 0,0 is what a panel sends on a primary click. With the menu
        // not opening on a left click, it must reach the click handler as a released left button.
        QDBusMessage activate = QDBusMessage::createMethodCall(
            name, QStringLiteral("/StatusNotifierItem"),
            QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"));
        activate << 0 << 0;
        bus.call(activate, QDBus::Block, 10'000);
        check(wait_for(&Seen::tray_clicks, "click left released", 10s),
              "activating the item is a left click");
        check(set_tray_visible(*tray, false).ok(), "set_tray_visible from a background thread");
    }

    // The autostart entry.
    check(enable_autostart(app).ok(), "enable_autostart");
    // Reads the entry back after enabling it.
    auto enabled = is_autostart_enabled(app);
    check(enabled.ok() && *enabled, "the entry is enabled after enable_autostart");
    // A second disable, when the entry is already gone, must also succeed.
    check(disable_autostart(app).ok() && disable_autostart(app).ok(),
          "disable_autostart, also when there is nothing left to remove");
    enabled = is_autostart_enabled(app);
    check(enabled.ok() && !*enabled, "the entry is gone after disable_autostart");

    // A cookie set just before the end: exit_app writes it out.
    check(navigate_webview(*window, *parse_url(root + "late")).ok(), "navigate to /late");
    check(wait_for(&Seen::page_loads, "finished main " + root + "late"), "the last page loads");
    bool late = false;
    // Polls the mirror up to 50 times, 100 ms apart, for the cookie from /late. "second" later
    // reads it back from disk.
    for (int i = 0; i < 50 && !late; ++i) {
        auto cookies = get_cookies_for_url(*window, *root_url);
        if (cookies) {
            for (const auto& c : *cookies) late = late || c.name == "late";
        }
        if (!late) std::this_thread::sleep_for(100ms);
    }
    check(late, "the last page's cookie is in the mirror");
}

// A normal run ends inside run_app, when the checking thread calls exit_app. Reaching the return
// below means run_app came back, and 3 is a code the driver does not accept.
int role_first() {
    Server& server = start_server(true);
    AppBuilder builder = smoke_builder();
    set_setup_hook(builder, [&server](AppHandle& app) -> Result<void, ShellError> {
        // The setup hook's thread is taken to be the main thread, and every main-thread check in
        // check_first compares against this id.
        seen().main_thread = std::this_thread::get_id();
        auto window = get_webview_window(app, "main");
        check(window.has_value(), "the window \"main\" exists when setup runs");
        if (window) {
            auto visible = is_window_visible(*window);
            check(visible.ok() && !*visible, "the window \"main\" starts hidden");
            auto handle = get_window_handle(*window);
            // The native handle must be an X11 window with a nonzero id, since the tests run under
            // an X server.
            check(handle.ok() && handle->kind == NativeWindowHandle::Kind::x11 && handle->id != 0,
                  "the window has an X11 handle");
        }
        // The watcher must be on the bus before the tray is built, because the tray is exported
        // over D-Bus only where the watcher exists.
        FakeWatcher* watcher = start_watcher();

        auto show = create_menu_item(app, "show", "Show it", true);
        auto toggle = create_check_menu_item(app, "toggle", "Toggle", true, false);
        auto separator = create_menu_separator(app);
        auto quit = create_menu_item(app, "quit", "Quit", true);
        // A failure to build any entry fails the setup hook, which ends the start.
        if (!show || !toggle || !separator || !quit) return fail(ShellError{"menu entries"});
        auto menu = create_menu(app, {*show, *toggle, *separator, *quit});
        if (!menu) return fail(menu.error());
        TrayBuilder tray = create_tray_builder("main");
        auto icon = get_default_window_icon(app);
        check(icon.has_value(), "the context carries the window icon");
        if (icon) set_tray_icon(tray, *icon);
        set_tray_tooltip(tray, get_package_info(app).name);
        set_tray_menu(tray, *menu);
        // A left click then goes to the click handler instead of opening the menu, which the
        // Activate check depends on.
        set_tray_menu_on_left_click(tray, false);
        set_tray_menu_handler(tray, [](const AppHandle&, const MenuEvent& event) {
            note(&Seen::menu_ids, event.id);
        });
        set_tray_click_handler(tray, [](const TrayIcon&, const TrayIconEvent& event) {
            if (event.kind == TrayIconEvent::Kind::click) {
                const char* button = event.button == TrayIconEvent::Button::left    ? "left"
                                     : event.button == TrayIconEvent::Button::right ? "right"
                                                                                    : "middle";
                note(&Seen::tray_clicks,
                     std::string("click ") + button +
                         (event.state == TrayIconEvent::ButtonState::released ? " released"
                                                                              : " pressed"));
            }
        });
        auto built = build_tray_icon(tray, app);
        if (!built) return fail(built.error());
        // Stored so that check_first can look the menu up with try_get_managed_state<Menu>.
        manage_state(app, *menu);

        // The clone is what the detached thread uses for everything, including the final exit_app.
        // The Server reference is to the static instance, so it stays valid.
        AppHandle clone = clone_app_handle(app);
        std::thread([clone, &server, watcher] {
            check_first(clone, server, watcher);
            if (std::getenv("SMOKE_VERBOSE")) {
                std::lock_guard lock(seen().mutex);
                for (const auto& l : seen().page_loads) std::cerr << "load: " << l << "\n";
                for (const auto& n : seen().navigations) std::cerr << "asked: " << n << "\n";
            }
            std::cerr << "smoke: first: " << (FAILURES.load() == 0 ? "all checks passed" : "FAILED")
                      << std::endl;
            // Ends the application with 0 only if no check failed, and 1 otherwise.
            exit_app(clone, FAILURES.load() == 0 ? 0 : 1);
        }).detach();
        return {};
    });
    auto ran = run_app(std::move(builder), smoke_context(server.port));
    std::cerr << "smoke: run_app returned: "
              << (ran.ok() ? std::string("ok") : format_shell_error(ran.error())) << std::endl;
    return 3;
}

// "second", or "no-sqlite" where SQLite does not load.
int role_second(bool sqlite_loads) {
    // No cookies are set by this run's server, so any cookie found came from the folders that
    // "first" wrote.
    Server& server = start_server(false);
    AppBuilder builder = smoke_builder();
    set_setup_hook(builder, [&server, sqlite_loads](AppHandle& app) -> Result<void, ShellError> {
        // Before any page of this run could set a cookie (and this run's
        // server sets none): what the mirror holds came from the disk.
        auto window = get_webview_window(app, "main");
        check(window.has_value(), "the window \"main\" exists");
        if (window) {
            // Read in setup, before any page of this run loads.
            auto cookies = get_cookies_for_url(
                *window, *parse_url("http://127.0.0.1:" + std::to_string(server.port) + "/"));
            std::map<std::string, std::string> found;
            if (cookies) {
                for (const auto& c : *cookies) found[c.name] = c.value;
            }
            if (sqlite_loads) {
                // operator[] gives an empty string for a missing name, so an absent cookie fails
                // the comparison.
                check(found["tolvek_session"] == "abc123", "the persistent session cookie is back");
                check(found["late"] == "yes", "the cookie set just before exit_app was written");
                // deep has Path /sub, so even when restored it must not be sent to "/".
                check(found.count("deep") == 0,
                      "a cookie of a deeper path is not sent to the root");
            } else {
                // Without SQLite the lookup still succeeds but finds nothing. The start goes on,
                // and the driver checks that the reason is logged exactly once.
                check(cookies.ok() && found.empty(), "without SQLite no stored cookie is read");
            }
        }
        // Ends from inside setup once the checks are done. The code is 0 only if none failed.
        exit_app(app, FAILURES.load() == 0 ? 0 : 1);
        return {};
    });
    auto ran = run_app(std::move(builder), smoke_context(server.port));
    std::cerr << "smoke: run_app returned: "
              << (ran.ok() ? std::string("ok") : format_shell_error(ran.error())) << std::endl;
    return 3;
}

// Each search restarts one character after the last match, so overlapping matches count. Example:
// "aaa" holds "aa" twice.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The driver expects 101 and "Failed to setup app: boom", so the start ends inside run_app. Either
// value returned here means run_app came back.
int role_setup_fails() {
    Server& server = start_server(false);
    AppBuilder builder = smoke_builder();
    set_setup_hook(builder,
                   [](AppHandle&) -> Result<void, ShellError> { return fail(ShellError{"boom"}); });
    auto ran = run_app(std::move(builder), smoke_context(server.port));
    std::cerr << "smoke: run_app returned after a failed setup" << std::endl;
    return ran.ok() ? 6 : 7;
}

// No server is started here; the port only fills the address, since this start hands over and
// never loads a page.
int role_probe() {
    // Hands over inside run_app and ends there with 0.
    AppBuilder builder = smoke_builder();
    auto ran = run_app(std::move(builder), smoke_context(1));
    std::cerr << "smoke: the probe was not handed over: "
              << (ran.ok() ? std::string("ok") : format_shell_error(ran.error())) << std::endl;
    return 4;
}

// What run() does with an error of run_app.
int run_as_the_program(AppBuilder builder, ShellContext context) {
    auto ran = run_app(std::move(builder), std::move(context));
    if (!ran) {
        write_to_stderr(
            "error while running tolvek application: " + format_shell_error(ran.error()) + "\n");
        exit_process(101);
    }
    return 5;
}

// The driver removes the display variables for this role, so run_app must fail with 101 rather
// than abort.
int role_no_display() { return run_as_the_program(smoke_builder(), smoke_context(1)); }

// If setup ever runs, exit_app(8) makes the start end with 8, telling a start that went past the
// updater apart from the expected 101.
int role_bad_updater_block() {
    AppBuilder builder = smoke_builder();
    add_plugin(builder, init_updater());
    set_setup_hook(builder, [](AppHandle& app) -> Result<void, ShellError> {
        exit_app(app, 8);  // the start went on past the plugin
        return {};
    });
    ShellContext context = smoke_context(1);
    // Removing the key from the updater block makes the updater unable to read it, so the plugin's
    // initialisation fails before setup.
    context.plugins.at("updater").as_object()->erase("pubkey");
    return run_as_the_program(std::move(builder), std::move(context));
}

// A copy of the first window's config keeps its label "main"; only the title differs. Building it
// must stop the start with 101.
int role_label_taken() {
    ShellContext context = smoke_context(1);
    WindowConfig again = context.windows.front();
    again.title = "the second";
    context.windows.push_back(again);
    return run_as_the_program(smoke_builder(), std::move(context));
}

// ---- The driver --------------------------------------------------------------------------

std::string make_temp_folder() {
    // mkdtemp replaces the Xs in place and creates the folder, so the string then holds the real
    // path.
    std::string pattern = "/tmp/tolvek-smoke-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// The folders are created before use, and errors here are ignored. The returned map points every
// XDG base variable of a child at them, so all roles run on the same folders give the same
// profile, cookies and socket.
std::map<std::string, std::optional<std::string>> private_folders(const std::string& base) {
    for (const char* sub : {"/data", "/state", "/config", "/cache", "/runtime"}) {
        create_dir_all(base + sub).ok();
    }
    return {{"XDG_DATA_HOME", base + "/data"},
            {"XDG_STATE_HOME", base + "/state"},
            {"XDG_CONFIG_HOME", base + "/config"},
            {"XDG_CACHE_HOME", base + "/cache"},
            {"XDG_RUNTIME_DIR", base + "/runtime"}};
}

// Counts the driver's expectations on children, kept apart from FAILURES, which counts check calls
// in this process.
int passed = 0;
int failed = 0;

// On failure, prints the child's exit code and its whole captured stderr.
void expect(bool ok, const std::string& what, const Finished& run) {
    if (ok) {
        ++passed;
        std::cout << "ok: " << what << std::endl;
        return;
    }
    ++failed;
    std::cout << "FAILED: " << what << " (exit code " << run.code << ")\n"
              << run.output << std::endl;
}

// The three cases share one environment map, each adding to the last. The third therefore runs
// with DISPLAY=:987 and QT_QPA_PLATFORM=no-such-platform.
void no_display_cases(const std::string& base) {
    auto env = private_folders(base);
    // nullopt removes the variable from the child's environment.
    env["DISPLAY"] = std::nullopt;
    env["WAYLAND_DISPLAY"] = std::nullopt;
    env["QT_QPA_PLATFORM"] = std::nullopt;
    Finished none = run_role({"no-display"}, env, base + "/none.err");
    expect(none.code == 101 && none.output.find("display") != std::string::npos,
           "without a display the start ends with 101 and says why", none);

    env["DISPLAY"] = ":987";
    Finished wrong = run_role({"no-display"}, env, base + "/wrong.err");
    expect(wrong.code == 101 && wrong.output.find(":987") != std::string::npos,
           "an X display that does not open ends with 101 and names it", wrong);

    env["QT_QPA_PLATFORM"] = "no-such-platform";
    Finished fatal = run_role({"no-display"}, env, base + "/fatal.err");
    expect(fatal.code == 101 && fatal.output.find("fatal:") != std::string::npos,
           "a fatal Qt message ends with 101, not an abort", fatal);
}

// The order matters. Each child is waited for before the next starts, so "second" finds "first"
// ended, its cookies written, and the single-instance socket free rather than handing over.
int role_all() {
    const std::string base = make_temp_folder();
    auto env = private_folders(base);
    Finished first = run_role({"first"}, env, base + "/first.err");
    expect(first.code == 0, "a full start runs its checks and exit_app(0) ends it with 0", first);
    Finished second = run_role({"second"}, env, base + "/second.err");
    expect(second.code == 0, "a second start finds the first one's cookies", second);
    // What a machine with a damaged libsqlite3-0 gives the loader: a file of
    // that name that is no library.
    const std::string broken = base + "/broken-sqlite";
    check(create_dir_all(broken).ok(), "a folder for the broken library");
    check(write_file(broken + "/libsqlite3.so.0", "not a library\n").ok(), "the broken library");
    auto no_sqlite_env = env;
    no_sqlite_env["LD_LIBRARY_PATH"] = broken;
    Finished no_sqlite = run_role({"no-sqlite"}, no_sqlite_env, base + "/no-sqlite.err");
    // The expected message must appear exactly once, naming the broken file's path.
    expect(no_sqlite.code == 0 &&
               count_of(no_sqlite.output,
                        "cookies: the stored cookies could not be read: SQLite cannot be loaded "
                        "(Debian package libsqlite3-0): " +
                            broken + "/libsqlite3.so.0: ") == 1,
           "without a working SQLite the start goes on and says once what is missing", no_sqlite);
    Finished setup = run_role({"setup-fails"}, env, base + "/setup.err");
    expect(
        setup.code == 101 && setup.output.find("Failed to setup app: boom\n") != std::string::npos,
        "a failed setup hook ends with 101 and \"Failed to setup app: boom\"", setup);
    Finished block = run_role({"bad-updater-block"}, env, base + "/block.err");
    expect(block.code == 101 &&
               block.output.find("error while running tolvek application: failed to initialize "
                                 "plugin `updater`: missing field `pubkey`\n") != std::string::npos,
           "an updater block without its key stops the start with 101 and names the plugin", block);
    Finished taken = run_role({"label-taken"}, env, base + "/taken.err");
    expect(taken.code == 101 &&
               taken.output.find("error while running tolvek application: a window with the "
                                 "label \"main\" already exists\n") != std::string::npos,
           "a second window under a label already taken stops the start with 101", taken);
    // A subfolder of its own, so these starts do not use the folders of the roles above.
    no_display_cases(base + "/nd");
    std::cout << passed << " passed, " << failed << " failed" << std::endl;
    return failed == 0 ? 0 : 1;
}

// Runs only the no-display cases, in a fresh temporary folder.
int role_no_display_only() {
    no_display_cases(make_temp_folder());
    std::cout << passed << " passed, " << failed << " failed" << std::endl;
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    set_command_line(argc, argv);
    prepare_process();
    // Without an argument the binary drives all roles. An unknown role returns 2.
    const std::string role = argc > 1 ? argv[1] : "all";
    if (role == "all") return role_all();
    if (role == "no-display-only") return role_no_display_only();
    if (role == "first") return role_first();
    if (role == "second") return role_second(true);
    if (role == "no-sqlite") return role_second(false);
    if (role == "probe") return role_probe();
    if (role == "setup-fails") return role_setup_fails();
    if (role == "no-display") return role_no_display();
    if (role == "bad-updater-block") return role_bad_updater_block();
    if (role == "label-taken") return role_label_taken();
    std::cerr << "unknown role " << role << std::endl;
    return 2;
}
