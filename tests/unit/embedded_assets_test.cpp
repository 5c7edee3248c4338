/*
 * Checks EmbeddedAssets, which maps relative paths to bytes and gives each path its CSP hashes. A
 * default-built set, after setup(), finds nothing for any path. A filled set answers get, iter and
 * csp_hashes for exact keys only.
 */
#include "config/embedded_assets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvek {
namespace {

TEST(EmbeddedAssetsTest, TheEmptySetFindsNothing) {
    EmbeddedAssets assets;
    assets.setup();
    // The empty path and the slash-led path must miss just as an unknown name does.
    for (const char* path : {"index.html", "/index.html", "", "offline.html"}) {
        EXPECT_FALSE(assets.get(path).has_value()) << path;
        EXPECT_TRUE(assets.csp_hashes(path).empty()) << path;
    }
    EXPECT_TRUE(assets.iter().empty());
}

TEST(EmbeddedAssetsTest, LooksUpWhatItHolds) {
    EmbeddedAssets assets({{"index.html", {'<', 'p', '>'}}}, {"'sha256-all'"},
                          {{"index.html", {"'sha256-page'"}}});
    auto found = assets.get("index.html");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(std::string(found->begin(), found->end()), "<p>");
    // Lookup is by the exact key: a leading slash is not stripped.
    EXPECT_FALSE(assets.get("/index.html").has_value());

    const auto entries = assets.iter();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "index.html");

    // The set-wide hashes come first and the page's own follow. A path with no entry of its own
    // gets the set-wide ones alone.
    const auto page = assets.csp_hashes("index.html");
    EXPECT_EQ(std::vector<std::string>(page.begin(), page.end()),
              (std::vector<std::string>{"'sha256-all'", "'sha256-page'"}));
    const auto other = assets.csp_hashes("other.html");
    EXPECT_EQ(std::vector<std::string>(other.begin(), other.end()),
              (std::vector<std::string>{"'sha256-all'"}));
}

}  // namespace
}  // namespace tolvek
