/*
 * Checks the icon-theme helpers against fixed inputs and a scratch file tree. icon_theme_folders
 * turns data-home, home and data-dirs values into an ordered list of search folders.
 * hicolor_has_icon looks for a named icon under each folder's hicolor theme, at any size.
 * installed_icon_name does the same search with folders taken from the environment. icon_for_size
 * picks an index from an unordered list of widths.
 */
#include "platform/desktop/icon_theme.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tolvek::desktop {
namespace {

// One row of the folder table: nullopt stands for an unset variable, and expected is the whole
// list, order included.
struct FoldersCase {
    const char* name;
    std::optional<std::string_view> data_home;
    std::optional<std::string_view> home;
    std::optional<std::string_view> data_dirs;
    std::vector<std::string> expected;
};

class IconThemeFolders : public testing::TestWithParam<FoldersCase> {};

TEST_P(IconThemeFolders, FollowTheBaseDirectoryRules) {
    const auto& c = GetParam();
    EXPECT_EQ(icon_theme_folders(c.data_home, c.home, c.data_dirs), c.expected);
}

// As the rows show: an unset data home falls back to home/.local/share, home also adds .icons, and
// unset data dirs give /usr/local/share then /usr/share; a trailing slash is dropped ("/home/u/"
// gives "/home/u/.icons"); without a home both home entries vanish.
INSTANTIATE_TEST_SUITE_P(
    Cases, IconThemeFolders,
    testing::Values(
        FoldersCase{"defaults",
                    std::nullopt,
                    "/home/u",
                    std::nullopt,
                    {"/home/u/.local/share/icons", "/home/u/.icons", "/usr/local/share/icons",
                     "/usr/share/icons"}},
        FoldersCase{"set",
                    "/data",
                    "/home/u/",
                    "/opt/share:/usr/share/",
                    {"/data/icons", "/home/u/.icons", "/opt/share/icons", "/usr/share/icons"}},
        // Relative and empty entries name no folder.
        FoldersCase{"relative_entries",
                    "relative",
                    "/home/u",
                    "share::/usr/share",
                    {"/home/u/.local/share/icons", "/home/u/.icons", "/usr/share/icons"}},
        FoldersCase{"no_home",
                    std::nullopt,
                    std::nullopt,
                    "",
                    {"/usr/local/share/icons", "/usr/share/icons"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each test gets a scratch root under the temp directory, named by process id, so two runs of this
// binary at once do not share files.
class HicolorIcon : public testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("icon-theme-test-" + std::to_string(::getpid()));
        // Cleared first so leftovers from an earlier run with the same process id cannot make a
        // lookup succeed.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Writes a small file at root_/relative, making its parents, and returns the search folder for
    // it: root_ joined with the first path component, e.g. "png/hicolor/128x128/apps/x.png" gives
    // root_/png.
    std::string place(const std::string& relative) {
        const auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "icon";
        return (root_ / relative.substr(0, relative.find('/'))).string();
    }

    std::filesystem::path root_;
};

TEST_F(HicolorIcon, IsFoundAtAnySizeInAnyFolderAndNowhereElse) {
    const std::string empty = (root_ / "empty").string();
    // A hicolor size folder with no file in it, and a folder that does not exist, both count as no
    // icon.
    std::filesystem::create_directories(root_ / "empty/hicolor/32x32/apps");
    EXPECT_FALSE(hicolor_has_icon({empty, (root_ / "missing").string()}, "com.tolvek.desktop"));

    // Same name in another theme, and another name in hicolor, must each miss.
    const std::string other_theme = place("other/Adwaita/32x32/apps/com.tolvek.desktop.png");
    const std::string other_name = place("name/hicolor/32x32/apps/com.tolvek.other.png");
    EXPECT_FALSE(hicolor_has_icon({other_theme, other_name}, "com.tolvek.desktop"));

    // A hit in the second folder is enough, and both a sized PNG and a scalable SVG count.
    const std::string png = place("png/hicolor/128x128/apps/com.tolvek.desktop.png");
    EXPECT_TRUE(hicolor_has_icon({empty, png}, "com.tolvek.desktop"));
    const std::string svg = place("svg/hicolor/scalable/apps/com.tolvek.desktop.svg");
    EXPECT_TRUE(hicolor_has_icon({svg}, "com.tolvek.desktop"));
    // A name that is no plain file name looks nowhere.
    EXPECT_FALSE(hicolor_has_icon({png}, "../png/hicolor/128x128/apps/com.tolvek.desktop"));
}

// Points HOME, XDG_DATA_HOME and XDG_DATA_DIRS into the scratch root, so only files placed there
// can be found.
TEST_F(HicolorIcon, IsNamedFromTheEnvironmentOnceInstalled) {
    const std::string home = (root_ / "home").string();
    const std::string data = (root_ / "data").string();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "none").c_str(), 1);
    EXPECT_EQ(installed_icon_name("com.tolvek.desktop"), std::nullopt);
    // Placed under XDG_DATA_HOME/icons, so the lookup turns from nullopt to the name itself.
    place("data/icons/hicolor/256x256/apps/com.tolvek.desktop.png");
    EXPECT_EQ(installed_icon_name("com.tolvek.desktop"), "com.tolvek.desktop");
}

struct SizeCase {
    int wanted;
    int expected_width;
};

class IconForSize : public testing::TestWithParam<SizeCase> {};

TEST_P(IconForSize, TakesTheSmallestAtLeastAsWideElseTheWidest) {
    // In no order, as an icon's sizes come.
    const std::vector<int> widths = {128, 16, 256, 32, 64};
    // The result is an index into widths, not a width: wanted 22 keeps 128, 256, 32 and 64, and
    // the smallest of them is 32 at index 3; wanted 512 keeps none, so the widest, 256, is chosen.
    auto chosen = icon_for_size(widths, GetParam().wanted);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(widths[*chosen], GetParam().expected_width);
}

INSTANTIATE_TEST_SUITE_P(Cases, IconForSize,
                         testing::Values(SizeCase{8, 16}, SizeCase{16, 16}, SizeCase{22, 32},
                                         SizeCase{48, 64}, SizeCase{64, 64}, SizeCase{65, 128},
                                         SizeCase{200, 256}, SizeCase{512, 256}));

// An empty list has no index to give, whatever the wanted size.
TEST(IconForSize, HasNothingToChooseFromNoIcons) { EXPECT_EQ(icon_for_size({}, 32), std::nullopt); }

}  // namespace
}  // namespace tolvek::desktop
