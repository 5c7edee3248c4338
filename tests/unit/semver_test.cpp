#include "platform/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvek {
namespace {

TEST(SemverTest, PackageVersionReadsAsNumbersAndWritesBack) {
    auto version = parse_semantic_version("0.2.14");
    ASSERT_TRUE(version.ok());
    EXPECT_EQ(version->major, 0u);
    EXPECT_EQ(version->minor, 2u);
    EXPECT_EQ(version->patch, 14u);
    EXPECT_TRUE(version->pre_release.empty());
    EXPECT_TRUE(version->build_metadata.empty());
    EXPECT_EQ(format_semantic_version(*version), "0.2.14");
}

struct AcceptedCase {
    const char* name;
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre_release;
    std::vector<std::string> build_metadata;
};

class SemverAcceptedTest : public testing::TestWithParam<AcceptedCase> {};

TEST_P(SemverAcceptedTest, ParsesAndRoundTrips) {
    const AcceptedCase& c = GetParam();
    auto version = parse_semantic_version(c.text);
    ASSERT_TRUE(version.ok()) << c.text << ": " << version.error().message;
    EXPECT_EQ(version->major, c.major);
    EXPECT_EQ(version->minor, c.minor);
    EXPECT_EQ(version->patch, c.patch);
    EXPECT_EQ(version->pre_release, c.pre_release);
    EXPECT_EQ(version->build_metadata, c.build_metadata);
    EXPECT_EQ(format_semantic_version(*version), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SemverAcceptedTest,
    testing::Values(
        AcceptedCase{"pre_release", "1.0.0-alpha", 1, 0, 0, {"alpha"}, {}},
        AcceptedCase{"pre_release_of_two", "1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
        AcceptedCase{"numeric_pre_release", "1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
        AcceptedCase{"hyphens", "1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
        AcceptedCase{"build_metadata", "1.0.0+001", 1, 0, 0, {}, {"001"}},
        AcceptedCase{"pre_release_and_build",
                     "1.0.0-rc.1+build.1.sha-5114f85",
                     1,
                     0,
                     0,
                     {"rc", "1"},
                     {"build", "1", "sha-5114f85"}},
        AcceptedCase{"alphanumeric_starting_with_zero", "1.0.0-0a", 1, 0, 0, {"0a"}, {}},
        AcceptedCase{
            "largest_major", "18446744073709551615.0.0", 18446744073709551615u, 0, 0, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    const char* text;
    const char* message;
};

class SemverRefusedTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(SemverRefusedTest, FailsWithReason) {
    const RefusedCase& c = GetParam();
    auto version = parse_semantic_version(c.text);
    ASSERT_FALSE(version.ok()) << c.text;
    EXPECT_EQ(version.error().message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SemverRefusedTest,
    testing::Values(
        RefusedCase{"no_patch", "0.2",
                    "\"0.2\" is not a semantic version: the patch number is missing"},
        RefusedCase{"empty", "", "\"\" is not a semantic version: the major number is missing"},
        RefusedCase{"trailing_dot", "0.2.",
                    "\"0.2.\" is not a semantic version: the patch number is missing"},
        RefusedCase{"v_prefix", "v0.2.14",
                    "\"v0.2.14\" is not a semantic version: unexpected 'v' in place of the major "
                    "number"},
        RefusedCase{"major_with_leading_zero", "01.2.3",
                    "\"01.2.3\" is not a semantic version: the major number has a leading zero"},
        RefusedCase{"pre_release_with_leading_zero", "1.2.3-01",
                    "\"1.2.3-01\" is not a semantic version: the pre-release identifier \"01\" "
                    "has a leading zero"},
        RefusedCase{"empty_pre_release", "1.2.3-",
                    "\"1.2.3-\" is not a semantic version: an identifier of the pre-release is "
                    "empty"},
        RefusedCase{"empty_pre_release_identifier", "1.2.3-a..b",
                    "\"1.2.3-a..b\" is not a semantic version: an identifier of the pre-release "
                    "is empty"},
        RefusedCase{"empty_build_metadata", "1.2.3+",
                    "\"1.2.3+\" is not a semantic version: an identifier of the build metadata "
                    "is empty"},
        RefusedCase{"plus_in_build_metadata", "1.2.3+a+b",
                    "\"1.2.3+a+b\" is not a semantic version: unexpected '+' in the build "
                    "metadata"},
        RefusedCase{"trailing_space", "1.2.3 ",
                    "\"1.2.3 \" is not a semantic version: unexpected ' ' after the patch number"},
        RefusedCase{"underscore_in_pre_release", "1.2.3-a_b",
                    "\"1.2.3-a_b\" is not a semantic version: unexpected '_' in the pre-release"},
        RefusedCase{"letter_for_patch", "1.2.x",
                    "\"1.2.x\" is not a semantic version: unexpected 'x' in place of the patch "
                    "number"},
        RefusedCase{"four_numbers", "1.2.3.4",
                    "\"1.2.3.4\" is not a semantic version: unexpected '.' after the patch "
                    "number"},
        RefusedCase{"major_over_64_bits", "18446744073709551616.0.0",
                    "\"18446744073709551616.0.0\" is not a semantic version: the major number "
                    "does not fit 64 bits"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvek
