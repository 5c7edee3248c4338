/*
 * Tests the desktop download helpers: reading the download folder from a user-dirs text, cleaning
 * a suggested file name, numbering a name before its extension, reserving and finishing a partial
 * file in a real folder, and reading free space. The pure functions run as table-driven
 * parameterized suites. The folder tests share a fixture that creates a fresh directory under /tmp
 * for each test and removes it afterwards. A download is expected to call reserve_partial_file,
 * write to the returned partial name, then call finish_partial_file, which may still pick a new
 * number if the final name was taken meanwhile.
 */
#include "platform/desktop/download_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::desktop {
namespace {

namespace fs = std::filesystem;

// One case: a name that gtest can use as a test suffix, the user-dirs text, and the folder
// expected, or nullopt when the text gives none.
struct FolderCase {
    const char* name;
    const char* text;
    std::optional<std::string> expected;
};

class UserDirsDownloadFolder : public testing::TestWithParam<FolderCase> {};

// Every case passes /home/u as the home directory, so $HOME in the text expands to it.
TEST_P(UserDirsDownloadFolder, ReadsTheTwoFormsTheFileHas) {
    const auto& c = GetParam();
    EXPECT_EQ(user_dirs_download_folder(c.text, "/home/u"), c.expected);
}

// In these cases, "$HOME/" yields /home/u with no trailing slash, and a later assignment overrides
// an earlier one. "$HOMER" is not read as $HOME, and a missing closing quote yields nothing. The
// last argument names each instance after its case, so case names must be letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserDirsDownloadFolder,
    testing::Values(
        FolderCase{"home_relative", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
        FolderCase{"absolute", "XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
        FolderCase{"escaped_quote_and_space", "XDG_DOWNLOAD_DIR=\"$HOME/My\\ \\\"dl\\\"\"",
                   "/home/u/My \"dl\""},
        FolderCase{"home_itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/u"},
        FolderCase{"last_one_counts",
                   "XDG_DOWNLOAD_DIR=\"$HOME/a\"\n# a comment\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n",
                   "/home/u/b"},
        FolderCase{"other_keys_only", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
        FolderCase{"commented_out", "# XDG_DOWNLOAD_DIR=\"$HOME/x\"\n", std::nullopt},
        FolderCase{"relative_is_no_form", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
        FolderCase{"home_prefix_of_a_longer_word", "XDG_DOWNLOAD_DIR=\"$HOMER/x\"\n", std::nullopt},
        FolderCase{"unterminated", "XDG_DOWNLOAD_DIR=\"$HOME/x\n", std::nullopt},
        FolderCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
    const char* name;
    std::string suggested;
    std::string expected;
};

class CleanDownloadName : public testing::TestWithParam<NameCase> {};

// Names left empty ("...", "", only control bytes) fall back to "download". Overlong names are cut
// to DOWNLOAD_NAME_LIMIT bytes from the stem so the extension survives: 300 a's plus ".pdf" become
// LIMIT-4 a's plus ".pdf".
TEST_P(CleanDownloadName, GivesOnePlainVisibleName) {
    const auto& c = GetParam();
    EXPECT_EQ(clean_download_name(c.suggested), c.expected);
}

// Worked example: in "../../x" the slashes become underscores, giving ".._.._x", and dropping the
// leading dots gives "_.._x". Literals are split after \x7f, \xc2\x85 and \xff because the next
// letter is a hex digit and would otherwise join the escape. The control case passes a length of
// 20 so the embedded \0 is kept. Its expected result drops each control byte but keeps the
// printable "[31m" that followed the escape byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanDownloadName,
    testing::Values(NameCase{"plain", "report.pdf", "report.pdf"},
                    NameCase{"up_and_out", "../../x", "_.._x"},
                    NameCase{"absolute", "/etc/passwd", "_etc_passwd"},
                    NameCase{"backslashes", "..\\..\\x.txt", "_.._x.txt"},
                    NameCase{"hidden", ".bashrc", "bashrc"},
                    NameCase{"dots_and_spaces_first", " . .profile ", "profile"},
                    NameCase{"control_characters",
                             std::string("a\nb\rc\td\x1b[31m\x7f"
                                         "e\0f.txt",
                                         20),
                             "abcd[31mef.txt"},
                    NameCase{"c1_control",
                             "a\xc2\x85"
                             "b",
                             "ab"},
                    NameCase{"invalid_utf8",
                             "a\xff"
                             "b",
                             "a_b"},
                    NameCase{"unicode_kept", "\xd0\xb7\xd0\xb2\xd1\x96\xd1\x82.csv",
                             "\xd0\xb7\xd0\xb2\xd1\x96\xd1\x82.csv"},
                    NameCase{"nothing_left", "...", "download"}, NameCase{"empty", "", "download"},
                    NameCase{"only_control", "\n\t", "download"},
                    NameCase{"long_keeps_extension", std::string(300, 'a') + ".pdf",
                             std::string(DOWNLOAD_NAME_LIMIT - 4, 'a') + ".pdf"},
                    NameCase{"long_without_extension", std::string(300, 'b'),
                             std::string(DOWNLOAD_NAME_LIMIT, 'b')}),
    [](const auto& info) { return std::string(info.param.name); });

// 150 two-byte characters plus ".txt" make 304 bytes. After trimming, the stem before ".txt" must
// have an even byte count, which holds only if no character lost one of its two bytes.
TEST(CleanDownloadName, CutsLongNamesBetweenCharacters) {
    std::string suggested;
    for (int i = 0; i < 150; ++i) suggested += "\xd1\x96";  // two bytes each
    suggested += ".txt";
    const std::string clean = clean_download_name(suggested);
    EXPECT_LE(clean.size(), DOWNLOAD_NAME_LIMIT);
    EXPECT_EQ(clean.substr(clean.size() - 4), ".txt");
    EXPECT_EQ((clean.size() - 4) % 2, 0u) << "a character was cut in two";
}

// Zero leaves the name alone. The number goes before the last extension only, so "archive.tar.gz"
// becomes "archive.tar (1).gz", and a name with no dot just gets the suffix.
TEST(NumberedName, GoesBeforeTheExtension) {
    EXPECT_EQ(numbered_name("report.pdf", 0), "report.pdf");
    EXPECT_EQ(numbered_name("report.pdf", 2), "report (2).pdf");
    EXPECT_EQ(numbered_name("archive.tar.gz", 1), "archive.tar (1).gz");
    EXPECT_EQ(numbered_name("README", 3), "README (3)");
}

// Gives each test an empty directory of its own, with helpers that write, read and list files in
// it by bare name.
class Folder : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
        // literal. A failed ASSERT here stops the test before its body runs.
        char pattern[] = "/tmp/download-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }

    void write(const std::string& name, const std::string& bytes) {
        // The temporary stream is flushed and closed at the end of the statement, so the bytes are
        // on disk before the next line runs.
        std::ofstream(folder_ + "/" + name, std::ios::binary) << bytes;
    }
    std::string read(const std::string& name) {
        std::ifstream in(folder_ + "/" + name, std::ios::binary);
        // Reads the whole file as bytes; a missing file yields an empty string.
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            out.push_back(entry.path().filename().string());
        }
        // Sorted because directory iteration order is unspecified, so comparisons against a fixed
        // list stay stable.
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string folder_;
};

// a.txt is taken outright, and "a (1).txt.part" belongs to an unfinished download, so the first
// free number is 2. The second call then sees "a (2).txt.part" and moves on to 3. The partial is
// expected to have owner-only permissions 0600.
TEST_F(Folder, ReservesAPartialFileThatNothingElseTakes) {
    write("a.txt", "old");
    write("a (1).txt.part", "");  // another download's
    auto first = reserve_partial_file(folder_, "a.txt");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->name, "a (2).txt");
    EXPECT_EQ(first->partial, "a (2).txt.part");
    struct stat info {};
    ASSERT_EQ(::stat((folder_ + "/" + first->partial).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto second = reserve_partial_file(folder_, "a.txt");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->name, "a (3).txt");
}

// The final name r.csv appears after the reservation, so finishing must pick "r (1).csv" rather
// than overwrite it, and no .part file may remain.
TEST_F(Folder, FinishingNeverReplacesAFileThatCameMeanwhile) {
    auto file = reserve_partial_file(folder_, "r.csv");
    ASSERT_TRUE(file.ok());
    write(file->partial, "new bytes");
    write("r.csv", "came meanwhile");
    auto finished = finish_partial_file(folder_, *file);
    ASSERT_TRUE(finished.ok()) << finished.error();
    EXPECT_EQ(*finished, "r (1).csv");
    EXPECT_EQ(read("r.csv"), "came meanwhile");
    EXPECT_EQ(read("r (1).csv"), "new bytes");
    EXPECT_EQ(names(), (std::vector<std::string>{"r (1).csv", "r.csv"}));
}

TEST_F(Folder, AFinishedFileHasItsNameAndNoPartialIsLeft) {
    auto file = reserve_partial_file(folder_, "x.bin");
    ASSERT_TRUE(file.ok());
    write(file->partial, "bytes");
    auto finished = finish_partial_file(folder_, *file);
    ASSERT_TRUE(finished.ok());
    EXPECT_EQ(*finished, "x.bin");
    EXPECT_EQ(names(), std::vector<std::string>{"x.bin"});
}

// The link points nowhere, so a check that follows links would see the name as free. The test
// expects the link itself to count as taken.
TEST_F(Folder, ASymbolicLinkCountsAsTaken) {
    ASSERT_EQ(::symlink("/nonexistent/target", (folder_ + "/l.txt").c_str()), 0);
    auto file = reserve_partial_file(folder_, "l.txt");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->name, "l (1).txt");
}

// Space must be positive for the fixture's folder and an error for a path that does not exist.
TEST_F(Folder, FreeBytesAreThoseOfTheFolder) {
    auto space = free_bytes(folder_);
    ASSERT_TRUE(space.ok()) << space.error();
    EXPECT_GT(*space, 0u);
    EXPECT_FALSE(free_bytes(folder_ + "/missing").ok());
}

// The second argument is the folder searched for user-dirs.dirs. While it has no such file, the
// result falls back to Downloads under home.
TEST_F(Folder, DownloadFolderComesFromUserDirsElseDownloads) {
    EXPECT_EQ(download_folder("/home/u", folder_), "/home/u/Downloads");
    write("user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    EXPECT_EQ(download_folder("/home/u", folder_), "/home/u/Fetched");
}

}  // namespace
}  // namespace tolvek::desktop
