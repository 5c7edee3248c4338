/*
 * Checks how read_updater_config turns the updater plugin's JSON block into settings, and how it
 * refuses a bad block with a typed error and message. The json helper parses each case's text. One
 * test reads the block that make_updater_config builds. A table of accepted blocks covers
 * defaults, camelCase and hyphenated spellings, and unknown members. A table of refused blocks
 * pins each error kind, its message, and the text that format_updater_config_error puts around it.
 * A last test checks that a bad endpoint is reported by its position, without repeating the
 * address.
 */
#include "platform/updater_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/build_bundle_plugins.h"
#include "platform/json.h"
#include "platform/url.h"

namespace tolvek {
namespace {

// Parses a case's JSON text. A parse failure is recorded as a non-fatal failure that names the
// text, and an empty JsonValue is returned instead, so the reader under test still runs and fails
// on its own terms.
JsonValue json(const std::string& text) {
    auto value = parse_json(text);
    EXPECT_TRUE(value.ok()) << text;
    return value.ok() ? *value : JsonValue();
}

// The block from make_updater_config gives exactly one endpoint: the base address with
// downloads/latest.json appended. It keeps the key as given and leaves every other setting at its
// default.
TEST(ReadUpdaterConfigTest, ReadsTheProgramsBlock) {
    // The key's content is never checked by the reader here; the test only needs it to come back
    // unchanged.
    const std::string key(152, 'A');
    auto settings = read_updater_config(make_updater_config("https://app.tolvek.example/", key));
    ASSERT_TRUE(settings.ok()) << settings.error().message;
    ASSERT_EQ(settings->endpoints.size(), 1u);
    EXPECT_EQ(serialize_url(settings->endpoints[0]),
              "https://app.tolvek.example/downloads/latest.json");
    EXPECT_EQ(settings->pubkey, key);
    // With no windows member in the block, the install mode falls back to passive and the
    // installer argument list stays empty.
    EXPECT_EQ(settings->windows.install_mode, WindowsInstallMode::passive);
    EXPECT_TRUE(settings->windows.installer_args.empty());
    // The five flags are joined with ||, so any single one that is true fails this check.
    EXPECT_FALSE(settings->require_signed_version || settings->allow_downgrades ||
                 settings->dangerous_insecure_transport_protocol ||
                 settings->dangerous_accept_invalid_certs ||
                 settings->dangerous_accept_invalid_hostnames);
}

// One accepted block and the settings expected from it. Every block carries pubkey "K", which the
// test checks in each case, so only the remaining fields vary from case to case.
struct AcceptedCase {
    const char* name;
    const char* block;
    std::size_t endpoints;
    WindowsInstallMode install_mode;
    std::vector<std::string> installer_args;
    bool require_signed_version;
    bool allow_downgrades;
    bool insecure_transport;
    bool invalid_certs;
    bool invalid_hostnames;
};

class ReadUpdaterAcceptedTest : public testing::TestWithParam<AcceptedCase> {};

// Each setting is compared on its own, so a failing case names exactly which field was read
// wrongly.
TEST_P(ReadUpdaterAcceptedTest, Reads) {
    const AcceptedCase& c = GetParam();
    auto settings = read_updater_config(json(c.block));
    // ASSERT stops the case on a failed read, because every later line dereferences the settings.
    ASSERT_TRUE(settings.ok()) << settings.error().message;
    EXPECT_EQ(settings->pubkey, "K");
    EXPECT_EQ(settings->endpoints.size(), c.endpoints);
    EXPECT_EQ(settings->windows.install_mode, c.install_mode);
    EXPECT_EQ(settings->windows.installer_args, c.installer_args);
    EXPECT_EQ(settings->require_signed_version, c.require_signed_version);
    EXPECT_EQ(settings->allow_downgrades, c.allow_downgrades);
    EXPECT_EQ(settings->dangerous_insecure_transport_protocol, c.insecure_transport);
    EXPECT_EQ(settings->dangerous_accept_invalid_certs, c.invalid_certs);
    EXPECT_EQ(settings->dangerous_accept_invalid_hostnames, c.invalid_hostnames);
}

// Shorthand for the install mode expected whenever the block gives no installMode, or no windows
// object at all.
constexpr auto PASSIVE = WindowsInstallMode::passive;

// The lambda turns each case's name into the test name, so names must be unique identifiers. The
// cases show that hyphenated and camelCase spellings both work, that an empty windows object still
// means passive, and that members the reader does not know are skipped, at the top level and
// inside windows alike.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ReadUpdaterAcceptedTest,
    testing::Values(
        AcceptedCase{
            "OnlyPubkey", R"({"pubkey":"K"})", 0, PASSIVE, {}, false, false, false, false, false},
        AcceptedCase{"WindowsWithoutInstallMode",
                     R"({"pubkey":"K","windows":{}})",
                     0,
                     PASSIVE,
                     {},
                     false,
                     false,
                     false,
                     false,
                     false},
        AcceptedCase{"BasicUi",
                     R"({"pubkey":"K","windows":{"installMode":"basicUi"}})",
                     0,
                     WindowsInstallMode::basic_ui,
                     {},
                     false,
                     false,
                     false,
                     false,
                     false},
        AcceptedCase{"QuietHyphenated",
                     R"({"pubkey":"K","windows":{"install-mode":"quiet"}})",
                     0,
                     WindowsInstallMode::quiet,
                     {},
                     false,
                     false,
                     false,
                     false,
                     false},
        AcceptedCase{"InstallerArgsHyphenated",
                     R"({"pubkey":"K","windows":{"installer-args":["/S","/D=x"]}})",
                     0,
                     PASSIVE,
                     {"/S", "/D=x"},
                     false,
                     false,
                     false,
                     false,
                     false},
        AcceptedCase{"CamelCaseFlags",
                     R"({"pubkey":"K","requireSignedVersion":true,"allowDowngrades":true,
                         "dangerousInsecureTransportProtocol":true,
                         "dangerousAcceptInvalidCerts":true,
                         "dangerousAcceptInvalidHostnames":true})",
                     0,
                     PASSIVE,
                     {},
                     true,
                     true,
                     true,
                     true,
                     true},
        AcceptedCase{"HyphenatedFlags",
                     R"({"pubkey":"K","require-signed-version":true,"allow-downgrades":false,
                         "dangerous-insecure-transport-protocol":true,
                         "dangerous-accept-invalid-certs":false,
                         "dangerous-accept-invalid-hostnames":true})",
                     0,
                     PASSIVE,
                     {},
                     true,
                     false,
                     true,
                     false,
                     true},
        AcceptedCase{"TwoEndpoints",
                     R"({"pubkey":"K","endpoints":["https://a.example/x","https://b.example/y"]})",
                     2,
                     PASSIVE,
                     {},
                     false,
                     false,
                     false,
                     false,
                     false},
        AcceptedCase{"UnknownMembersIgnored",
                     R"({"pubkey":"K","colour":"blue","windows":{"installMode":"quiet","x":1}})",
                     0,
                     WindowsInstallMode::quiet,
                     {},
                     false,
                     false,
                     false,
                     false,
                     false}),
    [](const testing::TestParamInfo<AcceptedCase>& info) { return info.param.name; });

// One refused block, with the error kind and the exact message the reader must produce for it.
struct RefusedCase {
    const char* name;
    const char* block;
    UpdaterConfigError::Kind kind;
    const char* message;
};

class ReadUpdaterRefusedTest : public testing::TestWithParam<RefusedCase> {};

// The message is checked twice: raw, and after format_updater_config_error adds the plugin prefix.
// A change to either text therefore fails here.
TEST_P(ReadUpdaterRefusedTest, FailsNamingTheFault) {
    const RefusedCase& c = GetParam();
    auto settings = read_updater_config(json(c.block));
    // ASSERT rather than EXPECT, since error() is only read once the result is known to be a
    // failure.
    ASSERT_FALSE(settings.ok());
    EXPECT_EQ(settings.error().kind, c.kind);
    EXPECT_EQ(settings.error().message, c.message);
    EXPECT_EQ(format_updater_config_error(settings.error()),
              std::string("failed to initialize plugin `updater`: ") + c.message);
}

using Kind = UpdaterConfigError::Kind;

// The cases pin several rules. A hyphenated flag is reported under its camelCase name, as in
// FlagNotBool. Null counts as the wrong kind, not as a missing value. Install modes match case by
// case, so "Quiet" is refused. A field given in both spellings is a duplicate_field error that
// names the camelCase form first.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ReadUpdaterRefusedTest,
    testing::Values(
        RefusedCase{"NoPubkey", R"({"endpoints":[]})", Kind::missing_field,
                    "missing field `pubkey`"},
        RefusedCase{"NotAnObject", R"(["pubkey"])", Kind::not_an_object,
                    "the block is not a JSON object"},
        RefusedCase{"PubkeyNotText", R"({"pubkey":5})", Kind::wrong_kind,
                    "`pubkey` must be a string"},
        RefusedCase{"PubkeyNull", R"({"pubkey":null})", Kind::wrong_kind,
                    "`pubkey` must be a string"},
        RefusedCase{"EndpointsNotArray", R"({"pubkey":"K","endpoints":"https://a.example/"})",
                    Kind::wrong_kind, "`endpoints` must be an array of strings"},
        RefusedCase{"EndpointNotText", R"({"pubkey":"K","endpoints":[1]})", Kind::wrong_kind,
                    "`endpoints` must be an array of strings"},
        RefusedCase{"WindowsNotObject", R"({"pubkey":"K","windows":"passive"})", Kind::wrong_kind,
                    "`windows` must be an object"},
        RefusedCase{"InstallModeNotText", R"({"pubkey":"K","windows":{"installMode":1}})",
                    Kind::wrong_kind, "`installMode` must be a string"},
        RefusedCase{"InstallerArgsNotTexts", R"({"pubkey":"K","windows":{"installerArgs":[true]}})",
                    Kind::wrong_kind, "`installerArgs` must be an array of strings"},
        RefusedCase{"FlagNotBool", R"({"pubkey":"K","allow-downgrades":"yes"})", Kind::wrong_kind,
                    "`allowDowngrades` must be true or false"},
        RefusedCase{"UnknownInstallMode", R"({"pubkey":"K","windows":{"installMode":"silent"}})",
                    Kind::unknown_install_mode,
                    "unknown install mode `silent`, expected one of `basicUi`, `quiet`, "
                    "`passive`"},
        RefusedCase{"InstallModeCaseMatters", R"({"pubkey":"K","windows":{"installMode":"Quiet"}})",
                    Kind::unknown_install_mode,
                    "unknown install mode `Quiet`, expected one of `basicUi`, `quiet`, "
                    "`passive`"},
        RefusedCase{"InstallModeBothForms",
                    R"({"pubkey":"K","windows":{"installMode":"quiet","install-mode":"quiet"}})",
                    Kind::duplicate_field,
                    "duplicate field `installMode` (also given as `install-mode`)"},
        RefusedCase{"FlagBothForms",
                    R"({"pubkey":"K","dangerousAcceptInvalidCerts":false,
                        "dangerous-accept-invalid-certs":false})",
                    Kind::duplicate_field,
                    "duplicate field `dangerousAcceptInvalidCerts` (also given as "
                    "`dangerous-accept-invalid-certs`)"},
        RefusedCase{"InstallerArgsBothForms",
                    R"({"pubkey":"K","windows":{"installerArgs":[],"installer-args":[]}})",
                    Kind::duplicate_field,
                    "duplicate field `installerArgs` (also given as `installer-args`)"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// The second endpoint does not parse as an address. The error counts endpoints from one, so it
// reads "endpoint 2", and the message must not repeat the address, including the password in its
// user part.
TEST(ReadUpdaterConfigTest, AnEndpointThatIsNoAddressFailsWithoutEchoingIt) {
    auto settings = read_updater_config(
        json(R"({"pubkey":"K","endpoints":["https://a.example/","https://user:secret@[bad/"]})"));
    ASSERT_FALSE(settings.ok());
    EXPECT_EQ(settings.error().kind, Kind::bad_endpoint);
    // Only the start is pinned, because the rest of the message comes from the address parser. The
    // stream prints the whole message if the prefix differs.
    EXPECT_TRUE(settings.error().message.starts_with("endpoint 2 is not a valid address: "))
        << settings.error().message;
    EXPECT_EQ(settings.error().message.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tolvek
