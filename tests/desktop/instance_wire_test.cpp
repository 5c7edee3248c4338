/*
 * Checks the launch-message wire format and the helpers that find a private folder for the
 * instance socket. round_trip passes a message through encode, header read and payload decode, the
 * way a receiver reads it. The other wire tests show what each stage refuses. A fixture gives each
 * folder test a fresh mkdtemp folder. Those tests run check_private_folder, make_private_folder,
 * private_folder_among and runtime_folder against ownership, mode, links, umask and socket path
 * length.
 */
#include "platform/desktop/instance_wire.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace tolvek::desktop {
namespace {

// Fails at the first stage that fails; the length check also requires the header to count exactly
// the payload bytes that follow it.
std::optional<LaunchMessage> round_trip(const LaunchMessage& message) {
    auto bytes = encode_launch_message(message);
    if (!bytes) return std::nullopt;
    auto length = read_launch_header(bytes->substr(0, LAUNCH_HEADER_SIZE));
    if (!length || *length != bytes->size() - LAUNCH_HEADER_SIZE) return std::nullopt;
    return decode_launch_payload(bytes->substr(LAUNCH_HEADER_SIZE));
}

TEST(LaunchMessage, CarriesArgumentsAndFolderUnchanged) {
    // Strings with NUL bytes are built with explicit lengths so the NUL is kept as data; an id of
    // exactly MAX_LAUNCH_ID bytes is the largest that must still pass.
    const LaunchMessage cases[] = {
        {{}, "", ""},
        {{"/usr/bin/tolvek"}, "/home/u", "0123456789abcdef0123456789abcdef"},
        {{"/usr/bin/tolvek", "--debug-hold-main", "", "with space", "кирилиця \u2014"},
         "/tmp/a b",
         "id"},
        {{std::string("nul\0inside", 10), "\n\r\t"},
         std::string("/x\0y", 4),
         std::string(MAX_LAUNCH_ID, '\0')},
    };
    for (const auto& message : cases) {
        auto back = round_trip(message);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, message);
    }
}

// The writer refuses each limit the reader keeps: one argument as large as the whole payload
// limit, one argument more than the maximum count, and an id one byte over its maximum.
TEST(LaunchMessage, TooLargeForTheReaderIsNotWritten) {
    LaunchMessage big{{std::string(MAX_LAUNCH_PAYLOAD, 'x')}, "", ""};
    EXPECT_FALSE(encode_launch_message(big).has_value());
    LaunchMessage many{std::vector<std::string>(MAX_LAUNCH_ARGUMENTS + 1, "a"), "", ""};
    EXPECT_FALSE(encode_launch_message(many).has_value());
    LaunchMessage long_id{{"a"}, "", std::string(MAX_LAUNCH_ID + 1, 'i')};
    EXPECT_FALSE(encode_launch_message(long_id).has_value());
}

TEST(LaunchMessage, TheReaderRefusesWhatIsNotOneWholeMessage) {
    auto bytes = *encode_launch_message({{"a", "bc"}, "/d", "id"});
    const std::string payload = bytes.substr(LAUNCH_HEADER_SIZE);

    // Header refusals: a wrong first four bytes with a valid length, seven bytes that are too
    // short for a header, and a declared length above the limit.
    EXPECT_FALSE(read_launch_header("XXXX" + bytes.substr(4, 4)).has_value());
    EXPECT_FALSE(read_launch_header(bytes.substr(0, 7)).has_value());
    std::string huge = "TLVK";
    huge += std::string("\x01\x00\x10\x00", 4);  // a little over 1 MiB
    EXPECT_FALSE(read_launch_header(huge).has_value());

    // A payload must be used up exactly: one byte short, one byte extra and nothing at all are all
    // refused.
    EXPECT_FALSE(decode_launch_payload(payload.substr(0, payload.size() - 1)).has_value());
    EXPECT_FALSE(decode_launch_payload(payload + "x").has_value());
    EXPECT_FALSE(decode_launch_payload("").has_value());
    // A count far above what the bytes could hold.
    EXPECT_FALSE(decode_launch_payload(std::string("\xff\xff\xff\x7f", 4)).has_value());
    // An argument longer than what follows.
    EXPECT_FALSE(decode_launch_payload(std::string("\x01\0\0\0\xff\0\0\0ab", 10)).has_value());
    // Without an id, as an older start sends it.
    EXPECT_FALSE(decode_launch_payload(payload.substr(0, payload.size() - 6)).has_value());
    // An id longer than a start sends.
    std::string long_id = payload.substr(0, payload.size() - 6);
    long_id += std::string("\x41\0\0\0", 4) + std::string(65, 'i');
    EXPECT_FALSE(decode_launch_payload(long_id).has_value());
}

// Each test works in its own mkdtemp folder, removed with the shell so nested folders and links
// made inside go too.
class PrivateFolder : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tolvek-wire-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + base + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string base;
};

TEST_F(PrivateFolder, OnlyAnOwnClosedFolderCounts) {
    // Only a real folder, owned by the given user and closed to others, passes. A mode of 0755, a
    // uid one off, a missing path, a link to a good folder and a plain file all fail.
    EXPECT_TRUE(check_private_folder(base, getuid()).ok());

    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    EXPECT_FALSE(check_private_folder(base, getuid()).ok());
    ASSERT_EQ(chmod(base.c_str(), 0700), 0);

    EXPECT_FALSE(check_private_folder(base, getuid() + 1).ok());
    EXPECT_FALSE(check_private_folder(base + "/missing", getuid()).ok());

    const std::string link = base + "/link";
    ASSERT_EQ(symlink(base.c_str(), link.c_str()), 0);
    EXPECT_FALSE(check_private_folder(link, getuid()).ok());

    const std::string file = base + "/file";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_FALSE(check_private_folder(file, getuid()).ok());
}

// Uses lstat, so a link reports its own mode and not its target's. It keeps only the permission
// and special bits, and gives 0 for a missing path so a missing path can be compared too.
mode_t mode_of(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

struct MadeCase {
    const char* name;
    std::function<void(const std::string& path)> before;  // what is there already
    // The expected message is the path followed by this text, e.g. path + " is not a folder".
    std::string error;  // after the path; empty: the folder is made or taken
};

// make_private_folder creates a missing folder as 0700 and closes the user's own open folder to
// 0700. It refuses a link, a file or another user's folder, and leaves that path's mode as it was.
TEST_F(PrivateFolder, APrivateFolderIsMadeOrFoundForTheUserOnly) {
    const bool root = getuid() == 0;
    const MadeCase cases[] = {
        {"missing", [](const std::string&) {}, ""},
        {"own_and_closed", [](const std::string& p) { mkdir(p.c_str(), 0700); }, ""},
        // The user's own: closed to the user first, then used.
        {"open_to_others",
         [](const std::string& p) {
             mkdir(p.c_str(), 0700);
             chmod(p.c_str(), 0777);
         },
         ""},
        {"a_link_to_a_private_folder",
         [this](const std::string& p) {
             mkdir((base + "/elsewhere").c_str(), 0700);
             symlink((base + "/elsewhere").c_str(), p.c_str());
         },
         " is not a folder"},
        {"a_file", [](const std::string& p) { fclose(fopen(p.c_str(), "w")); }, " is not a folder"},
        {"another_owner",
         [](const std::string& p) {
             mkdir(p.c_str(), 0700);
             if (chown(p.c_str(), getuid() + 1, getgid()) != 0) std::abort();
         },
         " belongs to another user"},
        {"another_owners_and_open",
         [](const std::string& p) {
             mkdir(p.c_str(), 0700);
             chmod(p.c_str(), 0777);
             if (chown(p.c_str(), getuid() + 1, getgid()) != 0) std::abort();
         },
         " belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a folder to another uid needs root, so those rows are skipped otherwise; the
        // abort in their setup stops the run rather than testing a folder that was never given
        // away.
        if (std::string(c.name).starts_with("another_owner") && !root) continue;  // needs chown
        const std::string path = base + "/" + c.name;
        c.before(path);
        const mode_t before = mode_of(path);
        auto made = make_private_folder(path);
        if (c.error.empty()) {
            ASSERT_TRUE(made.ok()) << made.error().message;
            EXPECT_EQ(mode_of(path), static_cast<mode_t>(0700));
        } else {
            ASSERT_FALSE(made.ok());
            EXPECT_EQ(made.error().message, path + c.error);
            EXPECT_EQ(mode_of(path), before) << "nobody else's folder is changed";
        }
    }
}

TEST_F(PrivateFolder, AStrictUmaskStillGivesTheOwnerAFolderToUse) {
    // A umask of 0377 would leave a plain mkdir without owner write or search, yet both the leaf
    // and its missing parent must end as 0700. The umask is restored before any assertion can
    // return early.
    const mode_t saved = umask(0377);
    auto made = make_private_folder(base + "/cache/tolvek-runtime");
    umask(saved);
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(mode_of(base + "/cache/tolvek-runtime"), static_cast<mode_t>(0700));
    EXPECT_EQ(mode_of(base + "/cache"), static_cast<mode_t>(0700)) << "the missing parent too";
}

TEST_F(PrivateFolder, AFallbackTakenByAnotherUserLeadsToTheNextPlace) {
    if (getuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
    const std::string taken = base + "/tolvek-taken";
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
    ASSERT_EQ(chown(taken.c_str(), getuid() + 1, getgid()), 0);
    const std::string home = base + "/home/.cache/tolvek-runtime";
    ASSERT_EQ(mkdir((base + "/home").c_str(), 0700), 0);

    // The first place is another user's and is passed over; the home place is made, its missing
    // .cache included, and chosen.
    auto chosen = private_folder_among(std::nullopt, {taken, home}, 8);
    ASSERT_TRUE(chosen.ok()) << chosen.error().message;
    EXPECT_EQ(*chosen, home);

    // Nowhere to go: the error names every place and why.
    const std::string link = base + "/link";
    ASSERT_EQ(symlink(home.c_str(), link.c_str()), 0);
    const std::string long_one = base + "/" + std::string(100, 'l');
    // Every place fails, and the message lists each reason in the order tried, joined by "; ".
    auto none = private_folder_among(link, {taken, long_one}, 8);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, link + " is not a folder; " + taken +
                                        " belongs to another user; " + long_one +
                                        " is too long for a socket's path");
}

TEST_F(PrivateFolder, TheRuntimeFolderIsTheUsersWhenItIsPrivate) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string before = saved ? saved : "";

    // The socket file name's length without its terminating NUL, which runtime_folder adds to the
    // folder when it checks the path's length.
    constexpr std::size_t name = sizeof("com.tolvek.desktop.socket") - 1;
    setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    auto chosen = runtime_folder(name);
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(*chosen, base);

    // The user's own but open to others: closed, then used.
    ASSERT_EQ(chmod(base.c_str(), 0777), 0);
    chosen = runtime_folder(name);
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(*chosen, base);
    EXPECT_EQ(mode_of(base), static_cast<mode_t>(0700));

    // Relative, or too long for the socket's path with the name: the private
    // fallback in /tmp, as without the variable.
    const std::string fallback = "/tmp/tolvek-" + std::to_string(getuid());
    // With the name and its NUL one byte more than a socket's address holds.
    const std::size_t too_long = sizeof(sockaddr_un{}.sun_path) - 1 - name;
    const std::string deep = base + "/" + std::string(too_long - base.size() - 1, 'd');
    const std::string fits = base + "/" + std::string(too_long - base.size() - 2, 'e');
    for (const auto& folder : {deep, fits}) ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const char* runtime : {"relative/run", deep.c_str()}) {
        SCOPED_TRACE(runtime);
        setenv("XDG_RUNTIME_DIR", runtime, 1);
        chosen = runtime_folder(name);
        ASSERT_TRUE(chosen.ok()) << chosen.error().message;
        EXPECT_EQ(*chosen, fallback);
    }
    // The fallback the relative and too-long values led to passes the same private-folder check as
    // any other.
    EXPECT_TRUE(check_private_folder(fallback, getuid()).ok());
    setenv("XDG_RUNTIME_DIR", fits.c_str(), 1);
    chosen = runtime_folder(name);
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(*chosen, fits);

    // The variable is put back, or removed if it was unset, so later tests in this process see the
    // environment they started with.
    if (saved) {
        setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
}

}  // namespace
}  // namespace tolvek::desktop
