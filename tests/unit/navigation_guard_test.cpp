/*
 * Tests the shell's navigation handler: which addresses the main web view may load, which one
 * wakes the theme thread, and which it refuses and hands to the system opener on a thread of its
 * own. Further tests cover how the opener's failure codes lead to a log line, a toast and a
 * report, and how same_origin compares scheme, host and port. The fixture clears the fake opener's
 * record and any pending theme wake around each test, sets the app address, and runs the handler
 * synchronously on the fake main loop. Refused addresses open asynchronously, so a test that
 * expects nothing opened sends a refused sentinel and waits for it.
 */
#include "shell/navigation_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "config/build_settings.h"
#include "fake/fake_clock.h"
#include "fake/fake_platform.h"
#include "fake/fake_shell_execute.h"
#include "fake/fake_toast.h"
#include "fake/fake_web_api.h"
#include "fake/test_support.h"
#include "shell/failure_counter.h"
#include "shell/main_thread_place.h"
#include "shell/title_bar_theme.h"

namespace tolvek {
namespace {

using fake::test_clock;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr auto APP_URL = "https://app.tolvek.example/";
// A refused address whose arrival at the opener shows that the threads of the
// navigations before it had their chance to reach it too.
constexpr auto SENTINEL = "https://sentinel.example/";

// A parse failure is recorded against the test with the text, and a default Url is returned so the
// test can still run to its end.
Url url_of(const std::string& text) {
    auto url = parse_url(text);
    EXPECT_TRUE(url) << text;
    return url ? *url : Url{};
}

// Only the file of each recorded opener call, in the order the fake recorded them.
std::vector<std::string> opened_files() {
    std::vector<std::string> files;
    for (const auto& call : fake::shell_execute_calls()) files.push_back(call.file);
    return files;
}

// Takes the pending wake, as the theme thread would.
bool take_theme_wake() {
    // Reading and clearing under the lock means a second call returns false until the handler
    // signals again.
    auto wake = lock_mutex(THEME_WAKE);
    const bool pending = *wake;
    *wake = false;
    return pending;
}

class NavigationGuard : public ::testing::Test {
protected:
    // Opener calls or a wake left by an earlier test would otherwise be counted here; the app
    // address is set after both are cleared.
    void SetUp() override {
        fake::reset_shell_execute();
        (void)take_theme_wake();
        set_app_url(APP_URL);
    }
    // Clearing again keeps a thread or wake from this test out of the next suite's counts.
    void TearDown() override {
        (void)take_theme_wake();
        fake::reset_shell_execute();
    }

    void set_app_url(std::optional<std::string> text) {
        // nullopt leaves no address configured, which the NoAppUrl cases rely on.
        fake::state(app).app_url = text ? std::optional<Url>(url_of(*text)) : std::nullopt;
    }
    // The handler's answer, given on the main thread as the framework asks.
    bool navigate(const std::string& address) {
        const Url url = url_of(address);
        bool allowed = false;
        // allowed is captured by reference and read right after, so this relies on run_sync
        // returning only once the handler has run on the loop.
        fake::state(app).loop.run_sync([&] { allowed = on_navigation(main, url); });
        return allowed;
    }
    // What the outside-link threads handed to the opener, once the sentinel
    // has come through after them.
    std::vector<std::string> opened_before_sentinel() {
        // A case that cleared the address would let the sentinel through, so it would never reach
        // the opener and the wait below would time out.
        set_app_url(APP_URL);  // without one, every web address is allowed
        const std::size_t before = fake::shell_execute_calls().size();
        EXPECT_FALSE(navigate(SENTINEL));
        // Waits for one call more than were recorded before the sentinel, not for a fixed total.
        EXPECT_TRUE(fake::wait_for_shell_execute_calls(before + 1));
        auto files = opened_files();
        auto sentinel = std::find(files.begin(), files.end(), SENTINEL);
        EXPECT_NE(sentinel, files.end());
        // Erasing just the first match leaves exactly what earlier navigations opened.
        files.erase(sentinel);
        return files;
    }

    AppHandle app = fake::make_app();
    WebviewWindow main = fake::window_of(app, "main");
};

// ---- Which navigations go ahead ---------------------------------------------------

enum class Outcome { allowed, theme_signal, outside };

// One allow-list row; allowed means the handler returns true, while theme_signal and outside both
// return false, the first setting the wake and the second calling the opener.
struct NavigationCase {
    const char* name;
    std::optional<const char*> app_url;  // nothing: no address is configured
    const char* target;
    Outcome outcome;

    // The name is also the test-name suffix, so it must hold only letters, digits and underscores.
    friend void PrintTo(const NavigationCase& c, std::ostream* out) { *out << c.name; }
};

const NavigationCase NAVIGATION_CASES[] = {
    {"AppRoot", APP_URL, "https://app.tolvek.example/", Outcome::allowed},
    {"AppPageWithQueryAndFragment", APP_URL,
     "https://app.tolvek.example/reminders/today?view=week#top", Outcome::allowed},
    {"AppDefaultPortWrittenOut", APP_URL, "https://app.tolvek.example:443/settings",
     Outcome::allowed},
    {"AppWithCredentials", APP_URL, "https://user:pw@app.tolvek.example/", Outcome::allowed},
    {"AppHostInUpperCase", APP_URL, "https://APP.Tolvek.example/x", Outcome::allowed},
    {"AppOverHttp", APP_URL, "http://app.tolvek.example/", Outcome::outside},
    {"AppOnOtherPort", APP_URL, "https://app.tolvek.example:8443/", Outcome::outside},
    {"AppSubdomain", APP_URL, "https://www.app.tolvek.example/", Outcome::outside},
    {"OtherSite", APP_URL, "https://elsewhere.example/page?q=1#f", Outcome::outside},
    {"Localhost", APP_URL, "http://localhost:8080/", Outcome::outside},

    {"ThemeSignal", APP_URL, "https://app.tolvek.example/__shell/theme", Outcome::theme_signal},
    {"ThemeSignalWithQuery", APP_URL, "https://app.tolvek.example/__shell/theme?dark=1",
     Outcome::theme_signal},
    {"ThemeSignalWithFragment", APP_URL, "https://app.tolvek.example/__shell/theme#x",
     Outcome::theme_signal},
    {"ThemeSignalDefaultPortWrittenOut", APP_URL, "https://app.tolvek.example:443/__shell/theme",
     Outcome::theme_signal},
    {"ThemePathWithTrailingSlashIsAPage", APP_URL, "https://app.tolvek.example/__shell/theme/",
     Outcome::allowed},
    {"ThemePathInOtherCaseIsAPage", APP_URL, "https://app.tolvek.example/__Shell/theme",
     Outcome::allowed},
    {"ThemePathDeeperIsAPage", APP_URL, "https://app.tolvek.example/x/__shell/theme",
     Outcome::allowed},
    {"ThemePathOnOtherSite", APP_URL, "https://elsewhere.example/__shell/theme", Outcome::outside},
    {"ThemePathOverHttp", APP_URL, "http://app.tolvek.example/__shell/theme", Outcome::outside},
    {"ThemePathOnOfflinePageHost", APP_URL, "http://tolvek.localhost/__shell/theme",
     Outcome::allowed},

    {"OfflinePage", APP_URL, "http://tolvek.localhost/offline", Outcome::allowed},
    {"CustomHostOverHttpsOnAnyPort", APP_URL, "https://tolvek.localhost:8443/any?x#y",
     Outcome::allowed},
    {"CustomHostAsSuffixIsNot", APP_URL, "https://tolvek.localhost.elsewhere.example/",
     Outcome::outside},
    // The spellings that the web view serves as the local host, and near misses.
    {"CustomHostFullyQualified", APP_URL, "http://tolvek.localhost./offline", Outcome::allowed},
    {"CustomHostInUpperCase", APP_URL, "http://TOLVEK.LocalHost./", Outcome::allowed},
    {"CustomHostEscaped", APP_URL, "http://%74olvek.localhost/", Outcome::allowed},
    {"CustomHostWithTwoTrailingDots", APP_URL, "http://tolvek.localhost../", Outcome::outside},
    {"CustomHostUnderAnotherName", APP_URL, "http://xtolvek.localhost/", Outcome::outside},
    {"CustomHostSubdomainIsNot", APP_URL, "http://a.tolvek.localhost/", Outcome::outside},
    {"AboutBlank", APP_URL, "about:blank", Outcome::allowed},
    {"DataAddress", APP_URL, "data:text/html,<p>hi</p>", Outcome::allowed},
    {"BlobAddress", APP_URL, "blob:https://elsewhere.example/1b9d6bcd", Outcome::allowed},
    {"MailAddress", APP_URL, "mailto:someone@elsewhere.example", Outcome::allowed},

    {"NoAppUrlAnyHttps", std::nullopt, "https://anything.example/page", Outcome::allowed},
    {"NoAppUrlAnyHttp", std::nullopt, "http://other.example:8080/", Outcome::allowed},
    {"NoAppUrlThemeAnywhere", std::nullopt, "https://anything.example/__shell/theme",
     Outcome::theme_signal},
    {"NoAppUrlThemeOverHttp", std::nullopt, "http://other.example:8080/__shell/theme?x",
     Outcome::theme_signal},
    {"NoAppUrlAboutBlank", std::nullopt, "about:blank", Outcome::allowed},
};

class Navigations : public NavigationGuard, public ::testing::WithParamInterface<NavigationCase> {};

TEST_P(Navigations, AreJudgedByTheAllowList) {
    const NavigationCase& c = GetParam();
    set_app_url(c.app_url ? std::optional<std::string>(*c.app_url) : std::nullopt);
    const bool allowed = navigate(c.target);
    EXPECT_EQ(allowed, c.outcome == Outcome::allowed);
    // Also clears the wake, so the sentinel check that follows cannot see it.
    EXPECT_EQ(take_theme_wake(), c.outcome == Outcome::theme_signal);
    if (c.outcome == Outcome::outside) {
        ASSERT_TRUE(fake::wait_for_shell_execute_calls(1));
        EXPECT_THAT(opened_files(), ElementsAre(serialize_url(url_of(c.target))));
    } else {
        // The sentinel is needed because an opener thread could still be on its way when the
        // handler has already answered.
        EXPECT_THAT(opened_before_sentinel(), IsEmpty()) << "nothing is opened outside";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Navigations, ::testing::ValuesIn(NAVIGATION_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The sign-in hosts ------------------------------------------------------------------

struct SignInCase {
    const char* name;
    const char* prefix;  // before the host
    const char* suffix;  // after it
    bool allowed;

    friend void PrintTo(const SignInCase& c, std::ostream* out) { *out << c.name; }
};

const SignInCase SIGN_IN_CASES[] = {
    {"OverHttps", "https://", "/", true},
    {"AnyPathAndQuery", "https://", "/oauth2/v2.0/authorize?client_id=x&state=y#z", true},
    {"AnyPort", "https://", ":8443/", true},
    {"OverHttp", "http://", "/", false},
    {"Subdomain", "https://www.", "/", false},
    {"AsPrefixOfAnotherHost", "https://", ".elsewhere.example/", false},
    {"AsSuffixOfAnotherHost", "https://evil", "/", false},
};

// Each test pairs an index into BUILD_SIGN_IN_HOSTS with one row, so Combine yields 2 × 7 = 14
// tests.
class SignInHosts : public NavigationGuard,
                    public ::testing::WithParamInterface<std::tuple<std::size_t, SignInCase>> {};

TEST_P(SignInHosts, AreAllowedOnlyAsTheWholeHostOverHttps) {
    const auto& [index, c] = GetParam();
    const std::string target = c.prefix + std::string(BUILD_SIGN_IN_HOSTS[index]) + c.suffix;
    EXPECT_EQ(navigate(target), c.allowed) << target;
    if (c.allowed) {
        EXPECT_THAT(opened_before_sentinel(), IsEmpty());
    } else {
        ASSERT_TRUE(fake::wait_for_shell_execute_calls(1));
        EXPECT_THAT(opened_files(), ElementsAre(serialize_url(url_of(target))));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SignInHosts,
                         ::testing::Combine(::testing::Values(std::size_t{0}, std::size_t{1}),
                                            ::testing::ValuesIn(SIGN_IN_CASES)),
                         [](const auto& info) {
                             // Names come out as, e.g., "Host1_AnyPort".
                             return "Host" + std::to_string(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name;
                         });

TEST(SignInHostSetting, HoldsTwoHostsAsTheUrlLibraryWritesThem) {
    // The stored spelling must equal the host the URL library writes after parsing, since the
    // allow list compares hosts byte for byte.
    for (std::string_view host : BUILD_SIGN_IN_HOSTS) {
        auto url = parse_url("https://" + std::string(host) + "/");
        ASSERT_TRUE(url) << host;
        EXPECT_EQ(get_url_host(*url), std::string(host)) << "compared byte for byte";
        // The hosts are allowed even while an app address is configured.
        EXPECT_TRUE(link_allowed(*url, APP_URL));
    }
    // Distinct entries make the two indices in SignInHosts test two different hosts.
    EXPECT_NE(BUILD_SIGN_IN_HOSTS[0], BUILD_SIGN_IN_HOSTS[1]);
}

// ---- The outside link -------------------------------------------------------------------

TEST_F(NavigationGuard, RefusedAddressGoesToTheOpenerAsItsSerialisation) {
    // The opener must get the serialisation: scheme and host lower-cased, the default :443
    // dropped, spaces in path and query percent-encoded, and the fragment kept.
    EXPECT_FALSE(navigate("HTTPS://Elsewhere.EXAMPLE:443/a b?c d#e"));
    ASSERT_TRUE(fake::wait_for_shell_execute_calls(1));
    auto calls = fake::shell_execute_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].verb, "open");
    EXPECT_EQ(calls[0].file, "https://elsewhere.example/a%20b?c%20d#e");
    EXPECT_EQ(calls[0].show_command, 1);
    // These values are the ones the fake recorded for the call.
    EXPECT_EQ(calls[0].com_flags, 6u) << "COM is set up on the opening thread first";
}

// While held, the fake opener blocks its calls, so a handler that waited for the opener would
// never answer.
TEST_F(NavigationGuard, HandlerNeverWaitsForTheOpener) {
    fake::hold_shell_execute(true);
    auto answered = std::make_shared<std::promise<bool>>();
    const Url first = url_of("https://one.example/");
    // Posting rather than run_sync lets the test thread time out instead of hanging with the loop.
    fake::state(app).loop.post(
        [answered, first, webview = main] { answered->set_value(on_navigation(webview, first)); });
    auto answer = answered->get_future();
    if (answer.wait_for(5s) != std::future_status::ready) {
        // Releasing before failing keeps the held opener thread from staying blocked past the
        // test.
        fake::hold_shell_execute(false);
        FAIL() << "the navigation waited for the opener";
    }
    EXPECT_FALSE(answer.get());
    // Every refused address has a thread of its own, so a held one blocks no other.
    for (const char* other : {"https://two.example/", "https://three.example/"}) {
        EXPECT_FALSE(navigate(other));
    }
    // All three calls reach the opener while the first is still held, which shows no thread queues
    // behind another.
    EXPECT_TRUE(fake::wait_for_shell_execute_calls(3));
    fake::hold_shell_execute(false);
    // The threads race, so the order of arrival is not fixed.
    EXPECT_THAT(opened_files(), UnorderedElementsAre("https://one.example/", "https://two.example/",
                                                     "https://three.example/"));
}

TEST_F(NavigationGuard, HandlerRunsInTheNavigationPlace) {
    // Starting from another place makes both the switch to Navigation and the restore afterwards
    // visible.
    LAST_ENTERED.store(static_cast<std::uint8_t>(MainThreadPlace::TrayClick));
    bool seen_during = false;
    {
        // The theme wake waits for this lock, so the handler is held inside.
        auto wake = lock_mutex(THEME_WAKE);
        // Holding THEME_WAKE keeps the posted handler blocked while it signals the theme, still
        // inside the navigation place, so the loop below can observe it.
        fake::state(app).loop.post(
            [&] { (void)on_navigation(main, url_of("https://app.tolvek.example/__shell/theme")); });
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Polls every millisecond for up to five seconds; seen_during stays false if the place
        // never switched.
        while (!seen_during && std::chrono::steady_clock::now() < deadline) {
            seen_during =
                LAST_ENTERED.load() == static_cast<std::uint8_t>(MainThreadPlace::Navigation);
            if (!seen_during) std::this_thread::sleep_for(1ms);
        }
    }
    // The lock is released above, so draining lets the blocked handler finish and leave the place.
    fake::state(app).loop.drain();
    EXPECT_TRUE(seen_during);
    EXPECT_TRUE(take_theme_wake());
    EXPECT_EQ(LAST_ENTERED.load(), static_cast<std::uint8_t>(MainThreadPlace::TrayClick));
    // An allowed address and a refused one must restore the place as well.
    for (const char* target : {"https://app.tolvek.example/", "https://elsewhere.example/"}) {
        (void)navigate(target);
        EXPECT_EQ(LAST_ENTERED.load(), static_cast<std::uint8_t>(MainThreadPlace::TrayClick))
            << "restored after " << target;
    }
    // Waits for the refused address's opener thread so it finishes before TearDown clears the
    // record.
    ASSERT_TRUE(fake::wait_for_shell_execute_calls(1));
}

// ---- When the opener refuses ----------------------------------------------------------

struct OpenerCase {
    const char* name;
    std::intptr_t result;
    bool handed_over;

    friend void PrintTo(const OpenerCase& c, std::ostream* out) { *out << c.name; }
};

// Following the ShellExecute convention, a result above 32 counts as handed over and 32 or less,
// including 0 and negatives, as refused.
const OpenerCase OPENER_CASES[] = {
    {"Zero", 0, false},           {"FileNotFound", 2, false}, {"ThirtyTwo", 32, false},
    {"Negative", -1, false},      {"ThirtyThree", 33, true},  {"Usual", 42, true},
    {"Large", 0x7fff'ffff, true},
};

class OpenerAnswer : public ::testing::TestWithParam<OpenerCase> {
protected:
    void SetUp() override {
        // Network failures are zeroed so the last check counts only this test.
        test_clock().on_sleep(nullptr);
        fake::reset_toast_notifier();
        fake::reset_shell_execute();
        NETWORK_FAILURES.store(0);
        // The window state is shared with the fake app, so its address and cookie are set under
        // the app's mutex.
        std::lock_guard lock(fake::state(app).mutex);
        // The page is on the fake server, where the test expects the refusal report to arrive.
        main->url = url_of(server.root() + "reminders/today");
        main->cookies = {{"tolvek_session", "s3ss10n"}};
    }
    void TearDown() override {
        fake::reset_shell_execute();
        fake::reset_toast_notifier();
    }

    std::vector<std::string> shown() { return fake::notification_texts(app, " | "); }

    fake::FakeWebApi server;
    AppHandle app = fake::make_app();
    std::shared_ptr<fake::WindowState> main = fake::state(app).windows.at("main");
};

TEST_P(OpenerAnswer, RefusalIsLoggedOnceAndToldByAReportedToast) {
    const OpenerCase& c = GetParam();
    fake::set_shell_execute_result(c.result);
    // The direct call is the first recorded, so the thread's call below is index 1.
    EXPECT_EQ(open_outside_link("https://elsewhere.example/"), c.handed_over);

    ::testing::internal::CaptureStderr();
    // The thread function runs here on the test thread, so the stderr capture covers everything it
    // logs.
    outside_link_thread(clone_app_handle(app), "https://u:p@evil.example/a?password=x#y");
    const std::string log = ::testing::internal::GetCapturedStderr();

    // The browser gets the address as the link has it; the log never its
    // credentials, query or fragment.
    ASSERT_EQ(fake::shell_execute_calls().size(), 2u);
    EXPECT_EQ(fake::shell_execute_calls()[1].file, "https://u:p@evil.example/a?password=x#y");
    if (c.handed_over) {
        EXPECT_EQ(log, "");
        EXPECT_THAT(shown(), IsEmpty());
        EXPECT_THAT(server.requests(), IsEmpty());
        return;
    }
    EXPECT_EQ(log, "outside: https://evil.example/a — Windows refused to open it\n");
    EXPECT_THAT(shown(),
                ElementsAre("The link did not open | "
                            "Windows could not open it. Copy the address into your browser."));
    // One report, and no other request, reaches the server.
    auto reports = server.requests_to("/api/desktop/notifications");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].body,
              R"({"error":null,"kind":"outside-failed","ok":true,"windows":"enabled"})");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(NETWORK_FAILURES.load(), 0u) << "a refusal is no network failure";
}

INSTANTIATE_TEST_SUITE_P(Results, OpenerAnswer, ::testing::ValuesIn(OPENER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- same_origin ---------------------------------------------------------------------------

struct OriginCase {
    const char* name;
    const char* url;
    const char* text;
    bool same;

    friend void PrintTo(const OriginCase& c, std::ostream* out) { *out << c.name; }
};

const OriginCase ORIGIN_CASES[] = {
    {"SameRoot", "https://a.example/", "https://a.example/", true},
    {"PathQueryFragmentIgnored", "https://a.example/x/y?q#f", "https://a.example/z?w", true},
    {"CredentialsIgnored", "https://u:p@a.example/", "https://a.example/", true},
    {"DefaultPortWrittenInUrl", "https://a.example:443/", "https://a.example/", true},
    {"DefaultPortWrittenInText", "https://a.example/", "https://a.example:443/", true},
    {"HttpDefaultPort", "http://a.example:80/", "http://a.example/", true},
    {"SameOtherPort", "https://a.example:8443/", "https://a.example:8443/", true},
    {"OtherPort", "https://a.example:8443/", "https://a.example/", false},
    {"HttpsPortOverHttp", "http://a.example:443/", "https://a.example/", false},
    {"OtherScheme", "http://a.example/", "https://a.example/", false},
    {"OtherHost", "https://b.example/", "https://a.example/", false},
    {"Subdomain", "https://www.a.example/", "https://a.example/", false},
    {"HostCaseFolded", "https://A.Example/", "https://a.EXAMPLE/", true},
    {"Ipv6Serialised", "http://[0:0::1]:8080/", "http://[::1]:8080/", true},
    {"Ipv4Serialised", "http://0x7f.1/", "http://127.0.0.1/", true},
    {"EmptyText", "https://anything.example/", "", true},
    {"UnparsableText", "http://x.example/", "not a url", true},
    {"BothWithoutHost", "foo:bar", "foo:baz", true},
    {"OnlyOneWithoutHost", "foo:bar", "foo://x/", false},
    {"NoKnownDefaultBothAbsent", "foo://x/a", "foo://x/b", true},
    {"NoKnownDefaultOneAbsent", "foo://x:5/", "foo://x/", false},
    {"SchemeCaseFolded", "HTTPS://a.example/", "https://a.example/", true},
};

class SameOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(SameOrigin, ComparesSchemeHostAndPort) {
    // The first argument is a parsed Url and the second raw text, so only the text side can fail
    // to parse.
    EXPECT_EQ(same_origin(url_of(GetParam().url), GetParam().text), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(Cases, SameOrigin, ::testing::ValuesIn(ORIGIN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvek
