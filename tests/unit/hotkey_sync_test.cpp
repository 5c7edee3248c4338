/*
 * Tests the hotkey sync, which reads the main window's address and its session cookie, asks
 * /api/desktop/hotkeys for a combination, clears all shortcuts, registers the chosen one (or
 * Ctrl+Alt+S when the answer gives none usable), and posts back what it registered. ApiServer is a
 * real loopback HTTP server that can script answers, run a hook on each GET and record every
 * request. HotkeySyncTest wires it to a fake app, clock and main window and captures the sync's
 * stderr for exact comparison. The cases cover answer parsing, the two looks for a session,
 * failure counting, the busy notice, log quoting, syncs that meet on the lock, header order and
 * the hotkey handler.
 */
#include "features/hotkey_sync.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake/background_threads.h"
#include "fake/fake_clock.h"
#include "fake/fake_platform.h"
#include "fake/fake_web_api.h"
#include "fake/test_support.h"
#include "platform/http.h"
#include "platform/json.h"
#include "shell/failure_counter.h"
#include "shell/main_thread_place.h"
#include "shell/main_window.h"
#include "shell/page_load.h"

namespace tolvek {
namespace {

using fake::wait_until;

using namespace std::chrono_literals;

// Notification body expected whenever registration is refused; compared byte for byte with what
// the fake notifier received.
constexpr const char* BUSY_BODY =
    "Another program is holding that combination - Tolvek will not answer it.";
// Logged once for each look that ends without a session. The no-session case expects it twice,
// with 18 pauses of 300 ms: two looks of ten attempts, each with nine pauses between its attempts.
constexpr const char* NO_SESSION_LINE = "hotkeys: no address with a session after 10 attempts\n";

// LAST_ENTERED holds a byte, so places are compared as their underlying value.
std::uint8_t code(MainThreadPlace place) { return static_cast<std::uint8_t>(place); }

// The report body for a combination, written out as the server receives it.
std::string report(const std::string& escaped_combo, bool registered) {
    // The report's "state" member is JSON text inside a JSON string, so its own quotes appear as
    // \" here. escaped_combo must already carry that double escaping, e.g. report("Alt+F9", true)
    // is {"state":"{\"toggleMain\":{\"combo\":\"Alt+F9\",\"registered\":true}}"}.
    return R"({"state":"{\"toggleMain\":{\"combo\":\")" + escaped_combo + R"(\",\"registered\":)" +
           (registered ? "true" : "false") + R"(}}"})";
}

// One request as the server saw it; a header that was not sent is recorded as an empty string.
struct Received {
    std::string method;
    std::string path;
    std::string body;
    std::string cookie;
    std::string origin;
    std::string content_type;
};

// The desktop API on loopback: answers the GET as told and records every
// request it gets.
class ApiServer {
public:
    ApiServer() {
        server_.Get("/api/desktop/hotkeys",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        // Status, body and hook are copied under the lock and the hook runs after
                        // it is released. A blocking hook (HeldAnswers::hold) would otherwise
                        // stall every POST, and record() would deadlock on the non-recursive
                        // mutex.
                        std::function<void()> on_get;
                        int status;
                        std::string body;
                        {
                            std::lock_guard lock(mutex_);
                            status = get_status_;
                            // The front answer is removed only while more than one remains. With
                            // {"A","B"} the first GET gets A and every later GET gets B; an empty
                            // list gives an empty body.
                            if (!answers_.empty()) {
                                body = answers_.front();
                                if (answers_.size() > 1) answers_.erase(answers_.begin());
                            }
                            on_get = on_get_;
                        }
                        if (on_get) on_get();
                        // Recorded only after the hook returns, so a GET held by the hook is not
                        // yet in received() while it waits.
                        record(request);
                        response.status = status;
                        response.set_content(body, "application/json");
                    });
        server_.Post("/api/desktop/hotkeys",
                     [this](const httplib::Request& request, httplib::Response& response) {
                         // A POST gets post_status_ and no body; it never runs the GET hook.
                         record(request);
                         std::lock_guard lock(mutex_);
                         response.status = post_status_;
                     });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // stop() ends listen_after_bind so the thread can be joined before server_ is destroyed.
    ~ApiServer() {
        server_.stop();
        thread_.join();
    }

    // Ends in '/'; the tests drop that slash to get the Origin the sync must send.
    std::string root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // Later GETs get the next answer; the last one stays.
    void answer(std::vector<std::string> bodies, int status = 200) {
        std::lock_guard lock(mutex_);
        answers_ = std::move(bodies);
        get_status_ = status;
    }
    void post_status(int status) {
        std::lock_guard lock(mutex_);
        post_status_ = status;
    }
    // Runs on the server thread for each GET before it is recorded and answered; passing nullptr
    // turns it off.
    void on_get(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        on_get_ = std::move(hook);
    }
    // Returns a copy taken under the lock, so callers can iterate while the server thread keeps
    // appending.
    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<std::string> posts() const {
        std::vector<std::string> bodies;
        for (const auto& r : received()) {
            if (r.method == "POST") bodies.push_back(r.body);
        }
        return bodies;
    }
    std::size_t count(const std::string& method) const {
        std::size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const auto& r : received()) n += r.method == method;
        return n;
    }

private:
    void record(const httplib::Request& request) {
        std::lock_guard lock(mutex_);
        received_.push_back(
            Received{request.method, request.path, request.body, request.get_header_value("Cookie"),
                     request.get_header_value("Origin"), request.get_header_value("Content-Type")});
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    // Mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    // With no answer() call a GET gets an empty object, which names no combination, so the sync
    // falls back to the default.
    std::vector<std::string> answers_{"{}"};
    int get_status_ = 200;
    int post_status_ = 200;
    std::function<void()> on_get_;
    std::vector<Received> received_;
};

class HotkeySyncTest : public ::testing::Test {
protected:
    // NETWORK_FAILURES and RELOAD_GUARD are process-wide and outlive each test, so they are reset
    // here. The main window's address carries a path, query and fragment to show the requests use
    // only scheme, host and port.
    void SetUp() override {
        NETWORK_FAILURES.store(0);
        lock_mutex(RELOAD_GUARD)->clear();
        main_ = fake::state(app_).windows.at("main");
        main_->url = *parse_url(server_.root() + "today?view=week#top");
        // Two cookies, of which only tolvek_session is expected in the requests.
        main_->cookies = {Cookie{"theme", "dark"}, Cookie{"tolvek_session", "s3ss10n"}};
    }

    // One sync on this thread, its log lines captured.
    std::string sync() {
        ::testing::internal::CaptureStderr();
        // Runs the whole job on the test thread, so it has finished, with its log complete, when
        // this returns.
        hotkey_sync_job(app_);
        return ::testing::internal::GetCapturedStderr();
    }

    // Taken under the fake state's lock because a sync on another thread, or a clock or server
    // hook, may read the cookies at the same time.
    void set_cookies(std::vector<Cookie> cookies) {
        std::lock_guard lock(fake::state(app_).mutex);
        main_->cookies = std::move(cookies);
    }
    std::vector<std::string> registered() {
        std::lock_guard lock(fake::state(app_).mutex);
        std::vector<std::string> names;
        for (const auto& [name, handler] : fake::state(app_).shortcuts) names.push_back(name);
        return names;
    }
    std::vector<fake::ShownNotification> notifications() {
        std::lock_guard lock(fake::state(app_).mutex);
        return fake::state(app_).notifications;
    }
    // Keeps only shortcut calls, in call order, e.g. "unregister_all_shortcuts" then
    // "register_shortcut Alt+F9".
    std::vector<std::string> hotkey_calls() {
        std::vector<std::string> calls;
        for (auto& call : fake::state(app_).calls.all()) {
            if (call.find("shortcut") != std::string::npos) calls.push_back(call);
        }
        return calls;
    }

    fake::FakeClock clock_;
    ApiServer server_;
    AppHandle app_ = fake::make_app();
    std::shared_ptr<fake::WindowState> main_;
};

// ---- The server's answer ------------------------------------------------------------

std::string json_error_of(const std::string& text) {
    // The expected log is built from the JSON library's own error text, so the cases do not depend
    // on parser wording; "parsed" marks text that parses.
    auto parsed = parse_json(text);
    return parsed ? "parsed" : format_json_error(parsed.error());
}

// Runs the same reader on a 200 response with this body; "readable" marks a body it accepts.
std::string read_error_of(const std::string& body) {
    HttpResponse response;
    response.status = 200;
    response.body = body;
    auto text = read_response_text(response);
    return text ? "readable" : format_http_error(text.error());
}

struct AnswerCase {
    const char* name;
    std::string body;
    std::string combination;    // what reaches the hotkey service
    std::string escaped_combo;  // the same inside the report's state text
    std::string log;
};

class AnswerTest : public HotkeySyncTest, public ::testing::WithParamInterface<AnswerCase> {};

// Whatever the answer, the sync clears once, registers one combination, reports it as registered,
// shows no notice and counts no network failure; only the chosen combination and the log differ.
TEST_P(AnswerTest, DecidesTheCombinationThatIsRegisteredAndReported) {
    const AnswerCase& c = GetParam();
    server_.answer({c.body});

    EXPECT_EQ(sync(), c.log);

    EXPECT_EQ(hotkey_calls(), (std::vector<std::string>{"unregister_all_shortcuts",
                                                        "register_shortcut " + c.combination}));
    EXPECT_EQ(registered(), std::vector<std::string>{c.combination});
    EXPECT_EQ(server_.posts(), std::vector<std::string>{report(c.escaped_combo, true)});
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(NETWORK_FAILURES.load(), 0u);
}

const std::string NO_COMBINATION = "hotkeys: the answer names no combination\n";

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(
        AnswerCase{"server_choice", R"({"toggleMain":"Ctrl+Shift+K"})", "Ctrl+Shift+K",
                   "Ctrl+Shift+K", ""},
        AnswerCase{"enabled_true", R"({"toggleMain":"Alt+F9","toggleMainEnabled":true})", "Alt+F9",
                   "Alt+F9", ""},
        AnswerCase{"enabled_as_text_false",
                   R"({"toggleMain":"Alt+F9","toggleMainEnabled":"false"})", "Alt+F9", "Alt+F9",
                   ""},
        AnswerCase{"enabled_null", R"({"toggleMain":"Alt+F9","toggleMainEnabled":null})", "Alt+F9",
                   "Alt+F9", ""},
        AnswerCase{"enabled_number", R"({"toggleMain":"Alt+F9","toggleMainEnabled":0})", "Alt+F9",
                   "Alt+F9", ""},
        AnswerCase{"other_members_ignored",
                   R"( {"extra":[1,2],"toggleMain":"Super+J","reminders":{}} )", "Super+J",
                   "Super+J", ""},
        AnswerCase{"spaces_kept", R"({"toggleMain":" Ctrl + Alt + K "})", " Ctrl + Alt + K ",
                   " Ctrl + Alt + K ", ""},
        AnswerCase{"quotes_and_backslash", R"({"toggleMain":"Ctrl+\"Q\\"})", "Ctrl+\"Q\\",
                   R"(Ctrl+\\\"Q\\\\)", ""},
        AnswerCase{"non_ascii", R"({"toggleMain":"Ctrl+Ж"})", "Ctrl+Ж", "Ctrl+Ж", ""},
        AnswerCase{"not_json", "not json", "Ctrl+Alt+S", "Ctrl+Alt+S",
                   "hotkeys: the answer is not json (" + json_error_of("not json") + ")\n"},
        AnswerCase{"empty_body", "", "Ctrl+Alt+S", "Ctrl+Alt+S",
                   "hotkeys: the answer is not json (" + json_error_of("") + ")\n"},
        AnswerCase{"trailing_text", R"({"toggleMain":"Alt+F9"} x)", "Ctrl+Alt+S", "Ctrl+Alt+S",
                   "hotkeys: the answer is not json (" +
                       json_error_of(R"({"toggleMain":"Alt+F9"} x)") + ")\n"},
        AnswerCase{
            "unreadable_body", "ok \xC3\x28", "Ctrl+Alt+S", "Ctrl+Alt+S",
            "hotkeys: the answer could not be read (" + read_error_of("ok \xC3\x28") + ")\n"},
        AnswerCase{"no_member", "{}", "Ctrl+Alt+S", "Ctrl+Alt+S", NO_COMBINATION},
        AnswerCase{"number", R"({"toggleMain":5})", "Ctrl+Alt+S", "Ctrl+Alt+S", NO_COMBINATION},
        AnswerCase{"object", R"({"toggleMain":{"combo":"Alt+F9"}})", "Ctrl+Alt+S", "Ctrl+Alt+S",
                   NO_COMBINATION},
        AnswerCase{"null", R"({"toggleMain":null})", "Ctrl+Alt+S", "Ctrl+Alt+S", NO_COMBINATION},
        AnswerCase{"array_answer", R"([{"toggleMain":"Alt+F9"}])", "Ctrl+Alt+S", "Ctrl+Alt+S",
                   NO_COMBINATION},
        AnswerCase{"bare_string_answer", R"("Alt+F9")", "Ctrl+Alt+S", "Ctrl+Alt+S", NO_COMBINATION},
        AnswerCase{"disabled_without_combination", R"({"toggleMainEnabled":false})", "Ctrl+Alt+S",
                   "Ctrl+Alt+S", NO_COMBINATION}),
    [](const auto& info) { return std::string(info.param.name); });

// Both requests carry only the session cookie and an Origin of scheme, host and port. Only the
// POST has a Content-Type, and the GET has no body.
TEST_F(HotkeySyncTest, BothRequestsFollowTheDesktopApiForm) {
    server_.answer({R"({"toggleMain":"Alt+F9"})"});
    EXPECT_EQ(sync(), "");

    const std::string origin = server_.root().substr(0, server_.root().size() - 1);
    auto received = server_.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_EQ(received[0].path, "/api/desktop/hotkeys");
    EXPECT_EQ(received[0].cookie, "tolvek_session=s3ss10n");
    EXPECT_EQ(received[0].origin, origin);
    EXPECT_EQ(received[0].content_type, "");
    EXPECT_EQ(received[0].body, "");
    EXPECT_EQ(received[1].method, "POST");
    EXPECT_EQ(received[1].path, "/api/desktop/hotkeys");
    EXPECT_EQ(received[1].cookie, "tolvek_session=s3ss10n");
    EXPECT_EQ(received[1].origin, origin);
    EXPECT_EQ(received[1].content_type, "application/json");
    EXPECT_TRUE(clock_.sleeps().empty()) << "the session was there at the first try";
}

// A shortcut already in place shows that clearing happens even when the server disables the
// hotkey. A disabled choice sends no report.
TEST_F(HotkeySyncTest, DisabledChoiceClearsTheOldCombinationAndRegistersNothing) {
    {
        std::lock_guard lock(fake::state(app_).mutex);
        fake::state(app_).shortcuts["Ctrl+Alt+S"] = on_hotkey;
    }
    server_.answer({R"({"toggleMain":"Alt+F9","toggleMainEnabled":false})"});

    EXPECT_EQ(sync(), "");
    EXPECT_EQ(hotkey_calls(), std::vector<std::string>{"unregister_all_shortcuts"});
    EXPECT_TRUE(registered().empty());
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(server_.count("GET"), 1u);
    EXPECT_EQ(server_.count("POST"), 0u);
}

// ---- Without a session ----------------------------------------------------------------

TEST_F(HotkeySyncTest, WithoutASessionTheDefaultIsRegisteredAndNothingSent) {
    // The cookie name is matched case-sensitively, so this counts as no session.
    set_cookies({Cookie{"Tolvek_session", "wrong case"}});

    // Both looks fail, so the default is registered without any request, and the wait is not
    // counted as a network failure.
    EXPECT_EQ(sync(), std::string(NO_SESSION_LINE) + NO_SESSION_LINE);
    EXPECT_EQ(registered(), std::vector<std::string>{"Ctrl+Alt+S"});
    EXPECT_TRUE(server_.received().empty());
    EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::nanoseconds>(18, 300ms));
    EXPECT_EQ(NETWORK_FAILURES.load(), 0u);
}

// The first look comes before the GET and the second before the report. When the first fails the
// GET is skipped and the default registered; a session found by the second look still gets that
// default reported.
TEST_F(HotkeySyncTest, ASessionFoundOnlyAfterwardsGetsTheDefaultReported) {
    set_cookies({});
    // The user signs in during the second look's first pause.
    clock_.on_sleep([&](std::chrono::nanoseconds) {
        // Fires when the tenth pause is recorded, which is the second look's first pause, so only
        // the first look logs NO_SESSION_LINE.
        if (clock_.sleeps().size() == 10) set_cookies({Cookie{"tolvek_session", "late"}});
    });

    EXPECT_EQ(sync(), NO_SESSION_LINE);
    EXPECT_EQ(server_.count("GET"), 0u);
    EXPECT_EQ(server_.posts(), std::vector<std::string>{report("Ctrl+Alt+S", true)});
    // With no GET sent, the only request is the report, carrying the session found late.
    EXPECT_EQ(server_.received()[0].cookie, "tolvek_session=late");
    EXPECT_EQ(registered(), std::vector<std::string>{"Ctrl+Alt+S"});
}

// Cookies vanish while the GET is being served. The answer is still registered, but the second
// look fails, so the line is logged once and no report goes out.
TEST_F(HotkeySyncTest, ASessionGoneBeforeTheReportSendsNoReport) {
    server_.answer({R"({"toggleMain":"Alt+F9"})"});
    server_.on_get([&] { set_cookies({}); });

    EXPECT_EQ(sync(), NO_SESSION_LINE);
    EXPECT_EQ(registered(), std::vector<std::string>{"Alt+F9"});
    EXPECT_EQ(server_.count("POST"), 0u);
}

// ---- Failures ---------------------------------------------------------------------------

TEST_F(HotkeySyncTest, AFailedRequestCountsOnceAndTheDefaultIsReported) {
    // A non-2xx GET is one counted failure and its body is ignored; the default is registered and
    // still reported.
    server_.answer({R"({"toggleMain":"Alt+F9"})"}, 500);

    EXPECT_EQ(sync(), "network: the hotkey request — http status 500 (невдача 1)\n");
    EXPECT_EQ(NETWORK_FAILURES.load(), 1u);
    EXPECT_EQ(registered(), std::vector<std::string>{"Ctrl+Alt+S"});
    EXPECT_EQ(server_.posts(), std::vector<std::string>{report("Ctrl+Alt+S", true)});
}

TEST_F(HotkeySyncTest, AServerThatCannotBeReachedCountsOnce) {
    // Nothing listens on port 1 of loopback.
    main_->url = *parse_url("http://127.0.0.1:1/today");

    // Both requests fail here, but only the GET's failure is counted. The report's failure line
    // must come straight after the counted line.
    const std::string log = sync();
    EXPECT_EQ(log.rfind("network: the hotkey request — ", 0), 0u) << log;
    EXPECT_NE(log.find(" (невдача 1)\nthe hotkey state could not be reported: "), std::string::npos)
        << log;
    EXPECT_EQ(NETWORK_FAILURES.load(), 1u) << "the failed report is not counted";
    EXPECT_EQ(registered(), std::vector<std::string>{"Ctrl+Alt+S"});
}

// A refused registration logs the service's error, shows one notice and reports registered as
// false. None of this counts as a network failure.
TEST_F(HotkeySyncTest, ARefusedCombinationShowsTheBusyNoticeAndIsReportedUnregistered) {
    server_.answer({R"({"toggleMain":"Ctrl+Alt+Delete"})"});
    fake::state(app_).register_error = ShortcutError{"another client holds the grab"};

    EXPECT_EQ(sync(),
              "the hotkey (Ctrl+Alt+Delete) could not be registered: another client holds the "
              "grab\n");
    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_EQ(notifications()[0].title, "Tolvek");
    EXPECT_EQ(notifications()[0].body, BUSY_BODY);
    EXPECT_EQ(server_.posts(), std::vector<std::string>{report("Ctrl+Alt+Delete", false)});
    EXPECT_EQ(NETWORK_FAILURES.load(), 0u);
}

struct QuotedCase {
    const char* name;
    std::string combination;
    std::string shown;  // how the registration line quotes it
};

class QuotedCombinationTest : public HotkeySyncTest,
                              public ::testing::WithParamInterface<QuotedCase> {};

// The answer is built with the JSON writer, so control characters and NUL reach the sync as a
// valid answer. The log line shows a sanitised, bounded form, while decoding the report twice
// (body, then state text) must give back the exact combination.
TEST_P(QuotedCombinationTest, TheLogLineQuotesItBoundedAndTheReportCarriesItWhole) {
    const QuotedCase& c = GetParam();
    JsonValue answer = JsonValue::object();
    insert_json_member(answer, "toggleMain", c.combination);
    server_.answer({write_json_text(answer)});
    fake::state(app_).register_error = ShortcutError{"held"};

    EXPECT_EQ(sync(), "the hotkey (" + c.shown + ") could not be registered: held\n");
    ASSERT_EQ(server_.posts().size(), 1u);
    auto body = parse_json(server_.posts()[0]);
    ASSERT_TRUE(body);
    // "state" holds JSON as a string and must be parsed a second time.
    auto state = parse_json(*get_json_member(*body, "state")->as_string());
    ASSERT_TRUE(state);
    EXPECT_EQ(*get_json_member(*get_json_member(*state, "toggleMain"), "combo")->as_string(),
              c.combination);
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Each control character, including the two-byte C1 one, shows as a single '?'. The cut falls at
// 64 bytes: twelve "Ctrl+" plus "Ctrl" is 64 bytes. Forty two-byte Ж are 80 bytes, cut to 32 of
// them (64 bytes), never inside a character. The NUL case passes length 16 so the NUL and "Shift"
// stay in the string.
INSTANTIATE_TEST_SUITE_P(
    Combinations, QuotedCombinationTest,
    ::testing::Values(
        QuotedCase{"line_feed", "Ctrl+Alt+K\nforged", "Ctrl+Alt+K?forged"},
        QuotedCase{"nul", std::string("Ctrl+Alt+K\0Shift", 16), "Ctrl+Alt+K?Shift"},
        QuotedCase{"escape", "Ctrl+\x1b[2J", "Ctrl+?[2J"},
        QuotedCase{"c1", "Ctrl+\u009b31m", "Ctrl+?31m"},
        QuotedCase{"long", repeated("Ctrl+", 200'000) + "K", repeated("Ctrl+", 12) + "Ctrl..."},
        QuotedCase{"cut_between_characters", repeated("Ж", 40), repeated("Ж", 32) + "..."}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty string counts as a combination, not as a missing one: it is passed to the service with
// no fallback and reported as "" unregistered.
TEST_F(HotkeySyncTest, AnEmptyCombinationGoesToTheServiceUnchanged) {
    server_.answer({R"({"toggleMain":""})"});
    fake::state(app_).register_error = ShortcutError{"no key in the combination"};

    EXPECT_EQ(sync(), "the hotkey () could not be registered: no key in the combination\n");
    EXPECT_EQ(hotkey_calls(),
              (std::vector<std::string>{"unregister_all_shortcuts", "register_shortcut "}));
    EXPECT_EQ(notifications().size(), 1u);
    EXPECT_EQ(server_.posts(), std::vector<std::string>{report("", false)});
}

// With the default "{}" answer the fallback is used. A failing notice is only logged, and the
// report still says unregistered.
TEST_F(HotkeySyncTest, ARefusedNoticeIsLoggedAndTheReportStillSent) {
    fake::state(app_).register_error = ShortcutError{"held"};
    fake::state(app_).notification_error = NotificationError{"no notification server"};

    EXPECT_EQ(sync(),
              "hotkeys: the answer names no combination\n"
              "the hotkey (Ctrl+Alt+S) could not be registered: held\n"
              "the busy-hotkey notice could not be shown: no notification server\n");
    EXPECT_EQ(server_.posts(), std::vector<std::string>{report("Ctrl+Alt+S", false)});
}

// A failed clearing is logged, and registration and the report go ahead as usual.
TEST_F(HotkeySyncTest, AFailedClearingIsLoggedAndTheSyncCarriesOn) {
    server_.answer({R"({"toggleMain":"Alt+F9"})"});
    fake::state(app_).unregister_error = ShortcutError{"the display is gone"};

    EXPECT_EQ(sync(), "hotkeys: the previous pair could not be cleared (the display is gone)\n");
    EXPECT_EQ(registered(), std::vector<std::string>{"Alt+F9"});
    EXPECT_EQ(server_.posts(), std::vector<std::string>{report("Alt+F9", true)});
}

// A failed report is logged without the network prefix, leaves the counter at 0 and is sent only
// once.
TEST_F(HotkeySyncTest, AFailedReportIsLoggedButNotCounted) {
    server_.answer({R"({"toggleMain":"Alt+F9"})"});
    server_.post_status(503);

    EXPECT_EQ(sync(), "the hotkey state could not be reported: http status 503\n");
    EXPECT_EQ(NETWORK_FAILURES.load(), 0u);
    EXPECT_EQ(server_.count("POST"), 1u) << "no retry";
}

// The exception thrown by the first pause of the session wait escapes the job. hotkey_sync_thread
// logs it as a counted network failure. The second run only succeeds if the sync lock was released
// after the throw.
TEST_F(HotkeySyncTest, ACrashIsCountedAndLeavesTheLockFreeForTheNextSync) {
    set_cookies({});
    clock_.on_sleep([](std::chrono::nanoseconds) { throw std::runtime_error("boom"); });

    ::testing::internal::CaptureStderr();
    hotkey_sync_thread(app_);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "network: the hotkey request — boom (невдача 1)\n");
    EXPECT_EQ(NETWORK_FAILURES.load(), 1u);

    // Without clearing the hook, every later pause would throw again.
    clock_.on_sleep(nullptr);
    set_cookies({Cookie{"tolvek_session", "s3ss10n"}});
    server_.answer({R"({"toggleMain":"Alt+F9"})"});
    ::testing::internal::CaptureStderr();
    hotkey_sync_thread(app_);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(registered(), std::vector<std::string>{"Alt+F9"});
    EXPECT_EQ(server_.posts(), std::vector<std::string>{report("Alt+F9", true)});
}

// ---- Syncs in parallel --------------------------------------------------------------------

TEST_F(HotkeySyncTest, ASyncWaitsWhileAnotherHoldsTheLock) {
    server_.answer({R"({"toggleMain":"Alt+F9"})"});
    {
        // Held by the test for this block, so the sync started on the loop must wait for it.
        auto held = lock_mutex(HOTKEY_SYNC_LOCK);
        fake::state(app_).loop.run_sync([&] { start_hotkey_sync(app_); });
        // At rest only once it waits for the lock, or has ended without it.
        ASSERT_TRUE(fake::wait_for_threads_at_rest()) << "the sync neither waits nor ends";
        // Nothing reaches the server or the shortcut service while the lock is held elsewhere.
        EXPECT_TRUE(server_.received().empty());
        EXPECT_TRUE(hotkey_calls().empty());
    }
    // Releasing the lock at the block's end lets the waiting sync run to completion.
    ASSERT_TRUE(fake::run_until_idle(app_));
    EXPECT_EQ(server_.count("POST"), 1u);
    EXPECT_EQ(registered(), std::vector<std::string>{"Alt+F9"});
}

// Holds every GET of the hotkeys until let go: a server that answers late.
class HeldAnswers {
public:
    // Counts the arrival, wakes any waiter, then blocks until release() or 30 s. released_ stays
    // true, so later holds return at once.
    void hold() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait_for(lock, 30s, [&] { return released_; });
    }
    // Returns false after 10 s if too few GETs arrived, so a broken sync fails the test instead of
    // hanging it.
    bool wait_for_arrivals(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return arrived_ >= count; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t arrived_ = 0;
    bool released_ = false;
};

// Reads the Linux "Threads:" line; substr(8) skips the label and stoul skips the whitespace. Gives
// 0 where the file or line is absent.
std::size_t thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    }
    return 0;
}

// The second sync starts while the first one's GET is held. They must not interleave, and the
// second's answer (Alt+F2) is the one left registered.
TEST_F(HotkeySyncTest, TwoSyncsRunOneAfterTheOtherAndTheLaterOneStays) {
    server_.answer({R"({"toggleMain":"Alt+F1"})", R"({"toggleMain":"Alt+F2"})"});
    HeldAnswers held;
    server_.on_get([&] { held.hold(); });

    fake::state(app_).loop.run_sync([&] { start_hotkey_sync(app_); });
    // The second asks while the first one's request is out.
    ASSERT_TRUE(held.wait_for_arrivals(1));
    fake::state(app_).loop.run_sync([&] { start_hotkey_sync(app_); });
    held.release();
    ASSERT_TRUE(fake::run_until_idle(app_));

    std::vector<std::string> order;
    for (const auto& r : server_.received()) order.push_back(r.method);
    // GET, POST, GET, POST shows the second sync did no request until the first had reported.
    EXPECT_EQ(order, (std::vector<std::string>{"GET", "POST", "GET", "POST"}));
    EXPECT_EQ(server_.posts(),
              (std::vector<std::string>{report("Alt+F1", true), report("Alt+F2", true)}));
    EXPECT_EQ(hotkey_calls(),
              (std::vector<std::string>{"unregister_all_shortcuts", "register_shortcut Alt+F1",
                                        "unregister_all_shortcuts", "register_shortcut Alt+F2"}));
    EXPECT_EQ(registered(), std::vector<std::string>{"Alt+F2"});
}

// Each finished load of a "?hotkeys=1" page starts a sync. 999 loads during a held sync must add
// at most one waiting sync, with the rest joining it, so only two GETs are made.
TEST_F(HotkeySyncTest, PageLoadsWhileOneSyncRunsJoinTheOneThatWaits) {
    server_.answer({R"({"toggleMain":"Alt+F1"})", R"({"toggleMain":"Alt+F2"})"});
    HeldAnswers held;
    server_.on_get([&] { held.hold(); });
    const WebviewWindow webview = fake::window_of(app_, "main");
    const PageLoadPayload asking{*parse_url(server_.root() + "?hotkeys=1"),
                                 PageLoadPayload::Event::finished};

    fake::state(app_).loop.run_sync([&] { on_page_load(webview, asking); });
    ASSERT_TRUE(held.wait_for_arrivals(1));
    const std::size_t threads_running_one = thread_count();
    // A page that reloads itself while the server takes its time.
    fake::state(app_).loop.run_sync([&] {
        for (int i = 1; i < 1000; ++i) on_page_load(webview, asking);
    });
    EXPECT_LE(thread_count(), threads_running_one + 1) << "one sync waits, the rest join it";

    held.release();
    ASSERT_TRUE(fake::run_until_idle(app_));
    // Once both syncs end, no waiter is marked, so a later load must start a new sync.
    EXPECT_FALSE(HOTKEY_SYNC_WAITING.load()) << "no third sync is left to come";
    EXPECT_EQ(server_.count("GET"), 2u);
    EXPECT_EQ(server_.posts(),
              (std::vector<std::string>{report("Alt+F1", true), report("Alt+F2", true)}));
    EXPECT_EQ(registered(), std::vector<std::string>{"Alt+F2"});

    // Once nothing waits, the next load starts a sync of its own.
    server_.on_get(nullptr);
    fake::state(app_).loop.run_sync([&] { on_page_load(webview, asking); });
    ASSERT_TRUE(fake::run_until_idle(app_));
    EXPECT_EQ(server_.count("POST"), 3u);
}

// ---- Header order, as the bytes arrive -----------------------------------------------------

// Our headers in the order they arrived, with the client's own left out.
std::vector<std::string> own_headers(const fake::ApiRequest& request) {
    // Filters by name while keeping the arrival order of request.headers; the inner loop only
    // picks names and never reorders.
    std::vector<std::string> lines;
    for (const auto& [name, value] : request.headers) {
        for (const char* own : {"Cookie", "Origin", "Content-Type"}) {
            if (name == own) lines.push_back(name + ": " + value);
        }
    }
    return lines;
}

// FakeWebApi records headers as they arrived on the wire, which the per-name lookups of ApiServer
// cannot show. Cookie then Origin are expected on both requests, with Content-Type last on the
// POST.
TEST_F(HotkeySyncTest, HeadersArriveInTheOrderCookieOriginContentType) {
    fake::FakeWebApi raw;
    raw.set_handler([](const fake::ApiRequest&) {
        return fake::ApiAnswer{200, R"({"toggleMain":"Alt+F9"})"};
    });
    main_->url = *parse_url(raw.root() + "a/b?c=d#e");

    EXPECT_EQ(sync(), "");
    auto requests = raw.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string origin = "Origin: " + raw.root().substr(0, raw.root().size() - 1);
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /api/desktop/hotkeys");
    EXPECT_EQ(own_headers(requests[0]),
              (std::vector<std::string>{"Cookie: tolvek_session=s3ss10n", origin}));
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "POST /api/desktop/hotkeys");
    EXPECT_EQ(own_headers(requests[1]),
              (std::vector<std::string>{"Cookie: tolvek_session=s3ss10n", origin,
                                        "Content-Type: application/json"}));
    EXPECT_EQ(requests[1].body, report("Alt+F9", true));
}

// ---- The hotkey handler ----------------------------------------------------------------------

TEST_F(HotkeySyncTest, APressTogglesTheMainWindowAndAReleaseOnlyMarksThePlace) {
    set_cookies({});
    // With no session the default is registered with on_hotkey as its handler.
    sync();  // registers the default with on_hotkey
    ASSERT_EQ(registered(), std::vector<std::string>{"Ctrl+Alt+S"});

    LAST_ENTERED.store(code(MainThreadPlace::EventLoop));
    clock_.advance(3s);
    const std::uint64_t pressed_at = ms_since_start();

    // A press toggles the window and stamps LAST_ENTERED_AT_MS with the fake clock's time.
    // LAST_ENTERED is back to its earlier place once the handler returns.
    fake::press_shortcut(app_, "Ctrl+Alt+S", ShortcutState::pressed);
    EXPECT_TRUE(main_->visible);
    EXPECT_EQ(LAST_ENTERED.load(), code(MainThreadPlace::EventLoop));
    EXPECT_EQ(LAST_ENTERED_AT_MS.load(), pressed_at);

    clock_.advance(2s);
    fake::press_shortcut(app_, "Ctrl+Alt+S", ShortcutState::released);
    EXPECT_TRUE(main_->visible);
    // A release leaves visibility alone but still updates the timestamp: 3 s plus 2 s gives
    // pressed_at + 2000 ms.
    EXPECT_EQ(LAST_ENTERED_AT_MS.load(), pressed_at + 2'000) << "the release marks its place too";

    // The second press hides the window; its release changes nothing, so hide_window is called
    // once.
    fake::press_shortcut(app_, "Ctrl+Alt+S", ShortcutState::pressed);
    EXPECT_FALSE(main_->visible);
    fake::press_shortcut(app_, "Ctrl+Alt+S", ShortcutState::released);
    EXPECT_FALSE(main_->visible);
    EXPECT_EQ(fake::state(app_).calls.count("hide_window main"), 1u);
}

TEST_F(HotkeySyncTest, TheHandlerRunsInThePlaceHotkey) {
    main_->visible = true;  // the toggle then hides, which waits for the app's lock
    LAST_ENTERED.store(code(MainThreadPlace::TrayClick));
    std::uint8_t seen = 0;
    {
        // Holding the app's lock makes the handler's hide block midway, so the test can see
        // LAST_ENTERED set to Hotkey while the handler is still running.
        std::unique_lock lock(fake::state(app_).mutex);
        ASSERT_TRUE(fake::state(app_).loop.post(
            [&] { on_hotkey(app_, "Ctrl+Alt+S", ShortcutEvent{ShortcutState::pressed}); }));
        wait_until([&] { return LAST_ENTERED.load() == code(MainThreadPlace::Hotkey); });
        seen = LAST_ENTERED.load();
    }
    // After the lock is released the handler finishes, hides the window and restores the earlier
    // place, TrayClick.
    fake::state(app_).loop.drain();
    EXPECT_EQ(seen, code(MainThreadPlace::Hotkey));
    EXPECT_EQ(LAST_ENTERED.load(), code(MainThreadPlace::TrayClick));
    EXPECT_FALSE(main_->visible);
}

}  // namespace
}  // namespace tolvek
