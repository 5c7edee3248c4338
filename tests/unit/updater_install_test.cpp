/*
 * Tests the updater's helpers for a per-user install laid out as version trees under a prefix,
 * with a "current" symlink naming the tree in use. The helpers sort a program path into the
 * current tree, an older tree or elsewhere; derive the install folder from XDG_DATA_HOME and HOME;
 * find what interrupted updates left in the prefix and in runtime folders, sparing paths in use;
 * and list the paths the process holds. The Install fixture builds trees 0.2.14 and 0.2.15 with
 * current pointing at 0.2.15, and each test adds files and links around it. Environment variables
 * the tests change are restored afterwards.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake/fake_release_server.h"
#include "platform/portable/updater_internal.h"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using updater_detail::CopyKind;

// Parent folders are made first because the paths sit several levels deep inside the trees.
void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// A per-user install as the installer leaves it: trees by version, "current"
// naming the one in use.
struct Install {
    Install() {
        for (const char* tree : {"0.2.14", "0.2.15"}) {
            write(prefix() + "/" + tree + "/bin/tolvek", std::string("program ") + tree);
        }
        // The link target is relative, so current resolves to the 0.2.15 tree inside the prefix.
        fs::create_directory_symlink("0.2.15", prefix() + "/current");
    }
    std::string prefix() const { return root.file("tolvek-desktop"); }
    fake::TempDir root{"tolvek-install"};
};

TEST(LocateCopy, TellsTheCopyInUseFromOlderTreesAndOtherPrograms) {
    Install install;
    const std::string prefix = install.prefix();
    write(install.root.file("usr/bin/tolvek"), "a package's program");
    write(prefix + "/0.2.15/bin/other", "another program of the tree");
    write(prefix + "/a/b/bin/tolvek", "deeper than a tree");
    fs::create_symlink(prefix + "/current/bin/tolvek", install.root.file("launcher-link"));
    struct Case {
        const char* name;
        std::string program;
        CopyKind kind;
    };
    // Only bin/tolvek directly inside a tree counts. Other programs, deeper paths and trees that
    // do not exist are elsewhere, while links are followed to the tree in use.
    const Case cases[] = {
        {"the_tree_in_use", prefix + "/0.2.15/bin/tolvek", CopyKind::current},
        {"through_current", prefix + "/current/bin/tolvek", CopyKind::current},
        {"a_link_to_the_program_in_use", install.root.file("launcher-link"), CopyKind::current},
        {"a_tree_no_longer_in_use", prefix + "/0.2.14/bin/tolvek", CopyKind::older_tree},
        {"a_package", install.root.file("usr/bin/tolvek"), CopyKind::elsewhere},
        {"another_program_of_the_tree", prefix + "/0.2.15/bin/other", CopyKind::elsewhere},
        {"deeper_than_a_tree", prefix + "/a/b/bin/tolvek", CopyKind::elsewhere},
        {"gone", prefix + "/0.2.13/bin/tolvek", CopyKind::elsewhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(updater_detail::locate_copy(c.program, prefix), c.kind);
    }
    // With current removed, no tree is in use, so 0.2.15 becomes an older tree. A prefix that does
    // not exist makes everything elsewhere.
    fs::remove(prefix + "/current");
    EXPECT_EQ(updater_detail::locate_copy(prefix + "/0.2.15/bin/tolvek", prefix),
              CopyKind::older_tree)
        << "without a tree in use every tree is an older one";
    EXPECT_EQ(updater_detail::locate_copy(prefix + "/0.2.15/bin/tolvek", install.root.file("none")),
              CopyKind::elsewhere);
}

TEST(PerUserInstallFolder, FollowsTheXdgDataFolderAsTheInstallerDoes) {
    // setenv changes the whole process's environment, so both values are saved here and restored
    // after the cases.
    const char* old_data = std::getenv("XDG_DATA_HOME");
    const char* old_home = std::getenv("HOME");
    const std::optional<std::string> saved_data =
        old_data ? std::optional<std::string>(old_data) : std::nullopt;
    const std::optional<std::string> saved_home =
        old_home ? std::optional<std::string>(old_home) : std::nullopt;
    struct Case {
        std::optional<std::string> data_home;
        std::optional<std::string> home;
        std::optional<std::string> folder;
    };
    // A relative or empty XDG_DATA_HOME falls back to HOME/.local/share, and a trailing slash on
    // HOME is not doubled. With HOME unset or relative there is no folder.
    const Case cases[] = {
        {"/x/share", "/home/u", "/x/share/tolvek-desktop"},
        {"relative/share", "/home/u/", "/home/u/.local/share/tolvek-desktop"},
        {"", "/home/u", "/home/u/.local/share/tolvek-desktop"},
        {std::nullopt, "/home/u", "/home/u/.local/share/tolvek-desktop"},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "relative", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data_home.value_or("(unset)") + " " + c.home.value_or("(unset)"));
        c.data_home ? ::setenv("XDG_DATA_HOME", c.data_home->c_str(), 1)
                    : ::unsetenv("XDG_DATA_HOME");
        c.home ? ::setenv("HOME", c.home->c_str(), 1) : ::unsetenv("HOME");
        EXPECT_EQ(updater_detail::per_user_install_folder(), c.folder);
    }
    saved_data ? ::setenv("XDG_DATA_HOME", saved_data->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    saved_home ? ::setenv("HOME", saved_home->c_str(), 1) : ::unsetenv("HOME");
}

// What an interrupted update leaves goes; what is in use, the install's own
// files and other people's folders stay.
TEST(UpdateLeftovers, AreWhatNoProcessUsesOfTheInstallAndTheInstallersFolders) {
    Install install;
    // Paths are made canonical so the expected paths match the form the helper and the in-use list
    // use.
    const std::string prefix = fs::canonical(install.prefix());
    write(prefix + "/0.2.13/bin/tolvek", "an older tree still running");
    write(prefix + "/.unpacking-Ab12Cd/bin/tolvek", "half unpacked");
    fs::create_directory_symlink("0.2.14", prefix + "/.current-new");
    write(prefix + "/.install.lock", "");
    write(prefix + "/notes.txt", "not a tree");
    fake::TempDir runtime{"tolvek-runtime"};
    const std::string base = fs::canonical(runtime.path());
    for (const char* folder : {"tolvek-update-Xy12Zw", "tolvek-update-InUse1",
                               "tolvek-update-toolong7", "something-else"}) {
        write(base + "/" + folder + "/installer", "#!/bin/sh\n");
    }
    fs::create_directory_symlink(base + "/something-else", base + "/tolvek-update-Link12");
    // The " (deleted)" suffix marks a deleted file still in use. Its 0.2.13 tree and the InUse1
    // folder are spared, while 0.2.14, neither current nor in use, goes. The lock file, notes.txt,
    // the folder with a longer name, something-else and the symlinked Link12 all stay.
    const std::vector<std::string> in_use = {prefix + "/0.2.13/bin/tolvek (deleted)",
                                             base + "/tolvek-update-InUse1/installer"};

    EXPECT_THAT(updater_detail::find_update_leftovers(prefix, {runtime.path()}, in_use),
                ElementsAre(prefix + "/.current-new", prefix + "/.unpacking-Ab12Cd",
                            prefix + "/0.2.14", base + "/tolvek-update-Xy12Zw"));
    // The folder in use is an installer at work, which clears up after itself.
    EXPECT_TRUE(updater_detail::installer_at_work({runtime.path()}, in_use));
    // Only a path inside a tolvek-update folder counts as an installer at work; a tree path alone
    // does not.
    EXPECT_FALSE(updater_detail::installer_at_work({runtime.path()}, {in_use[0]}));

    // Without a tree in use no tree is taken for an old one.
    fs::remove(prefix + "/current");
    // With no runtime folders passed and no current tree, only the dot-named leftovers in the
    // prefix remain.
    EXPECT_THAT(updater_detail::find_update_leftovers(prefix, {}, in_use),
                ElementsAre(prefix + "/.current-new", prefix + "/.unpacking-Ab12Cd"));
}

TEST(UpdateLeftovers, PathsInUseHoldTheProgramAndItsOpenFiles) {
    fake::TempDir folder{"tolvek-open"};
    const std::string path = fs::canonical(folder.path()).string() + "/held";
    write(path, "held open");
    // The descriptor is held open across the call so the file shows up among the paths in use; it
    // is closed right after.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto in_use = updater_detail::paths_in_use();
    ::close(fd);
    EXPECT_THAT(in_use, Contains(fs::read_symlink("/proc/self/exe").string()));
    EXPECT_THAT(in_use, Contains(path));
}

}  // namespace
}  // namespace tolvek
