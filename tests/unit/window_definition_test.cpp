/*
 * Checks the WindowConfig defaults and how resolve_start_page turns a window's URL into the
 * address the webview opens, given a parsed frontend address. An app-relative index.html maps to
 * the frontend address itself, other relative paths are joined to it, and a full URL of its own is
 * kept unchanged.
 */
#include "platform/window_definition.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/url.h"

namespace tolvek {
namespace {

TEST(WindowConfigDefaultsTest, MatchTheValuesOfLeftOutKeys) {
    // A default-built config must hold what a config with those keys left out gets: 800 by 600,
    // visible, drag and drop on, no minimum size, user agent or background colour.
    const WindowConfig window;
    EXPECT_EQ(window.label, "main");
    EXPECT_TRUE(window.create);
    EXPECT_EQ(window.url, WebviewUrl(AppRelativePath{"index.html"}));
    EXPECT_FALSE(window.user_agent.has_value());
    EXPECT_EQ(window.width, 800);
    EXPECT_EQ(window.height, 600);
    EXPECT_FALSE(window.min_width || window.min_height);
    EXPECT_FALSE(window.center);
    EXPECT_TRUE(window.visible);
    EXPECT_TRUE(window.drag_drop_enabled);
    EXPECT_FALSE(window.background_color.has_value());
}

class StartPageTest : public testing::Test {
protected:
    void SetUp() override {
        auto parsed = parse_url("https://app.tolvek.example/");
        // A failed ASSERT in SetUp stops the test before its body runs, so no test ever sees an
        // empty frontend_url.
        ASSERT_TRUE(parsed.ok());
        frontend_url = *parsed;
    }
    Url frontend_url;
};

TEST_F(StartPageTest, IndexHtmlIsTheFrontendAddressItself) {
    auto start = resolve_start_page(AppRelativePath{"index.html"}, frontend_url);
    ASSERT_TRUE(start.ok());
    EXPECT_EQ(*start, frontend_url);
    EXPECT_EQ(serialize_url(*start), "https://app.tolvek.example/");
}

TEST_F(StartPageTest, OtherRelativePathsAreJoinedToIt) {
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"other.html", "https://app.tolvek.example/other.html"},
        {"sub/index.html", "https://app.tolvek.example/sub/index.html"},
        {"/index.html", "https://app.tolvek.example/index.html"},
        {"index.html?x=1", "https://app.tolvek.example/index.html?x=1"},
    };
    for (const Case& c : cases) {
        auto start = resolve_start_page(AppRelativePath{c.path}, frontend_url);
        ASSERT_TRUE(start.ok()) << c.path;
        EXPECT_EQ(serialize_url(*start), c.expected) << c.path;
    }
}

TEST_F(StartPageTest, AnAddressOfItsOwnIsKept) {
    auto own = parse_url("https://elsewhere.example/start");
    ASSERT_TRUE(own.ok());
    auto start = resolve_start_page(*own, frontend_url);
    ASSERT_TRUE(start.ok());
    EXPECT_EQ(serialize_url(*start), "https://elsewhere.example/start");
}

}  // namespace
}  // namespace tolvek
