/*
 * Checks the rules that decide which stored cookies go with a request. It covers domain matching
 * for host-only and domain cookies, path matching after RFC 6265, and which addresses may receive
 * secure cookies. It also covers cookies_for_request, which applies these rules, drops expired
 * cookies against a fixed time and orders the result. Every cookie here gets its domain from
 * set_cookie_domain, where a leading dot in the store's form decides host_only.
 */
#include "platform/desktop/cookie_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvek::desktop {
namespace {

// A fixed now, in Unix microseconds, keeps the expiry cases exact to one microsecond.
constexpr std::int64_t NOW = 1'700'000'000'000'000;

// The store's domain form decides the kind: .example.com gives a domain cookie, example.com a
// host-only one. The expiry is left at its default, under which cookies are sent.
StoredCookie cookie(std::string name, std::string store_domain, std::string path = "/") {
    StoredCookie c;
    c.name = std::move(name);
    c.value = "v";
    set_cookie_domain(c, std::move(store_domain));
    c.path = std::move(path);
    return c;
}

// Keeps the order cookies_for_request returns, so the tests compare order as well as membership.
std::vector<std::string> names_for(const std::vector<StoredCookie>& cookies,
                                   const std::string& address) {
    auto url = parse_url(address);
    EXPECT_TRUE(url.ok()) << address;
    std::vector<std::string> names;
    for (const auto& c : cookies_for_request(cookies, *url, NOW)) names.push_back(c.name);
    return names;
}

struct DomainCase {
    const char* name;
    const char* store_domain;
    const char* host;
    bool matches;
};

class CookieDomain : public testing::TestWithParam<DomainCase> {};

TEST_P(CookieDomain, MatchesTheWayTheStoreSends) {
    const auto& c = GetParam();
    EXPECT_EQ(cookie_domain_matches(cookie("n", c.store_domain), c.host), c.matches)
        << c.store_domain << " for " << c.host;
}

// A domain cookie matches its domain itself and any depth of sub-domain, but only at a dot; an IP
// literal matches only exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, CookieDomain,
    testing::Values(DomainCase{"host_only_same_host", "example.com", "example.com", true},
                    // A host-only cookie never goes to a sub-domain.
                    DomainCase{"host_only_sub_domain", "example.com", "www.example.com", false},
                    DomainCase{"domain_itself", ".example.com", "example.com", true},
                    DomainCase{"domain_deep_sub_domain", ".example.com", "a.b.example.com", true},
                    // A suffix that is not on a label boundary is another site.
                    DomainCase{"suffix_off_a_label_boundary", ".example.com", "badexample.com",
                               false},
                    DomainCase{"other_site", ".example.com", "example.org", false},
                    DomainCase{"ip_address", "127.0.0.1", "127.0.0.1", true},
                    // IP addresses have no sub-domains.
                    DomainCase{"ip_address_suffix", ".0.0.1", "127.0.0.1", false},
                    DomainCase{"ipv6_literal", "[::1]", "[::1]", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct PathCase {
    const char* name;
    const char* cookie_path;
    const char* request_path;
    bool matches;
};

class CookiePath : public testing::TestWithParam<PathCase> {};

TEST_P(CookiePath, FollowsRfc6265) {
    const auto& c = GetParam();
    EXPECT_EQ(cookie_path_matches(c.cookie_path, c.request_path), c.matches)
        << c.cookie_path << " for " << c.request_path;
}

// The cookie path must be a prefix of the request path, ending at a slash or at the request path's
// end: /sub matches /sub/page but not /subway, and /sub/ does not match /sub. An empty path on
// either side behaves as the root.
INSTANTIATE_TEST_SUITE_P(
    Cases, CookiePath,
    testing::Values(PathCase{"root_for_root", "/", "/", true},
                    PathCase{"root_for_any", "/", "/any/x", true},
                    PathCase{"same_path", "/sub", "/sub", true},
                    PathCase{"page_below", "/sub", "/sub/page", true},
                    PathCase{"prefix_off_a_slash", "/sub", "/subway", false},
                    PathCase{"slash_path_page_below", "/sub/", "/sub/page", true},
                    PathCase{"slash_path_without_its_slash", "/sub/", "/sub", false},
                    PathCase{"root_request", "/sub", "/", false},
                    PathCase{"empty_cookie_path", "", "/x", true},
                    PathCase{"empty_request_path", "/", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct SecureCase {
    const char* name;
    const char* address;
    bool allowed;
};

class SecureCookies : public testing::TestWithParam<SecureCase> {};

TEST_P(SecureCookies, GoOverTrustworthyAddressesOnly) {
    auto url = parse_url(GetParam().address);
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(secure_cookies_allowed(*url), GetParam().allowed) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecureCookies,
    testing::Values(SecureCase{"https", "https://example.com/", true},
                    SecureCase{"wss", "wss://example.com/", true},
                    SecureCase{"http", "http://example.com/", false},
                    SecureCase{"http_localhost", "http://localhost:8080/", true},
                    SecureCase{"http_localhost_sub_domain", "http://app.localhost/", true},
                    SecureCase{"http_loopback", "http://127.0.0.1/", true},
                    SecureCase{"http_loopback_range", "http://127.1.2.3/", true},
                    SecureCase{"http_ipv6_loopback", "http://[::1]/", true},
                    SecureCase{"http_127_as_a_label", "http://127.example/", false},
                    SecureCase{"http_localhost_as_a_label", "http://localhost.example/", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CookiesForRequest, LeavesOutWhatTheViewWouldNotSend) {
    std::vector<StoredCookie> cookies;
    cookies.push_back(cookie("plain", "example.com"));
    auto secure = cookie("secure", "example.com");
    secure.secure = true;
    cookies.push_back(secure);
    auto expired = cookie("expired", "example.com");
    expired.expires_unix_us = NOW - 1;
    cookies.push_back(expired);
    auto ends_now = cookie("ends-now", "example.com");
    // Expiry is exclusive of now: a cookie ending at NOW is already gone, and one at NOW + 1 is
    // still sent.
    ends_now.expires_unix_us = NOW;
    cookies.push_back(ends_now);
    auto later = cookie("later", "example.com");
    later.expires_unix_us = NOW + 1;
    cookies.push_back(later);
    cookies.push_back(cookie("other-site", "example.org"));

    // Over http the secure cookie stays out. Among cookies with equal path and creation time, the
    // input order holds.
    EXPECT_EQ(names_for(cookies, "http://example.com/"),
              (std::vector<std::string>{"plain", "later"}));
    EXPECT_EQ(names_for(cookies, "https://example.com/"),
              (std::vector<std::string>{"plain", "secure", "later"}));
    // Cookies belong to the web's schemes only.
    EXPECT_TRUE(names_for(cookies, "ftp://example.com/").empty());
    // about:blank carries no host, and ftp is not a web scheme; neither gets anything.
    EXPECT_TRUE(names_for(cookies, "about:blank").empty());
}

TEST(CookiesForRequest, LongerPathsComeFirstThenTheEarlierCreated) {
    std::vector<StoredCookie> cookies;
    auto add = [&](const char* name, const char* path, std::int64_t created) {
        auto c = cookie(name, ".example.com", path);
        c.creation_unix_us = created;
        cookies.push_back(c);
    };
    // Longest path first, then earliest created. For /a/b/c that is deep, then middle, then
    // root-old (10) before root-new (30); elsewhere's /z does not match.
    add("root-new", "/", 30);
    add("deep", "/a/b", 50);
    add("root-old", "/", 10);
    add("middle", "/a", 40);
    add("elsewhere", "/z", 1);

    EXPECT_EQ(names_for(cookies, "https://www.example.com/a/b/c"),
              (std::vector<std::string>{"deep", "middle", "root-old", "root-new"}));
    // Ports play no part: cookies are shared by every port of a host.
    EXPECT_EQ(names_for(cookies, "http://example.com:8080/"),
              (std::vector<std::string>{"root-old", "root-new"}));
}

TEST(SetCookieDomain, ALeadingDotMakesADomainCookie) {
    StoredCookie c;
    // The domain is lowercased as well as stripped of its dot.
    set_cookie_domain(c, ".Example.COM");
    EXPECT_FALSE(c.host_only);
    EXPECT_EQ(c.domain, "example.com");
    set_cookie_domain(c, "host.example.com");
    EXPECT_TRUE(c.host_only);
    EXPECT_EQ(c.domain, "host.example.com");
}

}  // namespace
}  // namespace tolvek::desktop
