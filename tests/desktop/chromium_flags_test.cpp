/*
 * Checks that with_host_resolver_rules adds rules to a Chromium command line without losing what
 * is there. With no resolver switch it appends a quoted one. With one, the old and new rules are
 * merged, comma-separated, in that switch's place, with the other switches kept in their order.
 */
#include "platform/desktop/chromium_flags.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvek::desktop {
namespace {

// These rules contain a space, so every expected switch quotes its value.
constexpr std::string_view RULES = "MAP a.localhost ~NOTFOUND";

struct FlagsCase {
    const char* name;
    const char* flags;
    const char* expected;
};

class HostResolverRules : public testing::TestWithParam<FlagsCase> {};

TEST_P(HostResolverRules, AreAddedWithoutLosingOtherRules) {
    EXPECT_EQ(with_host_resolver_rules(GetParam().flags, RULES), GetParam().expected);
}

// Existing rules may be quoted or not; either way the merged value is quoted once. A trailing
// space in the input adds no second space.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostResolverRules,
    testing::Values(
        FlagsCase{"no_flags", "", "--host-resolver-rules=\"MAP a.localhost ~NOTFOUND\""},
        FlagsCase{"other_flag", "--disable-gpu",
                  "--disable-gpu --host-resolver-rules=\"MAP a.localhost ~NOTFOUND\""},
        FlagsCase{"other_flag_and_space", "--disable-gpu ",
                  "--disable-gpu --host-resolver-rules=\"MAP a.localhost ~NOTFOUND\""},
        FlagsCase{"rules_first", "--host-resolver-rules=MAP*127.0.0.1 --x",
                  "--host-resolver-rules=\"MAP*127.0.0.1,MAP a.localhost ~NOTFOUND\" --x"},
        FlagsCase{"quoted_rules_among_others",
                  "--a --host-resolver-rules=\"MAP app.example 127.0.0.1:8443\" --b",
                  "--a --host-resolver-rules=\"MAP app.example 127.0.0.1:8443,MAP a.localhost "
                  "~NOTFOUND\" --b"},
        // Part of another switch is no switch of its own.
        FlagsCase{"name_inside_another_switch", "--x--host-resolver-rules=y",
                  "--x--host-resolver-rules=y --host-resolver-rules=\"MAP a.localhost "
                  "~NOTFOUND\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvek::desktop
