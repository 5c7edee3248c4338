#include "platform/desktop/chromium_flags.h"

#include <gtest/gtest.h>

namespace tolvek::desktop {
namespace {

constexpr std::string_view RULES = "MAP a.localhost ~NOTFOUND";

struct FlagsCase {
    const char* flags;
    const char* expected;
};

class HostResolverRules : public testing::TestWithParam<FlagsCase> {};

TEST_P(HostResolverRules, AreAddedWithoutLosingOtherRules) {
    EXPECT_EQ(with_host_resolver_rules(GetParam().flags, RULES), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostResolverRules,
    testing::Values(
        FlagsCase{"", "--host-resolver-rules=\"MAP a.localhost ~NOTFOUND\""},
        FlagsCase{"--disable-gpu",
                  "--disable-gpu --host-resolver-rules=\"MAP a.localhost ~NOTFOUND\""},
        FlagsCase{"--disable-gpu ",
                  "--disable-gpu --host-resolver-rules=\"MAP a.localhost ~NOTFOUND\""},
        FlagsCase{"--host-resolver-rules=MAP*127.0.0.1 --x",
                  "--host-resolver-rules=\"MAP*127.0.0.1,MAP a.localhost ~NOTFOUND\" --x"},
        FlagsCase{"--a --host-resolver-rules=\"MAP app.example 127.0.0.1:8443\" --b",
                  "--a --host-resolver-rules=\"MAP app.example 127.0.0.1:8443,MAP a.localhost "
                  "~NOTFOUND\" --b"},
        // Part of another switch is no switch of its own.
        FlagsCase{"--x--host-resolver-rules=y",
                  "--x--host-resolver-rules=y --host-resolver-rules=\"MAP a.localhost "
                  "~NOTFOUND\""}));

}  // namespace
}  // namespace tolvek::desktop
