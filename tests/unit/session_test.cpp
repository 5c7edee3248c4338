#include "shell/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake/fake_clock.h"
#include "fake/fake_platform.h"
#include "fake/fake_web_api.h"
#include "fake/test_support.h"

namespace tolvek {
namespace {

using fake::test_clock;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The clock is the whole program's: sleeps of earlier tests may still be
// recorded, so tests look at the sleeps they caused.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        test_clock().on_sleep(nullptr);
        sleeps_before_ = test_clock().sleeps().size();
    }
    void TearDown() override { test_clock().on_sleep(nullptr); }

    void show_page(const std::string& address) {
        auto url = parse_url(address);
        ASSERT_TRUE(url) << address;
        std::lock_guard lock(fake::state(app).mutex);
        main->url = *url;
    }
    void set_cookies(std::vector<Cookie> cookies) {
        std::lock_guard lock(fake::state(app).mutex);
        main->cookies = std::move(cookies);
    }
    std::vector<std::chrono::nanoseconds> new_sleeps() const {
        auto all = test_clock().sleeps();
        return {all.begin() + static_cast<std::ptrdiff_t>(sleeps_before_), all.end()};
    }
    std::size_t cookie_reads() const {
        std::size_t reads = 0;
        for (const auto& call : fake::state(app).calls.all()) {
            if (call.rfind("get_cookies_for_url", 0) == 0) ++reads;
        }
        return reads;
    }

    AppHandle app = fake::make_app();
    std::shared_ptr<fake::WindowState> main = fake::state(app).windows.at("main");
    std::size_t sleeps_before_ = 0;
};

// ---- Root and origin -----------------------------------------------------------

struct RootCase {
    const char* name;
    const char* page;
    std::optional<std::string> root;  // nothing: no root
    const char* origin;

    friend void PrintTo(const RootCase& c, std::ostream* out) { *out << c.name; }
};

const RootCase ROOT_CASES[] = {
    {"PathQueryAndFragmentDropped", "https://app.example/reminders/today?view=week#top",
     "https://app.example/", "https://app.example"},
    {"NonDefaultPortKept", "https://app.example:8443/a/b", "https://app.example:8443/",
     "https://app.example:8443"},
    {"ExplicitDefaultPortAbsent", "https://app.example:443/a", "https://app.example/",
     "https://app.example"},
    {"PlainHttpDefaultPortAbsent", "http://app.example:80/x?y", "http://app.example/",
     "http://app.example"},
    {"UserinfoStaysInRootNotInOrigin", "https://alice:Pa55word@app.example:8443/p?q#f",
     "https://alice:Pa55word@app.example:8443/", "https://app.example:8443"},
    {"UserNameOnly", "http://bob@127.0.0.1:5000/", "http://bob@127.0.0.1:5000/",
     "http://127.0.0.1:5000"},
    {"OfflinePageHost", "http://tolvek.localhost/offline", "http://tolvek.localhost/",
     "http://tolvek.localhost"},
    {"Ipv6Host", "http://[::1]:8080/p", "http://[::1]:8080/", "http://[::1]:8080"},
    {"AboutBlank", "about:blank", std::nullopt, ""},
    {"DataAddress", "data:text/html,hello", std::nullopt, ""},
    {"FileAddress", "file:///home/user/page.html", std::nullopt, ""},
    {"FtpAddress", "ftp://files.example/pub/", std::nullopt, ""},
    {"WebSocketAddress", "wss://app.example/socket", std::nullopt, ""},
};

class SiteRoot : public Session, public ::testing::WithParamInterface<RootCase> {};

TEST_P(SiteRoot, ReducesThePageToItsRoot) {
    const RootCase& c = GetParam();
    show_page(c.page);
    auto root = current_site_root(app);
    if (!c.root) {
        EXPECT_FALSE(root) << serialize_url(*root);
        return;
    }
    ASSERT_TRUE(root);
    EXPECT_EQ(serialize_url(*root), *c.root);
    EXPECT_EQ(api_origin(*root), c.origin);
}

INSTANTIATE_TEST_SUITE_P(Pages, SiteRoot, ::testing::ValuesIn(ROOT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, NoMainWindowOrUnreadableAddressGivesNothingSilently) {
    ::testing::internal::CaptureStderr();
    main->url_error = ShellError{"the view is gone"};
    EXPECT_FALSE(current_site_root(app));

    AppHandle bare = fake::make_app(fake::AppOptions{false, {}, {}});
    EXPECT_FALSE(current_site_root(bare));
    EXPECT_FALSE(session_cookie(bare, *parse_url("https://app.example/")));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- The session cookie ----------------------------------------------------------

struct CookieCase {
    const char* name;
    std::vector<Cookie> cookies;
    std::optional<std::string> header;

    friend void PrintTo(const CookieCase& c, std::ostream* out) { *out << c.name; }
};

const CookieCase COOKIE_CASES[] = {
    {"FirstOfTwoWins",
     {{"tolvek_session", "first"}, {"tolvek_session", "second"}},
     "tolvek_session=first"},
    {"FoundAmongOthers",
     {{"tolvek_theme", "dark"}, {"tolvek_session", "abc.DEF-123"}, {"other", "x"}},
     "tolvek_session=abc.DEF-123"},
    {"ValueUnchanged", {{"tolvek_session", "a=b; c"}}, "tolvek_session=a=b; c"},
    {"EmptyValueStillASession", {{"tolvek_session", ""}}, "tolvek_session="},
    {"CaseDiffers", {{"Tolvek_session", "x"}, {"TOLVEK_SESSION", "y"}}, std::nullopt},
    {"CharactersAdded",
     {{"tolvek_session_old", "x"}, {" tolvek_session", "y"}, {"tolvek_session ", "z"}},
     std::nullopt},
    {"Shorter", {{"tolvek_sessio", "x"}}, std::nullopt},
    {"NoCookies", {}, std::nullopt},
};

class CookieChoice : public Session, public ::testing::WithParamInterface<CookieCase> {};

TEST_P(CookieChoice, TakesTheFirstExactName) {
    show_page("https://app.example/home");
    set_cookies(GetParam().cookies);
    ::testing::internal::CaptureStderr();
    auto root = current_site_root(app);
    ASSERT_TRUE(root);
    EXPECT_EQ(session_cookie(app, *root), GetParam().header);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no line for a missing cookie";
    EXPECT_EQ(fake::state(app).calls.count("get_cookies_for_url https://app.example/ main"), 1u)
        << "the cookies are those the view sends to the root";
}

INSTANTIATE_TEST_SUITE_P(Cookies, CookieChoice, ::testing::ValuesIn(COOKIE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, CookieStoreErrorIsLogged) {
    show_page("https://app.example/home");
    set_cookies({{"tolvek_session", "S3cretSessionValue"}});
    main->cookies_error = ShellError{"store locked"};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(session_cookie(app, *parse_url("https://app.example/")));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "hotkeys: the cookie jar refused (store locked)\n");
}

// ---- Address with session ----------------------------------------------------------

TEST_F(Session, FoundAtTheFirstTryWithoutPause) {
    show_page("https://app.example/home?x=1");
    set_cookies({{"tolvek_session", "v1"}});
    ::testing::internal::CaptureStderr();
    auto pair = address_with_session(app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(pair);
    EXPECT_EQ(serialize_url(pair->root), "https://app.example/");
    EXPECT_EQ(pair->cookie, "tolvek_session=v1");
    EXPECT_THAT(new_sleeps(), IsEmpty());
}

struct GiveUpCase {
    const char* name;
    const char* page;
    std::size_t cookie_reads;

    friend void PrintTo(const GiveUpCase& c, std::ostream* out) { *out << c.name; }
};

class GivesUp : public Session, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(GivesUp, AfterTenTriesAndNinePauses) {
    show_page(GetParam().page);
    set_cookies({{"tolvek_theme", "dark"}});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(address_with_session(app));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "hotkeys: no address with a session after 10 attempts\n");
    EXPECT_EQ(new_sleeps(), std::vector<std::chrono::nanoseconds>(9, 300ms));
    EXPECT_EQ(cookie_reads(), GetParam().cookie_reads);
}

INSTANTIATE_TEST_SUITE_P(Pages, GivesUp,
                         ::testing::Values(GiveUpCase{"BlankPage", "about:blank", 0},
                                           GiveUpCase{"NoSessionCookie",
                                                      "https://app.example/login", 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, SignInBetweenTriesSucceedsWithoutLine) {
    show_page("https://app.example/login");
    int pauses = 0;
    test_clock().on_sleep([&](std::chrono::nanoseconds) {
        if (++pauses == 3) set_cookies({{"tolvek_session", "late"}});
    });
    ::testing::internal::CaptureStderr();
    auto pair = address_with_session(app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->cookie, "tolvek_session=late");
    EXPECT_EQ(new_sleeps(), std::vector<std::chrono::nanoseconds>(3, 300ms));
    EXPECT_EQ(cookie_reads(), 4u);
}

// ---- The common form on the wire ------------------------------------------------------

std::vector<std::string> names_without_transport(const fake::ApiRequest& request) {
    std::vector<std::string> names;
    for (const auto& name : request.header_names()) {
        // The client's own framing: the host, the body's length, and the
        // basic credentials of an address with a user name.
        if (name == "Host" || name == "Content-Length" || name == "Authorization") continue;
        names.push_back(name);
    }
    return names;
}

class CommonForm : public Session {
protected:
    SessionPair session(const std::string& root_text) {
        auto root = parse_url(root_text);
        EXPECT_TRUE(root);
        return SessionPair{*root, "tolvek_session=S3cretSessionValue"};
    }
    fake::FakeWebApi server;
};

TEST_F(CommonForm, GetCarriesCookieThenOriginAndNothingElse) {
    server.set_handler([](const fake::ApiRequest&) { return fake::ApiAnswer{200, "{}"}; });
    auto answer = api_get(api_agent(), session(server.root()), "api/desktop/hotkeys");
    ASSERT_TRUE(answer) << format_http_error(answer.error());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/desktop/hotkeys");
    EXPECT_THAT(names_without_transport(requests[0]), ElementsAre("Cookie", "Origin"));
    EXPECT_EQ(requests[0].header("Cookie"), "tolvek_session=S3cretSessionValue");
    EXPECT_EQ(requests[0].header("Origin"), "http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(requests[0].body, "");
}

TEST_F(CommonForm, PostAddsContentTypeAndTheCompactBody) {
    JsonValue body = JsonValue::object();
    insert_json_member(body, "tags", make_json_string_array({"b", "a \"quoted\""}));
    insert_json_member(body, "alpha", true);
    auto answer = api_post(api_agent(), session(server.root()), "api/reminders/ack", body);
    ASSERT_TRUE(answer) << format_http_error(answer.error());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/reminders/ack");
    EXPECT_THAT(names_without_transport(requests[0]),
                ElementsAre("Cookie", "Origin", "Content-Type"));
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"alpha":true,"tags":["b","a \"quoted\""]})");
}

TEST_F(CommonForm, OriginOfAnAddressWithCredentialsHasNone) {
    const std::string root =
        "http://alice:Pa55word@127.0.0.1:" + std::to_string(server.port()) + "/";
    auto answer = api_get(api_agent(), session(root), "api/desktop/hotkeys");
    ASSERT_TRUE(answer) << format_http_error(answer.error());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Origin"), "http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_THAT(names_without_transport(requests[0]), ElementsAre("Cookie", "Origin"));
}

TEST_F(CommonForm, StatusOfFourHundredOrMoreIsAnError) {
    server.set_handler([](const fake::ApiRequest&) { return fake::ApiAnswer{401, "no"}; });
    auto answer = api_get(api_agent(), session(server.root()), "api/desktop/hotkeys");
    ASSERT_FALSE(answer);
    EXPECT_EQ(format_http_error(answer.error()), "http status 401");
}

TEST_F(CommonForm, CookieWithLineBreakIsNeverSent) {
    SessionPair pair = session(server.root());
    pair.cookie = "tolvek_session=S3cret\r\nX-Injected: yes";
    auto answer = api_get(api_agent(), pair, "api/desktop/hotkeys");
    ASSERT_FALSE(answer);
    EXPECT_THAT(format_http_error(answer.error()), Not(HasSubstr("S3cret")));
    EXPECT_THAT(server.requests(), IsEmpty());
}

TEST_F(CommonForm, ApiAgentHasTheFiveSecondTimeOut) {
    EXPECT_EQ(api_agent().timeout, std::chrono::nanoseconds(5s));
}

}  // namespace
}  // namespace tolvek
