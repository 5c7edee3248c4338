/*
 * Tests toast_and_report, which hands a toast to the platform and then, when the page's view holds
 * a session cookie, posts a JSON report of the outcome to the web API. Each test starts from the
 * Toasts fixture: a fresh app whose main window shows a page on a local FakeWebApi with a session
 * cookie, a reset notifier, a zeroed network-failure counter and captured stderr. Tests then read
 * three outputs: the texts the platform showed, the bodies the server received and the captured
 * log. The log must never contain the session value.
 */
#include "shell/toasts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake/fake_clock.h"
#include "fake/fake_platform.h"
#include "fake/fake_toast.h"
#include "fake/fake_web_api.h"
#include "fake/test_support.h"
#include "shell/failure_counter.h"

namespace tolvek {
namespace {

using fake::test_clock;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Session cookie value set in SetUp; tests check it reaches the Cookie header and never the log.
constexpr auto SECRET = "S3cretSessionValue";

class Toasts : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears any sleep callback an earlier test set. Sleeps are still recorded, and the
        // session test reads them.
        test_clock().on_sleep(nullptr);
        fake::reset_toast_notifier();
        // Reset here because the failure tests compare the counter with exact values.
        NETWORK_FAILURES.store(0);
        // The report goes to the shown page's host, so the page must live on the fake server.
        // UnreachableServerIsOnlyLogged points it at a closed port instead.
        show_page(server.root() + "reminders/today?view=week#top");
        // The window state is shared with the app, so it is changed only under the app's mutex.
        std::lock_guard lock(fake::state(app).mutex);
        // Two cookies, so the report's Cookie header can be checked to carry only tolvek_session.
        main->cookies = {{"tolvek_theme", "dark"}, {"tolvek_session", SECRET}};
        ::testing::internal::CaptureStderr();
    }
    void TearDown() override {
        // Stderr is captured once per test; if the test never called log(), the capture is ended
        // here so the next SetUp can start a new one.
        if (!log_taken_) (void)::testing::internal::GetCapturedStderr();
        fake::reset_toast_notifier();
    }

    void show_page(const std::string& address) {
        auto url = parse_url(address);
        ASSERT_TRUE(url);
        std::lock_guard lock(fake::state(app).mutex);
        main->url = *url;
    }
    std::string log() {
        // Reading the log ends the capture, so log() can be called only once per test.
        log_taken_ = true;
        return ::testing::internal::GetCapturedStderr();
    }
    // Each entry is a shown toast's title and body joined by " | ".
    std::vector<std::string> shown() { return fake::notification_texts(app, " | "); }
    std::vector<std::string> report_bodies() {
        std::vector<std::string> bodies;
        for (const auto& request : server.requests_to("/api/desktop/notifications")) {
            bodies.push_back(request.body);
        }
        return bodies;
    }

    fake::FakeWebApi server;
    AppHandle app = fake::make_app();
    // Members initialise in declaration order, so app exists before its main window state is
    // looked up.
    std::shared_ptr<fake::WindowState> main = fake::state(app).windows.at("main");
    bool log_taken_ = false;
};

TEST_F(Toasts, HandedOverToastIsReportedInTheCommonForm) {
    toast_and_report(app, "Stand-up", "In five minutes", "test");
    EXPECT_THAT(shown(), ElementsAre("Stand-up | In five minutes"));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& report = requests[0];
    EXPECT_EQ(report.method, "POST");
    EXPECT_EQ(report.target, "/api/desktop/notifications");
    // Keys come in alphabetical order. error is null when the toast was shown, and windows reads
    // "enabled" for the default setting 0.
    EXPECT_EQ(report.body, R"({"error":null,"kind":"test","ok":true,"windows":"enabled"})");
    std::vector<std::string> names;
    for (const auto& name : report.header_names()) {
        // Host and Content-Length are skipped because their values hang on the port and body; the
        // remaining headers must come in exactly this order.
        if (name != "Host" && name != "Content-Length") names.push_back(name);
    }
    EXPECT_THAT(names, ElementsAre("Cookie", "Origin", "Content-Type"));
    EXPECT_EQ(report.header("Cookie"), std::string("tolvek_session=") + SECRET);
    EXPECT_EQ(report.header("Origin"), "http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(report.header("Content-Type"), "application/json");
    // The notifier is read once, with the app's identifier.
    EXPECT_THAT(fake::toast_notifier_requests(), ElementsAre("com.tolvek.desktop"));
    EXPECT_EQ(log(), "");
}

struct NotifierCase {
    const char* name;
    std::int32_t setting;
    // Each optional holds a failure code to inject; empty means that read succeeds.
    std::optional<std::int32_t> notifier_error;
    std::optional<std::int32_t> setting_error;
    const char* windows;

    // Lets gtest print a failing case by its name rather than as raw bytes.
    friend void PrintTo(const NotifierCase& c, std::ostream* out) { *out << c.name; }
};

// Settings 0 to 4 map to named states, and any other value, negative too, reads "unknown state N".
// The codes are cast to signed 32-bit, so they print as negative decimals. A notifier error of 0
// still reports "No notifier: 0": whether the error is present counts, not its value.
const NotifierCase NOTIFIER_CASES[] = {
    {"Enabled", 0, {}, {}, "enabled"},
    {"OffForTolvek", 1, {}, {}, "off for Tolvek"},
    {"OffForThisUser", 2, {}, {}, "off for this user"},
    {"OffByPolicy", 3, {}, {}, "off by policy"},
    {"OffByManifest", 4, {}, {}, "off by manifest"},
    {"UnknownValue", 5, {}, {}, "unknown state 5"},
    {"NegativeValue", -3, {}, {}, "unknown state -3"},
    {"NoNotifier", 0, static_cast<std::int32_t>(0x80040154), {}, "No notifier: -2147221164"},
    {"NoNotifierWithoutCode", 0, 0, {}, "No notifier: 0"},
    {"SettingFailed", 0, {}, static_cast<std::int32_t>(0x80070005), "Setting failed: -2147024891"},
};

class NotifierState : public Toasts, public ::testing::WithParamInterface<NotifierCase> {};

TEST_P(NotifierState, GoesIntoTheReport) {
    fake::set_toast_setting(GetParam().setting);
    fake::set_notifier_error(GetParam().notifier_error);
    fake::set_toast_setting_error(GetParam().setting_error);
    toast_and_report(app, "Title", "Body", "reminder");
    // The notifier state only fills the report's windows field; ok stays true and the toast is
    // shown in every case.
    EXPECT_THAT(shown(), ElementsAre("Title | Body")) << "the toast is handed over all the same";
    EXPECT_THAT(
        report_bodies(),
        ElementsAre(std::string(R"({"error":null,"kind":"reminder","ok":true,"windows":")") +
                    GetParam().windows + "\"}"));
    EXPECT_EQ(log(), "");
}

INSTANTIATE_TEST_SUITE_P(States, NotifierState, ::testing::ValuesIn(NOTIFIER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Toasts, RefusedToastIsLoggedAndReportedWithItsError) {
    // The platform refuses the toast, so nothing is shown, the log gets a "toast: " line and the
    // report carries the error, JSON-escaped, with ok false.
    fake::state(app).notification_error = NotificationError{"the service said \"no\"\\ at once"};
    toast_and_report(app, "Link", "It failed", "outside-failed");
    EXPECT_THAT(shown(), IsEmpty());
    // The log doubles the backslash: it never reads as an escape there.
    EXPECT_EQ(log(), "toast: the service said \"no\"\\\\ at once\n");
    EXPECT_THAT(report_bodies(), ElementsAre(R"({"error":"the service said \"no\"\\ at once",)"
                                             R"("kind":"outside-failed","ok":false,)"
                                             R"("windows":"enabled"})"));
}

TEST_F(Toasts, TextsNeedingEscapesStayValidJsonAndShowUnchanged) {
    // Quote, backslash, newline and tab in all three texts.
    toast_and_report(app, "Say \"hi\"\\", "line one\nline two\ttab", "kind \"x\"\n\\");
    EXPECT_THAT(shown(), ElementsAre("Say \"hi\"\\ | line one\nline two\ttab"));
    auto bodies = report_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], R"({"error":null,"kind":"kind \"x\"\n\\","ok":true,"windows":"enabled"})");
    // Parsing the body back proves the escaping round-trips to the original kind text.
    auto parsed = parse_json(bodies[0]);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*get_json_member(*parsed, "kind")->as_string(), "kind \"x\"\n\\");
}

TEST_F(Toasts, WithoutSessionTheToastIsShownAndNothingSent) {
    // The offline page: the view holds no session cookie for its host.
    show_page("http://tolvek.localhost/offline");
    {
        std::lock_guard lock(fake::state(app).mutex);
        main->cookies = {{"tolvek_theme", "dark"}};
    }
    // Sleeps accumulate across tests, so only those recorded after this point are compared.
    const auto sleeps_before = test_clock().sleeps().size();
    toast_and_report(app, "Reminder", "Body", "reminder");
    EXPECT_THAT(shown(), ElementsAre("Reminder | Body"));
    // Ten attempts with a pause between each pair give nine sleeps of 300ms, 2.7s on the test
    // clock.
    EXPECT_EQ(log(), "hotkeys: no address with a session after 10 attempts\n");
    auto sleeps = test_clock().sleeps();
    EXPECT_EQ(std::vector<std::chrono::nanoseconds>(
                  sleeps.begin() + static_cast<std::ptrdiff_t>(sleeps_before), sleeps.end()),
              std::vector<std::chrono::nanoseconds>(9, 300ms));
    EXPECT_THAT(server.requests(), IsEmpty());
    EXPECT_THAT(fake::toast_notifier_requests(), IsEmpty())
        << "the notifier is read only for a report";
}

TEST_F(Toasts, FailedReportIsOnlyLogged) {
    // Starting at 1 shows that a 500 answer neither increments the counter nor resets it.
    NETWORK_FAILURES.store(1);
    server.set_handler([](const fake::ApiRequest&) { return fake::ApiAnswer{500, "oops"}; });
    toast_and_report(app, "Reminder", "Body", "reminder");
    EXPECT_THAT(shown(), ElementsAre("Reminder | Body"));
    EXPECT_EQ(server.requests().size(), 1u) << "no retry";
    const std::string lines = log();
    // Only the status reaches the log, not the body or the request's cookie.
    EXPECT_EQ(lines, "the toast fact could not be reported: http status 500\n");
    EXPECT_THAT(lines, Not(HasSubstr(SECRET)));
    EXPECT_EQ(NETWORK_FAILURES.load(), 1u) << "a lost report is not a network failure";
    EXPECT_THAT(shown(), ElementsAre("Reminder | Body")) << "and shows no notice";
}

TEST_F(Toasts, UnreachableServerIsOnlyLogged) {
    // A root whose port is free: the connection is refused at once.
    std::string closed_root;
    {
        // The server is destroyed at the end of this block, so its port is free again and the
        // connection is refused.
        fake::FakeWebApi gone;
        closed_root = gone.root();
    }
    show_page(closed_root + "home");
    toast_and_report(app, "Reminder", "Body", "reminder");
    const std::string lines = log();
    EXPECT_THAT(lines, HasSubstr("the toast fact could not be reported: "));
    EXPECT_THAT(lines, Not(HasSubstr(SECRET)));
    // A refused connection while reporting also leaves the network-failure counter untouched.
    EXPECT_EQ(NETWORK_FAILURES.load(), 0u);
}

}  // namespace
}  // namespace tolvek
