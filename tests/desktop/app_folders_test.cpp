/*
 * Checks how the program picks its per-user folders. xdg_base_folder takes the variable's value
 * when it is an absolute path, otherwise joins a suffix onto the home folder, and fails when
 * neither gives an absolute path. is_safe_folder_name accepts one plain component only. app_folder
 * joins such a name under a base result and passes a failed base on unchanged. The last test
 * writes the process's real environment with setenv and reads the state, config and cache homes
 * through it.
 */
#include "platform/desktop/app_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tolvek::desktop {
namespace {

// One table row: an empty optional stands for an unset value, and name becomes the test's suffix.
struct BaseCase {
    const char* name;
    std::optional<std::string_view> variable;
    std::optional<std::string_view> home;
    std::optional<std::string> expected;  // nothing: an error
};

class XdgBaseFolder : public testing::TestWithParam<BaseCase> {};

TEST_P(XdgBaseFolder, TakesAnAbsoluteVariableElseTheHomeFallback) {
    const auto& c = GetParam();
    // The suffix starts with a slash, so for home /home/u the fallback is /home/u/.local/share.
    auto folder = xdg_base_folder(c.variable, c.home, "XDG_DATA_HOME", "/.local/share");
    if (!c.expected) {
        EXPECT_FALSE(folder.ok());
        return;
    }
    // ASSERT ends the case before a failed result is dereferenced; the streamed error() is only
    // evaluated when the assertion fails.
    ASSERT_TRUE(folder.ok()) << folder.error().message;
    EXPECT_EQ(*folder, *c.expected);
}

// A trailing slash on home is dropped before the suffix goes on, so / gives /.local/share. Home
// only matters when the variable is unusable: an absolute variable works without any home.
INSTANTIATE_TEST_SUITE_P(
    Cases, XdgBaseFolder,
    testing::Values(BaseCase{"absolute_variable", "/data", "/home/u", "/data"},
                    BaseCase{"unset_variable", std::nullopt, "/home/u", "/home/u/.local/share"},
                    BaseCase{"empty_variable", "", "/home/u", "/home/u/.local/share"},
                    // The standard has a relative value ignored.
                    BaseCase{"relative_variable", "relative/data", "/home/u",
                             "/home/u/.local/share"},
                    BaseCase{"home_with_slash", std::nullopt, "/home/u/", "/home/u/.local/share"},
                    BaseCase{"home_is_root", std::nullopt, "/", "/.local/share"},
                    BaseCase{"no_home", std::nullopt, std::nullopt, std::nullopt},
                    BaseCase{"relative_home", std::nullopt, "home/u", std::nullopt},
                    BaseCase{"absolute_variable_without_home", "/data", std::nullopt, "/data"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SafeFolderName, IsOneNameAndNothingElse) {
    EXPECT_TRUE(is_safe_folder_name("com.tolvek.desktop"));
    for (std::string_view bad : {"", ".", "..", "a/b", "/abs", "x/.."}) {
        EXPECT_FALSE(is_safe_folder_name(bad)) << bad;
    }
    // The explicit length keeps the NUL inside the view; without it the view would end after a.
    EXPECT_FALSE(is_safe_folder_name(std::string_view("a\0b", 3)));
}

TEST(AppFolder, JoinsTheIdentifierUnderTheBase) {
    // The base comes in as a Result, so an earlier failure such as a missing home travels through,
    // while an unsafe identifier fails even on a good base.
    auto folder = app_folder(Result<std::string, FolderError>(std::string("/base")), "com.t");
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(*folder, "/base/com.t");
    EXPECT_FALSE(app_folder(Result<std::string, FolderError>(std::string("/base")), "../x").ok());
    EXPECT_FALSE(app_folder(fail(FolderError{"no home"}), "com.t").ok());
}

// HOME is set so the fallbacks are known: the relative XDG_CONFIG_HOME is ignored like an unset
// one, and XDG_CACHE_HOME is removed so the cache must come from HOME.
TEST(AppFolder, FollowsTheEnvironment) {
    setenv("XDG_STATE_HOME", "/state/here", 1);
    setenv("XDG_CONFIG_HOME", "not-absolute", 1);
    setenv("HOME", "/home/someone", 1);
    auto state = state_home();
    auto config = config_home();
    ASSERT_TRUE(state.ok());
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(*state, "/state/here");
    EXPECT_EQ(*config, "/home/someone/.config");
    unsetenv("XDG_CACHE_HOME");
    auto cache = cache_home();
    ASSERT_TRUE(cache.ok());
    EXPECT_EQ(*cache, "/home/someone/.cache");
}

}  // namespace
}  // namespace tolvek::desktop
