#include "platform/desktop/instance_wire.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tolvek::desktop {
namespace {

std::optional<LaunchMessage> round_trip(const LaunchMessage& message) {
    auto bytes = encode_launch_message(message);
    if (!bytes) return std::nullopt;
    auto length = read_launch_header(bytes->substr(0, LAUNCH_HEADER_SIZE));
    if (!length || *length != bytes->size() - LAUNCH_HEADER_SIZE) return std::nullopt;
    return decode_launch_payload(bytes->substr(LAUNCH_HEADER_SIZE));
}

TEST(LaunchMessage, CarriesArgumentsAndFolderUnchanged) {
    const LaunchMessage cases[] = {
        {{}, ""},
        {{"/usr/bin/tolvek"}, "/home/u"},
        {{"/usr/bin/tolvek", "--debug-hold-main", "", "with space", "кирилиця \u2014"}, "/tmp/a b"},
        {{std::string("nul\0inside", 10), "\n\r\t"}, std::string("/x\0y", 4)},
    };
    for (const auto& message : cases) {
        auto back = round_trip(message);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, message);
    }
}

TEST(LaunchMessage, TooLargeForTheReaderIsNotWritten) {
    LaunchMessage big{{std::string(MAX_LAUNCH_PAYLOAD, 'x')}, ""};
    EXPECT_FALSE(encode_launch_message(big).has_value());
    LaunchMessage many{std::vector<std::string>(MAX_LAUNCH_ARGUMENTS + 1, "a"), ""};
    EXPECT_FALSE(encode_launch_message(many).has_value());
}

TEST(LaunchMessage, TheReaderRefusesWhatIsNotOneWholeMessage) {
    auto bytes = *encode_launch_message({{"a", "bc"}, "/d"});
    const std::string payload = bytes.substr(LAUNCH_HEADER_SIZE);

    EXPECT_FALSE(read_launch_header("XXXX" + bytes.substr(4, 4)).has_value());
    EXPECT_FALSE(read_launch_header(bytes.substr(0, 7)).has_value());
    std::string huge = "TLVK";
    huge += std::string("\x01\x00\x10\x00", 4);  // a little over 1 MiB
    EXPECT_FALSE(read_launch_header(huge).has_value());

    EXPECT_FALSE(decode_launch_payload(payload.substr(0, payload.size() - 1)).has_value());
    EXPECT_FALSE(decode_launch_payload(payload + "x").has_value());
    EXPECT_FALSE(decode_launch_payload("").has_value());
    // A count far above what the bytes could hold.
    EXPECT_FALSE(decode_launch_payload(std::string("\xff\xff\xff\x7f", 4)).has_value());
    // An argument longer than what follows.
    EXPECT_FALSE(decode_launch_payload(std::string("\x01\0\0\0\xff\0\0\0ab", 10)).has_value());
}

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

TEST_F(PrivateFolder, TheRuntimeFolderIsTheUsersWhenItIsPrivate) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string before = saved ? saved : "";

    setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    auto chosen = runtime_folder();
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(*chosen, base);

    // Open to others, or relative: the private fallback in /tmp instead.
    const std::string fallback = "/tmp/tolvek-" + std::to_string(getuid());
    ASSERT_EQ(chmod(base.c_str(), 0777), 0);
    chosen = runtime_folder();
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(*chosen, fallback);
    setenv("XDG_RUNTIME_DIR", "relative/run", 1);
    chosen = runtime_folder();
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(*chosen, fallback);
    EXPECT_TRUE(check_private_folder(fallback, getuid()).ok());

    if (saved) {
        setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
}

}  // namespace
}  // namespace tolvek::desktop
