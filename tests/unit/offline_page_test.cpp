/*
 * Tests the offline page, the probe that decides whether the app's server answers, and the watcher
 * thread that shows the offline page until the server does. Listener gives a real loopback port
 * whose connects succeed through the kernel backlog, and closed_port gives one on which nothing
 * listens. serve drives serve_offline_page and expects its answer before it returns. The watcher
 * tests run offline_watch_thread on the calling thread against a fake app and FakeClock. There the
 * clock's on_sleep callback starts the server or ends the loop at a chosen pause, and the test
 * then checks the navigations, pauses and window calls the fake recorded.
 */
#include "shell/offline_page.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake/fake_clock.h"
#include "fake/fake_platform.h"
#include "fake/test_support.h"

namespace tolvek {
namespace {

using fake::app_without_window;

using namespace std::chrono_literals;

// A loopback TCP listener; it never accepts, the kernel's backlog answers
// the probe's connect.
class Listener {
public:
    // Port 0 picks a free one.
    explicit Listener(std::uint16_t port = 0, bool ipv6 = false) {
        // SOCK_CLOEXEC keeps the descriptor out of any child process. If socket fails, fd_ stays
        // negative, ok() reports false and port() stays 0, so callers check ok() first.
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Stays -1 unless bind succeeds in the family's branch below.
        int bound = -1;
        if (ipv6) {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            address.sin6_port = htons(port);
            bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        // With a backlog of 16 the kernel completes a connect without accept ever being called,
        // which is all the probe needs. A failed bind or listen closes the socket and leaves ok()
        // false.
        if (bound != 0 || ::listen(fd_, 16) != 0) {
            close();
            return;
        }
        // getsockname reads back the port the kernel chose when 0 was asked for. sockaddr_storage
        // is large enough to hold either family's address.
        sockaddr_storage actual{};
        socklen_t length = sizeof actual;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&actual), &length);
        // The port comes back in network byte order, so ntohs converts it. The cast matches the
        // family the socket was made with.
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&actual)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&actual)->sin_port);
    }
    // Copying is deleted so two objects never close the same descriptor.
    ~Listener() { close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    // Sets fd_ to -1 after closing, so the destructor's call after an explicit close does nothing.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port on which nothing listens (taken free, then closed).
std::uint16_t closed_port() {
    // The probe closes when it leaves scope, so the returned port had a listener a moment ago and
    // has none now.
    Listener probe;
    return probe.port();
}

std::string loopback(std::uint16_t port, const char* scheme = "https") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/";
}

// ---- The page ---------------------------------------------------------------------

ProtocolResponse serve(ProtocolRequest request) {
    // The callback fills answer. std::abort is used instead of an assertion because gtest's ASSERT
    // macros only work in functions returning void.
    std::optional<ProtocolResponse> answer;
    serve_offline_page(app_without_window(), std::move(request),
                       [&](ProtocolResponse response) { answer = std::move(response); });
    if (!answer) std::abort();
    return *answer;
}

TEST(OfflinePageTest, IsTheSelfContainedPageInBothThemes) {
    const std::string page = serve({"GET", "http://tolvek.localhost/offline", {}, {}}).body;
    // The exact size pins the whole text, so any change to the page shows up here.
    EXPECT_EQ(page.size(), 563u);
    // rfind at position 0 only matches at the start, making this a starts-with check.
    EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
    EXPECT_EQ(page.back(), '\n');
    EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(page.find("<title>Tolvek</title>"), std::string::npos);
    EXPECT_NE(page.find("color-scheme: light dark;"), std::string::npos);
    EXPECT_NE(page.find("<p>Tolvek is waiting for a connection.</p>"), std::string::npos);

    // Light first, the dark pair only under the dark preference.
    const auto dark = page.find("@media (prefers-color-scheme: dark)");
    ASSERT_NE(dark, std::string::npos);
    const auto light_background = page.find("#FFFFFF");
    const auto light_text = page.find("#2A2733");
    // The light colours must come before the media query and the dark pair after it, so light
    // applies unless the dark preference is set.
    EXPECT_LT(light_background, dark);
    EXPECT_LT(light_text, dark);
    EXPECT_GT(page.find("#16151C"), dark);
    EXPECT_GT(page.find("#ECEAF4"), dark);

    // The page must render with no connection, so it may not refer to any script, stylesheet,
    // image or imported resource.
    for (const char* resource : {"<script", "<link", "<img", "url(", "src=", "@import"}) {
        EXPECT_EQ(page.find(resource), std::string::npos) << resource;
    }
}

TEST(OfflinePageTest, EveryRequestGetsTheSameAnswer) {
    // The requests differ in method, path, query, headers, body and fragment, and one is entirely
    // empty. None of them may change the answer.
    const std::vector<ProtocolRequest> requests = {
        {"GET", "http://tolvek.localhost/offline", {}, {}},
        {"GET", "http://tolvek.localhost/", {}, {}},
        {"POST", "http://tolvek.localhost/api/x?y=1", {{"Content-Type", "text/plain"}}, "body"},
        {"HEAD", "http://tolvek.localhost/deep/path#frag", {}, {}},
        {"", "", {}, {}},
    };
    // The first answer is the reference. The loop serves requests[0] again too, so it also checks
    // that a repeated request gets an identical answer.
    const ProtocolResponse first = serve(requests[0]);
    EXPECT_EQ(first.status, 200);
    ASSERT_EQ(first.headers.size(), 1u);
    EXPECT_EQ(first.headers[0].first, "Content-Type");
    EXPECT_EQ(first.headers[0].second, "text/html; charset=utf-8");
    for (const auto& request : requests) {
        const ProtocolResponse answer = serve(request);
        EXPECT_EQ(answer.status, first.status) << request.method << " " << request.url;
        EXPECT_EQ(answer.headers, first.headers);
        EXPECT_EQ(answer.body, first.body);
    }
}

// ---- The probe ------------------------------------------------------------------------

struct TargetCase {
    const char* name;
    const char* address;
    // nullopt means probe_target must refuse the address, and port is then unused.
    std::optional<std::string> host;
    std::uint16_t port;
};

class ProbeTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ProbeTargetTest, TakesHostAndPortOrTheDefault) {
    auto target = probe_target(GetParam().address);
    // Comparing has_value first stops the test before it dereferences a target that was not
    // expected or is missing.
    ASSERT_EQ(target.has_value(), GetParam().host.has_value());
    if (!target) return;
    EXPECT_EQ(target->host, *GetParam().host);
    EXPECT_EQ(target->port, GetParam().port);
}

// https defaults to 443, http to 80, and any other scheme with a host to 443. Hosts are
// lower-cased and IPv6 brackets dropped. Addresses without a host, such as mailto and file, are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ProbeTargetTest,
    ::testing::Values(
        TargetCase{"https_default_port", "https://app.tolvek.example/", "app.tolvek.example", 443},
        TargetCase{"http_default_port", "http://app.tolvek.example/", "app.tolvek.example", 80},
        TargetCase{"https_port_443_written", "https://app.tolvek.example:443/",
                   "app.tolvek.example", 443},
        TargetCase{"http_other_port", "http://app.tolvek.example:8443/x", "app.tolvek.example",
                   8443},
        TargetCase{"upper_case_host", "https://APP.Tolvek.example/", "app.tolvek.example", 443},
        TargetCase{"other_scheme", "custom://host.example/", "host.example", 443},
        TargetCase{"ipv6_loopback", "http://[::1]:9/", "::1", 9},
        TargetCase{"ipv6", "https://[2001:db8::1]/", "2001:db8::1", 443},
        TargetCase{"not_an_address", "not an address", std::nullopt, 0},
        TargetCase{"empty", "", std::nullopt, 0},
        TargetCase{"mailto", "mailto:someone@tolvek.example", std::nullopt, 0},
        TargetCase{"file", "file:///tmp/x", std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The listener never accepts, so a true result comes only from the connect completing through the
// backlog. Path, query and fragment must not disturb the probe.
TEST(ServerReachableTest, TrueWhenSomethingListensAndFalseOtherwise) {
    Listener listener;
    ASSERT_TRUE(listener.ok());
    EXPECT_TRUE(server_reachable(loopback(listener.port())));
    EXPECT_TRUE(server_reachable(loopback(listener.port(), "http")));
    EXPECT_TRUE(server_reachable("http://localhost:" + std::to_string(listener.port()) + "/a?b#c"));

    // Nothing listens on closed_port(), so the connect is refused and the probe reports false.
    EXPECT_FALSE(server_reachable(loopback(closed_port())));
    EXPECT_FALSE(server_reachable("not an address"));
    EXPECT_FALSE(server_reachable(""));
    EXPECT_FALSE(server_reachable("mailto:someone@tolvek.example"));
    // A name under .invalid fails without any look-up being sent.
    EXPECT_FALSE(server_reachable("https://no-such-host.invalid/"));
}

TEST(ServerReachableTest, ResolvesAnIpv6LiteralWithoutItsBrackets) {
    // The second argument asks for ::1. Hosts that cannot bind IPv6 loopback skip the test instead
    // of failing it.
    Listener listener(0, true);
    if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_TRUE(server_reachable("http://[::1]:" + std::to_string(listener.port()) + "/"));
}

// ---- The watcher ------------------------------------------------------------------------

class OfflineWatchTest : public ::testing::Test {
protected:
    // main_ shares the fake's recorded state for the "main" window, so the helpers below read what
    // the watcher did to it.
    void SetUp() override { main_ = fake::state(app_).windows.at("main"); }

    OfflineWatch watch(std::string app_url, bool show_at_start) {
        return OfflineWatch{fake::window_of(app_, "main"), std::move(app_url), show_at_start};
    }
    std::vector<std::string> navigations() const {
        std::vector<std::string> out;
        for (const auto& url : main_->navigations) out.push_back(serialize_url(url));
        return out;
    }
    // Counts the recorded "show_window main" calls.
    std::size_t shows() const { return fake::state(app_).calls.count("show_window main"); }

    // Members are built in declaration order, so clock_ exists before app_ is made.
    fake::FakeClock clock_;
    AppHandle app_ = fake::make_app();
    std::shared_ptr<fake::WindowState> main_;
};

TEST_F(OfflineWatchTest, WithoutAnAddressNothingIsProbedAndTheThreadEnds) {
    // The false pass runs first. Because main_ and the call log persist across passes, shows() is
    // 0 after it and 1 after the true pass.
    for (bool show : {false, true}) {
        offline_watch_thread(watch("", show));
        EXPECT_TRUE(navigations().empty());
        EXPECT_TRUE(clock_.sleeps().empty());
        EXPECT_EQ(main_->visible, show);
        EXPECT_EQ(shows(), show ? 1u : 0u);
    }
}

TEST_F(OfflineWatchTest, ReachableServerIsLeftAloneAndTheWindowShownPlainly) {
    Listener server;
    ASSERT_TRUE(server.ok());
    // Setting the window minimised lets the call log prove the show did not unminimise or focus
    // it.
    main_->minimized = true;
    offline_watch_thread(watch(loopback(server.port()), true));
    EXPECT_TRUE(navigations().empty());
    EXPECT_TRUE(clock_.sleeps().empty());
    EXPECT_TRUE(main_->visible);
    // A plain show: no unminimise, no focus.
    EXPECT_EQ(fake::state(app_).calls.all(), std::vector<std::string>{"show_window main"});
}

TEST_F(OfflineWatchTest, UnreachableServerGetsTheOfflinePageUntilItAnswers) {
    // The port is chosen before anything listens on it, so the watcher first probes a closed port
    // and later the same port once the server is up.
    const std::uint16_t port = closed_port();
    const std::string app_url = loopback(port);
    std::optional<Listener> server;
    std::vector<std::string> seen_while_waiting;
    // This runs at each pause. Trace: the first probe fails and the offline page loads; the probes
    // after pauses 1 and 2 fail; the listener starts during pause 3, the next probe succeeds and
    // the app URL loads. That gives three 2s pauses.
    clock_.on_sleep([&](std::chrono::nanoseconds) {
        seen_while_waiting = navigations();
        // The server comes up during the third pause.
        if (clock_.sleeps().size() == 3) server.emplace(port);
    });

    offline_watch_thread(watch(app_url, false));

    ASSERT_TRUE(server && server->ok());
    // seen_while_waiting is overwritten at every pause and ends with the last pause's view: one
    // offline navigation, not repeated for each failed probe.
    EXPECT_EQ(seen_while_waiting, std::vector<std::string>{"http://tolvek.localhost/offline"});
    EXPECT_EQ(navigations(),
              (std::vector<std::string>{"http://tolvek.localhost/offline", app_url}));
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{2s, 2s, 2s}));
    // show_at_start was false, so the window is never shown.
    EXPECT_FALSE(main_->visible);
    EXPECT_EQ(shows(), 0u);
}

TEST_F(OfflineWatchTest, OfflinePageComesBeforeTheShowAtStart) {
    const std::uint16_t port = closed_port();
    std::optional<Listener> server;
    // The server comes up during the first pause, so the second probe succeeds.
    clock_.on_sleep([&](std::chrono::nanoseconds) { server.emplace(port); });

    offline_watch_thread(watch(loopback(port, "http"), true));

    const auto calls = fake::state(app_).calls.all();
    // The show falls between the two navigations, so the window first appears with the offline
    // page already loading.
    EXPECT_EQ(calls, (std::vector<std::string>{"navigate_webview main", "show_window main",
                                               "navigate_webview main"}));
    EXPECT_TRUE(main_->visible);
}

TEST_F(OfflineWatchTest, UnparsableAddressKeepsTheOfflinePageAndProbingEveryTwoSeconds) {
    // The watcher would probe for ever: it stops at its fourth pause.
    clock_.on_sleep([&](std::chrono::nanoseconds) {
        // An address with a space in its host never parses, so nothing ever succeeds. Ending the
        // loop at the fourth pause gives four 2s pauses and one offline navigation.
        if (clock_.sleeps().size() == 4) fake::FakeClock::end_loop();
    });
    offline_watch_thread(watch("https://exa mple/", false));

    EXPECT_EQ(navigations(), std::vector<std::string>{"http://tolvek.localhost/offline"});
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{2s, 2s, 2s, 2s}));
}

}  // namespace
}  // namespace tolvek
