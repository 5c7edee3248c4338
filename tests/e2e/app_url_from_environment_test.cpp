#include "app_url_from_environment.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvek {
namespace {

// The fallback, itself of the accepted form; every refused case must come back equal to exactly
// this.
constexpr std::string_view BUILT = "http://127.0.0.1:18000/";

struct AddressCase {
    const char* name;
    const char* given;  // null: the variable is not set
    bool taken;
};

class ChooseE2eAppUrl : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ChooseE2eAppUrl, TakesOnlyTheTestWebAppsForm) {
    const AddressCase& c = GetParam();
    const std::string_view chosen = choose_e2e_app_url(c.given, BUILT);
    if (c.taken) {
        // Taken means the returned view equals given's text, since the function returns a view
        // over given itself.
        EXPECT_EQ(chosen, c.given);
    } else {
        // The streamed text puts the refused value in the failure message, or "(not set)" for
        // null.
        EXPECT_EQ(chosen, BUILT) << (c.given ? c.given : "(not set)");
    }
}

// An address of the machine's web app is the form; anything else could send
// the program elsewhere (another host, a path, credentials) and is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseE2eAppUrl,
    ::testing::Values(AddressCase{"free_port", "http://127.0.0.1:41234/", true},
                      AddressCase{"lowest_port", "http://127.0.0.1:1/", true},
                      AddressCase{"highest_port", "http://127.0.0.1:65535/", true},
                      AddressCase{"not_set", nullptr, false}, AddressCase{"empty", "", false},
                      AddressCase{"port_zero", "http://127.0.0.1:0/", false},
                      AddressCase{"port_too_high", "http://127.0.0.1:65536/", false},
                      AddressCase{"leading_zero", "http://127.0.0.1:08080/", false},
                      AddressCase{"six_digits", "http://127.0.0.1:100000/", false},
                      AddressCase{"no_port", "http://127.0.0.1/", false},
                      AddressCase{"empty_port", "http://127.0.0.1:/", false},
                      AddressCase{"signed_port", "http://127.0.0.1:+80/", false},
                      AddressCase{"no_last_slash", "http://127.0.0.1:41234", false},
                      AddressCase{"a_path", "http://127.0.0.1:41234/app/", false},
                      AddressCase{"other_host", "http://example.com:41234/", false},
                      AddressCase{"host_after_loopback", "http://127.0.0.1.example:41234/", false},
                      AddressCase{"credentials", "http://127.0.0.1:1@evil.example:41234/", false},
                      AddressCase{"https", "https://127.0.0.1:41234/", false},
                      AddressCase{"upper_case", "HTTP://127.0.0.1:41234/", false}),
    [](const auto& info) { return std::string(info.param.name); });

// PREFIX is 17 characters, so LONGEST is 17 + 5 + 1 = 23; strnlen stops at 24 characters, which is
// over 23, so this value of 23 + 1048576 characters is refused without its whole length being
// read.
TEST(ChooseE2eAppUrl, AnOverlongValueIsRefused) {
    std::string given = "http://127.0.0.1:41234/";
    given.append(1 << 20, 'x');
    EXPECT_EQ(choose_e2e_app_url(given.c_str(), BUILT), BUILT);
}

}  // namespace
}  // namespace tolvek
