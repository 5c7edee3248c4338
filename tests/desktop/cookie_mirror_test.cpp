/*
 * Checks how CookieMirror follows the store's change reports. added and removed keep a set of
 * cookies that cookies_for returns in send order. A cookie is matched by name and path, not by
 * value or creation time, which is why the removals pass 0 for the time.
 */
#include "platform/desktop/cookie_mirror.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvek::desktop {
namespace {

// Every cookie made here is host-only for example.com, so the request in sent matches each one on
// the root path.
StoredCookie made(std::string name, std::string value, std::int64_t created,
                  std::string path = "/") {
    StoredCookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    set_cookie_domain(c, "example.com");
    c.path = std::move(path);
    c.creation_unix_us = created;
    return c;
}

std::vector<std::string> sent(const CookieMirror& mirror) {
    std::vector<std::string> out;
    for (const auto& c : mirror.cookies_for(*parse_url("https://example.com/"))) {
        out.push_back(c.name + "=" + c.value);
    }
    return out;
}

class CookieMirrorChanges : public testing::Test {
protected:
    void SetUp() override {
        // first is created before second, so the send order starts with first, then second.
        mirror.added(made("first", "1", 100));
        mirror.added(made("second", "2", 200));
    }
    CookieMirror mirror;
};

TEST_F(CookieMirrorChanges, AnOverwriteKeepsItsPlace) {
    // The store reports an overwrite as the old cookie's removal, then the
    // new one; the new one keeps the old creation time, and so its place.
    mirror.removed(made("first", "1", 0));
    mirror.added(made("first", "changed", 300));
    EXPECT_EQ(sent(mirror), (std::vector<std::string>{"first=changed", "second=2"}));
}

TEST_F(CookieMirrorChanges, ACookieSetAgainLaterIsANewOne) {
    mirror.removed(made("first", "1", 0));
    // After its removal the name is free: first returns at 300, after third at 250, and so goes
    // last.
    mirror.added(made("third", "3", 250));
    mirror.added(made("first", "again", 300));
    EXPECT_EQ(sent(mirror), (std::vector<std::string>{"second=2", "third=3", "first=again"}));
}

TEST_F(CookieMirrorChanges, ARemovalTakesOnlyThatCookie) {
    mirror.removed(made("second", "2", 0));
    // Removing a cookie the mirror never had changes nothing.
    mirror.removed(made("unknown", "x", 0));
    EXPECT_EQ(sent(mirror), (std::vector<std::string>{"first=1"}));
}

TEST_F(CookieMirrorChanges, TheSameNameOnAnotherPathIsAnotherCookie) {
    // Created at 50, before both others, yet sent first, because its longer path /a comes ahead
    // for a request under /a.
    mirror.added(made("first", "deeper", 50, "/a"));
    auto cookies = mirror.cookies_for(*parse_url("https://example.com/a/x"));
    ASSERT_EQ(cookies.size(), 3u);
    EXPECT_EQ(cookies[0].value, "deeper");
    EXPECT_EQ(cookies[1].value, "1");
}

TEST_F(CookieMirrorChanges, AReportOfAKnownCookieReplacesItInPlace) {
    // A second report of a known cookie, with no removal between, keeps its place, so creation
    // time 999 does not move it behind second.
    mirror.added(made("first", "reloaded", 999));
    EXPECT_EQ(sent(mirror), (std::vector<std::string>{"first=reloaded", "second=2"}));
}

}  // namespace
}  // namespace tolvek::desktop
