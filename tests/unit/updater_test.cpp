/*
 * Exercises the updater at two levels. The first is the updater_detail helpers: version parsing
 * and order, RFC 3339 dates and installer address rules. The second is the full check, download,
 * signature check and install, run against a fake loopback release server. The UpdaterTest fixture
 * points the app's release settings at that server with a test minisign key. offer puts an
 * installer and a signed manifest on the server, check builds a fresh updater and runs one check,
 * and fetch downloads whatever check found while counting progress bytes and finish calls. Case
 * tables cover manifest errors, start and build errors, download and signature failures, and
 * signed versions. InstallUpdate swaps XDG_RUNTIME_DIR so the installer's private folder can be
 * inspected.
 */
#include "platform/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <algorithm>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fake/fake_release_server.h"
#include "platform/portable/updater_internal.h"

namespace tolvek {
namespace {

using fake::release_key;

using ::testing::MatchesRegex;
using ::testing::StartsWith;

// ---- Versions and dates ---------------------------------------------------------

SemanticVersion version_of(const std::string& text) {
    // A parse failure is recorded, and a default SemanticVersion is returned so the comparisons
    // that follow still run.
    auto parsed = updater_detail::parse_release_version(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : SemanticVersion{};
}

// Reduces a comparison result to -1, 0 or 1, because only its sign is checked. For example,
// sign_of(-7) is 0 - 1 = -1.
int sign_of(int value) { return (value > 0) - (value < 0); }

// Every ordered pair is compared, and the expected sign comes from the list positions. For
// example, "1.10.0" at index 10 against "1.2.0" at index 9 must give +1, which a plain text
// comparison would get wrong.
TEST(ReleaseVersion, FollowsSemanticVersioningPrecedence) {
    // semver.org's example order, then the numeric fields compared as numbers.
    const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                                "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                                "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                                "1.2.0",       "1.10.0",        "2.0.0",
                                                "10.0.0"};
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            EXPECT_EQ(sign_of(updater_detail::compare_versions(version_of(ascending[i]),
                                                               version_of(ascending[j]))),
                      sign_of(static_cast<int>(i) - static_cast<int>(j)))
                << ascending[i] << " against " << ascending[j];
        }
    }
}

// Each pair is checked in both directions, so a comparison that returns the same sign either way
// fails. The 64-bit case needs identifiers compared by value without overflowing.
TEST(ReleaseVersion, OrdersPreReleaseIdentifiers) {
    struct Case {
        const char* lower;
        const char* higher;
    };
    const Case cases[] = {
        {"1.0.0-2", "1.0.0-10"},                                       // numbers by value
        {"1.0.0-18446744073709551615", "1.0.0-18446744073709551616"},  // past 64 bits
        {"1.0.0-999", "1.0.0-a"},                                      // numeric below alphanumeric
        {"1.0.0-B", "1.0.0-a"},                                        // ASCII order
        {"1.0.0-alpha.9", "1.0.0-alpha.a"},
        {"1.0.0-rc.1", "1.0.0-rc.1.0"},  // more identifiers win
    };
    for (const auto& c : cases) {
        EXPECT_LT(updater_detail::compare_versions(version_of(c.lower), version_of(c.higher)), 0)
            << c.lower << " < " << c.higher;
        EXPECT_GT(updater_detail::compare_versions(version_of(c.higher), version_of(c.lower)), 0)
            << c.higher << " > " << c.lower;
    }
}

// Text after "+" has no part in the order, even when the two builds differ.
TEST(ReleaseVersion, IgnoresBuildMetadata) {
    const std::pair<const char*, const char*> equal[] = {
        {"1.0.0+build.1", "1.0.0"},
        {"1.0.0-alpha+001", "1.0.0-alpha"},
        {"1.0.0+a", "1.0.0+b"},
    };
    for (const auto& [a, b] : equal) {
        EXPECT_EQ(updater_detail::compare_versions(version_of(a), version_of(b)), 0)
            << a << " = " << b;
    }
}

// Only one lowercase v is taken. A leading zero, a missing patch number, surrounding spaces and
// empty input are all refused, and the message quotes the input as given.
TEST(ReleaseVersion, TakesOneLeadingV) {
    EXPECT_EQ(version_of("v1.2.3"), version_of("1.2.3"));
    for (const char* bad : {"vv1.2.3", "V1.2.3", "1.2", "01.2.3", " 1.2.3", "1.2.3 ", "", "v"}) {
        auto parsed = updater_detail::parse_release_version(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error().message, std::string("\"") + bad + "\" is not a semantic version");
    }
}

// Accepted forms include fractional seconds, numeric offsets, a lowercase t and z, a leap second
// of 60 and 29 February of a leap year. Refused forms include date-only text, a space separator,
// month 13, 29 February 2023, hour 24, a missing offset, a dot with no digits and an offset with
// no colon.
TEST(PublicationDate, IsAnRfc3339DateTime) {
    for (const char* good :
         {"2025-03-01T10:00:00Z", "1985-04-12T23:20:50.52Z", "1996-12-19T16:39:57-08:00",
          "2024-02-29t00:00:00z", "1990-12-31T23:59:60Z", "2025-03-01T10:00:00.123456+05:30"}) {
        EXPECT_TRUE(updater_detail::is_rfc3339_date_time(good)) << good;
    }
    for (const char* bad : {"2025-03-01", "2025-03-01 10:00:00Z", "2025-13-01T10:00:00Z",
                            "2023-02-29T10:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T10:00:00",
                            "2025-03-01T10:00:00.Z", "2025-03-01T10:00:00+0530", "yesterday", ""}) {
        EXPECT_FALSE(updater_detail::is_rfc3339_date_time(bad)) << bad;
    }
}

// An https manifest may only point to an https installer. An http manifest may point to either
// scheme. Any other scheme, or a relative reference, gets the separate "http or https" message.
TEST(InstallerAddress, StaysOnHttpsAfterAnHttpsManifest) {
    struct Case {
        const char* endpoint;
        const char* address;
        std::optional<std::string> error;
    };
    const std::string where = "the update manifest's installer address for linux-x86_64";
    const Case cases[] = {
        {"https://app.example/latest.json", "https://cdn.example/tolvek.run", std::nullopt},
        {"http://127.0.0.1:1/latest.json", "http://127.0.0.1:1/tolvek.run", std::nullopt},
        {"http://127.0.0.1:1/latest.json", "https://cdn.example/tolvek.run", std::nullopt},
        {"https://app.example/latest.json", "http://cdn.example/tolvek.run",
         where + " is not an https address"},
        {"https://app.example/latest.json", "file:///tmp/tolvek.run",
         where + " is not an http or https address"},
        {"http://127.0.0.1:1/latest.json", "relative/tolvek.run",
         where + " is not an http or https address"},
    };
    for (const auto& c : cases) {
        auto endpoint = parse_url(c.endpoint);
        ASSERT_TRUE(endpoint);
        auto address = updater_detail::read_installer_address(*endpoint, c.address);
        // A success is expected exactly when the case gives no error text; on success the address
        // must serialize back unchanged.
        ASSERT_EQ(address.ok(), !c.error) << c.address;
        if (c.error) {
            EXPECT_EQ(address.error().message, *c.error) << c.address;
        } else {
            EXPECT_EQ(serialize_url(*address), c.address);
        }
    }
}

// ---- The check, against a loopback release server ---------------------------------

// Made once per test program; its folder goes when the program ends.
// An installer large enough to come in several pieces.
std::string installer_bytes() {
    // The script header is 17 bytes, and one byte is appended per pass until the size is exactly
    // 200,000. The oversized download case depends on that length, since its limit is one byte
    // below it.
    std::string bytes = "#!/bin/sh\nexit 0\n";
    for (std::uint32_t i = 0; bytes.size() < 200'000; ++i) {
        // Keeps the top byte of a multiplied counter, so the bytes vary along the file instead of
        // repeating one value.
        bytes.push_back(static_cast<char>((i * 2654435761u) >> 24));
    }
    return bytes;
}

void set_updater_block(const AppHandle& app, const std::optional<JsonValue>& block) {
    // A nullopt block erases the updater entry, so a case can stand for a configuration with no
    // block at all.
    fake::edit_context(app, [&](ShellContext& context) {
        if (block) {
            context.plugins["updater"] = *block;
        } else {
            context.plugins.erase("updater");
        }
    });
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test signs with this key, so a failure to create it stops the test before anything
        // is served.
        ASSERT_TRUE(release_key().ok()) << "minisign could not make a key pair";
        fake::use_release_settings(app, server, release_key().public_key_base64());
    }

    // Offers the bytes under the version, signed as given (the release key's
    // pre-hashed signature unless told otherwise).
    void offer(const std::string& version, const std::string& bytes,
               std::optional<std::string> signature = std::nullopt,
               fake::Delivery delivery = fake::Delivery::whole) {
        // The installer always sits at the same path, and the manifest points there. Each offer
        // replaces the previous file and manifest.
        server.set_file("downloads/tolvek.run", bytes, delivery);
        server.set_manifest(
            fake::release_manifest(version, server.url("downloads/tolvek.run"),
                                   signature ? *signature : release_key().sign(bytes)));
    }

    // Each call builds a new updater from the app, so settings changed between calls take effect.
    // A builder or build error is returned as the check's own error.
    Result<std::optional<Update>, UpdaterError> check(
        std::optional<std::uint64_t> download_limit = std::nullopt) {
        auto builder = create_updater_builder(app);
        if (!builder) return fail(builder.error());
        set_updater_timeout(*builder, std::chrono::seconds(20));
        // With no limit given, the builder keeps its default download limit.
        if (download_limit) set_updater_download_limit(*builder, *download_limit);
        auto updater = build_updater(std::move(*builder));
        if (!updater) return fail(updater.error());
        return block_on(check_for_update(*updater));
    }

    // The offered release, downloaded.
    Result<std::string, UpdaterError> fetch(
        std::optional<std::uint64_t> download_limit = std::nullopt) {
        // A failed check is passed on unchanged; a check that finds nothing becomes a "no update
        // offered" error.
        auto found = check(download_limit);
        if (!found) return fail(found.error());
        if (!found->has_value()) return fail(UpdaterError{"no update offered"});
        return block_on(download_update(
            **found,
            [this](std::size_t length, std::optional<std::uint64_t> total) {
                chunk_bytes += length;
                announced = total;
            },
            [this] { ++finished; }));
    }

    // Counters shared with fetch's callbacks. The SignedVersion test replaces app when it needs a
    // different block.
    AppHandle app = fake::make_app(fake::AppOptions{false, std::nullopt, std::nullopt});
    fake::ReleaseServer server;
    std::size_t chunk_bytes = 0;
    std::optional<std::uint64_t> announced;
    int finished = 0;
};

TEST_F(UpdaterTest, OffersANewerReleaseWithItsAddressAndSignature) {
    const std::string signature = release_key().sign("installer");
    offer("0.3.0", "installer", signature);
    auto found = check();
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "0.3.0");
    EXPECT_EQ((*found)->download_url, server.url("downloads/tolvek.run"));
    EXPECT_EQ((*found)->signature, signature);
    // The manifest request must ask for JSON through its Accept header.
    auto headers = server.last_headers("downloads/latest.json");
    auto accept = headers.find("Accept");
    ASSERT_NE(accept, headers.end());
    EXPECT_EQ(accept->second, "application/json");
    // A check only reads the manifest; the installer is requested by download_update and nothing
    // else.
    EXPECT_EQ(server.requests_to("downloads/tolvek.run"), 0u) << "the check downloads nothing";
}

// The cases show that a pre-release of the next patch is offered, that the running version's own
// pre-release and build variants are not, and that a leading v is dropped from the offered
// version.
TEST_F(UpdaterTest, OffersOnlyVersionsAboveTheRunningOne) {
    struct Case {
        const char* manifest_version;
        std::optional<std::string> offered;
    };
    // The running version is 0.2.14.
    const Case cases[] = {
        {"0.2.15", std::string("0.2.15")}, {"v0.3.0", "0.3.0"},           {"1.0.0", "1.0.0"},
        {"0.2.15-rc.1", "0.2.15-rc.1"},    {"0.2.14", std::nullopt},      {"v0.2.14", std::nullopt},
        {"0.2.14+build.7", std::nullopt},  {"0.2.14-rc.1", std::nullopt}, {"0.2.13", std::nullopt},
        {"0.1.99", std::nullopt},
    };
    for (const auto& c : cases) {
        offer(c.manifest_version, "installer");
        auto found = check();
        ASSERT_TRUE(found) << c.manifest_version << ": " << found.error().message;
        ASSERT_EQ(found->has_value(), c.offered.has_value()) << c.manifest_version;
        if (c.offered) {
            EXPECT_EQ((*found)->version, *c.offered);
        }
    }
}

TEST_F(UpdaterTest, ComparesWithThePackageVersion) {
    // Sets the running version to 1.0.0-beta.2. Then beta.11 ranks higher, comparing 11 with 2 as
    // numbers, while plain beta ranks lower, having fewer identifiers.
    fake::use_release_settings(app, server, release_key().public_key_base64(), "1.0.0-beta.2");
    offer("1.0.0-beta.11", "installer");
    auto found = check();
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_TRUE(found->has_value());
    offer("1.0.0-beta", "installer");
    found = check();
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_FALSE(found->has_value());
}

struct ManifestCase {
    const char* name;
    std::string manifest;
    int status;
    // When the text ends in "...", it is matched as a prefix of the raw message; otherwise it must
    // equal the whole formatted error.
    std::string error;  // the whole text, or its start when it ends in "..."
};

class ManifestErrors : public UpdaterTest, public ::testing::WithParamInterface<ManifestCase> {};

TEST_P(ManifestErrors, AreClearErrors) {
    const ManifestCase& c = GetParam();
    server.set_manifest(c.manifest, c.status);
    auto found = check();
    ASSERT_FALSE(found) << "an update was offered";
    // The prefix branch checks error().message rather than format_updater_error, so the two
    // branches compare different texts.
    if (c.error.size() > 3 && c.error.substr(c.error.size() - 3) == "...") {
        EXPECT_THAT(found.error().message, StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
        EXPECT_EQ(format_updater_error(found.error()), c.error);
    }
}

std::string entry_manifest(const std::string& version, const std::string& entry) {
    // Builds a manifest whose only platform entry is linux-x86_64, so each case varies just the
    // version or that one entry.
    return R"({"version":")" + version + R"(","platforms":{"linux-x86_64":)" + entry + "}}";
}

// The cases show that a 404 is a fetch error, that a 302 is refused rather than followed, and that
// a newline in pub_date appears as "?" in the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestErrors,
    ::testing::Values(
        ManifestCase{"not_json", "<html>not json</html>", 200,
                     "the update manifest is not JSON: ..."},
        ManifestCase{"not_an_object", "[1, 2]", 200, "the update manifest is not a JSON object"},
        ManifestCase{"no_version", R"({"platforms":{}})", 200,
                     R"(the update manifest has no "version")"},
        ManifestCase{"bad_version", entry_manifest("0.3", R"({"url":"http://a/","signature":"x"})"),
                     200, R"(the update manifest's version "0.3" is not a semantic version)"},
        ManifestCase{
            "version_not_text",
            R"({"version":3,"platforms":{"linux-x86_64":{"url":"http://a/","signature":"x"}}})",
            200, R"(the update manifest's "version" is not a string)"},
        ManifestCase{
            "no_entry_for_this_platform",
            R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"https://a/x.exe","signature":"x"}}})",
            200, "the update manifest has no entry for linux-x86_64"},
        ManifestCase{"no_platforms", R"({"version":"0.3.0"})", 200,
                     R"(the update manifest has no "platforms" object)"},
        ManifestCase{"bad_url", entry_manifest("0.3.0", R"({"url":"ftp://a/x","signature":"x"})"),
                     200,
                     "the update manifest's installer address for linux-x86_64 is not an http or "
                     "https address"},
        ManifestCase{"url_not_an_address",
                     entry_manifest("0.3.0", R"({"url":"not an address","signature":"x"})"), 200,
                     "the update manifest's installer address for linux-x86_64 is not an http or "
                     "https address"},
        ManifestCase{"no_signature", entry_manifest("0.3.0", R"({"url":"http://a/x"})"), 200,
                     R"(the update manifest's entry for linux-x86_64 has no "signature")"},
        ManifestCase{
            "bad_pub_date",
            R"({"version":"0.3.0","pub_date":"yester\nday","platforms":{"linux-x86_64":{"url":"http://a/","signature":"x"}}})",
            200, R"(the update manifest's pub_date "yester?day" is not an RFC 3339 date and time)"},
        ManifestCase{"not_found", "{}", 404,
                     "the update manifest could not be fetched: http status 404"},
        ManifestCase{"redirect", "{}", 302,
                     "the update manifest answered with status 302 (redirects are not followed)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A manifest that offers nothing newer is not read past its version: what
// it lacks for this platform is no error then.
TEST_F(UpdaterTest, AManifestThatOffersNothingNewerIsNotReadFurther) {
    struct Case {
        const char* name;
        std::string manifest;
    };
    // Every version here is at or below the running 0.2.14. Each case must therefore yield no
    // update and no error, however broken its platform part or date.
    const Case cases[] = {
        {"no_platforms", R"({"version":"0.2.14"})"},
        {"no_entry_for_this_platform",
         R"({"version":"0.2.13","platforms":{"windows-x86_64":{"url":"https://a/x.exe","signature":"x"}}})"},
        {"entry_not_an_object", R"({"version":"0.2.14","platforms":{"linux-x86_64":3}})"},
        {"no_signature", entry_manifest("0.1.0", R"({"url":"http://a/x"})")},
        {"bad_url", entry_manifest("0.2.14", R"({"url":"ftp://a/x","signature":"x"})")},
        {"bad_pub_date", R"({"version":"0.2.14","pub_date":"yesterday","platforms":{}})"},
    };
    for (const auto& c : cases) {
        server.set_manifest(c.manifest);
        auto found = check();
        ASSERT_TRUE(found) << c.name << ": " << found.error().message;
        EXPECT_FALSE(found->has_value()) << c.name;
    }
}

// The start of the updater plugin reads the block; the build checks what the
// settings must hold to be used. Each case names the step that refuses it.
TEST_F(UpdaterTest, StartAndBuildNameWhatTheBlockLacks) {
    // start cases fail at start_updater_plugin, and create_updater_builder then refuses as well.
    // build cases pass start and fail only when build_updater checks the key and the endpoints.
    enum class Step { start, build };
    struct Case {
        const char* name;
        std::optional<JsonValue> block;
        Step step;
        std::string error;
    };
    JsonValue no_endpoint = JsonValue::object();
    insert_json_member(no_endpoint, "pubkey", release_key().public_key_base64());
    // Built with a real configuration and then stripped of pubkey, so only that one field is
    // absent.
    JsonValue no_pubkey = make_updater_config(server.root(), "");
    no_pubkey.as_object()->erase("pubkey");
    JsonValue bad_mode = make_updater_config(server.root(), release_key().public_key_base64());
    JsonValue windows = JsonValue::object();
    insert_json_member(windows, "installMode", JsonValue("loud"));
    insert_json_member(bad_mode, "windows", windows);
    // "EX" plus 40 bytes gives the 42-byte length the key line needs, so only the algorithm test
    // can refuse it.
    const std::string other_key_line =
        fake::encode_base64(std::string("EX") + std::string(40, 'k'));
    const Case cases[] = {
        {"no_block", std::nullopt, Step::start, "the configuration has no updater block"},
        {"no_pubkey", no_pubkey, Step::start, "missing field `pubkey`"},
        {"unknown_install_mode", bad_mode, Step::start,
         "unknown install mode `loud`, expected one of `basicUi`, `quiet`, `passive`"},
        {"no_endpoint", no_endpoint, Step::build, "the updater has no endpoint"},
        {"key_not_base64", make_updater_config(server.root(), "%%%"), Step::build,
         "the update public key is not Base64 text"},
        {"key_not_two_lines",
         make_updater_config(server.root(), fake::encode_base64("untrusted comment: x\n")),
         Step::build, "the update public key is not a two-line minisign key file"},
        {"key_line_not_a_key",
         make_updater_config(server.root(),
                             fake::encode_base64("untrusted comment: x\nRWQAAAAA\n")),
         Step::build,
         "the update public key's key line is not a minisign key: it holds 6 bytes, not 42 "
         "(\"Ed\", the key id, the key)"},
        {"key_of_another_algorithm",
         make_updater_config(server.root(),
                             fake::encode_base64("untrusted comment: x\n" + other_key_line + "\n")),
         Step::build,
         "the update public key is not an Ed25519 minisign key: its algorithm is not \"Ed\""},
    };
    for (const auto& c : cases) {
        // A fresh app for each case keeps one case's started plugin from carrying into the next.
        AppHandle case_app = fake::make_app(fake::AppOptions{false, std::nullopt, std::nullopt});
        set_updater_block(case_app, c.block);
        auto started = start_updater_plugin(case_app);
        if (c.step == Step::start) {
            ASSERT_FALSE(started) << c.name;
            EXPECT_EQ(started.error().message, c.error) << c.name;
            auto builder = create_updater_builder(case_app);
            ASSERT_FALSE(builder) << c.name;
            EXPECT_EQ(builder.error().message, "the updater plugin has not started") << c.name;
            // A build case would need a builder, so a start case ends here.
            continue;
        }
        ASSERT_TRUE(started) << c.name << ": " << started.error().message;
        auto builder = create_updater_builder(case_app);
        ASSERT_TRUE(builder) << c.name;
        auto updater = build_updater(std::move(*builder));
        ASSERT_FALSE(updater) << c.name;
        EXPECT_EQ(updater.error().message, c.error) << c.name;
    }
}

// A check uses what the block said when the plugin started, not what the
// configuration holds at the time of the check.
TEST_F(UpdaterTest, TheBlockIsReadWhenThePluginStartsAndNotAtEachCheck) {
    offer("0.3.0", "installer");
    // The block is erased after the fixture's start, yet the check still finds the release.
    set_updater_block(app, std::nullopt);
    auto found = check();
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "0.3.0");

    // This app holds a valid block, but start_updater_plugin is never called on it, so no builder
    // can be made.
    AppHandle never_started = fake::make_app(fake::AppOptions{false, std::nullopt, std::nullopt});
    fake::edit_context(never_started, [&](ShellContext& context) {
        context.plugins["updater"] =
            make_updater_config(server.root(), release_key().public_key_base64());
    });
    auto builder = create_updater_builder(never_started);
    ASSERT_FALSE(builder);
    EXPECT_EQ(builder.error().message, "the updater plugin has not started");
}

// ---- The download and its signature ------------------------------------------------

class SignatureForm : public UpdaterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SignatureForm, VerifiedBytesAreHandedOn) {
    // The parameter picks legacy or pre-hashed signing. Both must deliver the exact bytes and
    // report every byte through progress.
    const bool legacy = GetParam();
    const std::string bytes = installer_bytes();
    offer("0.3.0", bytes, release_key().sign(bytes, "timestamp:1 file:tolvek.run", legacy));
    auto fetched = fetch();
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(*fetched, bytes);
    EXPECT_EQ(chunk_bytes, bytes.size());
    // With whole delivery the server announces the length, so the last announced total must equal
    // the file size.
    EXPECT_EQ(announced, bytes.size());
    EXPECT_EQ(finished, 1);
}

INSTANTIATE_TEST_SUITE_P(Forms, SignatureForm, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "legacy" : "prehashed"; });

TEST_F(UpdaterTest, TakesAnInstallerWithoutAnnouncedLength) {
    const std::string bytes = installer_bytes();
    // Chunked delivery gives no length up front, so every progress call passes no total.
    offer("0.3.0", bytes, std::nullopt, fake::Delivery::chunked);
    auto fetched = fetch();
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(*fetched, bytes);
    EXPECT_EQ(announced, std::nullopt);
}

// A signature file's lines, to tamper with.
std::vector<std::string> lines_of(const std::string& text) {
    // Splits at newlines and drops the final one. joined adds a newline after each line again, so
    // joined(lines_of(t)) gives back t whenever t ends in a newline.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// What the server serves instead of the good release.
struct Served {
    // The limit is handed to fetch, so a case can tighten the download limit alongside what it
    // serves.
    Served(std::string bytes, std::string signature,
           fake::Delivery delivery = fake::Delivery::whole,
           std::optional<std::uint64_t> download_limit = std::nullopt)
        : bytes(std::move(bytes)),
          signature(std::move(signature)),
          delivery(delivery),
          download_limit(download_limit) {}
    std::string bytes;
    std::string signature;  // Base64 of the signature file
    fake::Delivery delivery;
    std::optional<std::uint64_t> download_limit;
};

struct DownloadCase {
    const char* name;
    std::function<Served(const std::string& bytes)> serve;
    std::string error;  // its start when it ends in "..."
};

const fake::MinisignKey& other_key() {
    // Created once and kept for the whole program: a second key pair, unrelated to the release
    // key.
    static const fake::MinisignKey key(fake::update_test_dir());
    return key;
}

// The key id bytes of a public-key file, as they stand in its key line.
std::string key_id_of(const std::string& public_key_file) {
    // Decodes the second line of the key file. Bytes 2 to 9 follow the two-byte algorithm tag and
    // hold the key id.
    return fake::decode_base64_for_test(lines_of(public_key_file).at(1)).substr(2, 8);
}

// minisign prints the key id in the public key's comment line.
std::string printed_key_id(const fake::MinisignKey& key) {
    // minisign's comment drops leading zeros; the error writes all 16 digits.
    const std::string comment = lines_of(key.public_key_file()).at(0);
    // The id is the comment's last word, padded with zeros on the left to 16 digits. For example,
    // "abc" becomes thirteen zeros followed by "abc".
    std::string id = comment.substr(comment.rfind(' ') + 1);
    return std::string(16 - std::min<std::size_t>(id.size(), 16), '0') + id;
}

const DownloadCase DOWNLOAD_CASES[] = {
    {"tampered_byte",
     [](const std::string& bytes) {
         std::string tampered = bytes;
         // Flips the lowest bit of the middle byte; the signature still covers the untouched
         // bytes.
         tampered[tampered.size() / 2] ^= 0x01;
         return Served{tampered, release_key().sign(bytes)};
     },
     "the installer's signature does not verify"},
    {"tampered_byte_legacy",
     [](const std::string& bytes) {
         std::string tampered = bytes;
         tampered.back() ^= 0x40;
         return Served{tampered, release_key().sign(bytes, "c", true)};
     },
     "the installer's signature does not verify"},
    {"other_key_under_our_key_id",
     [](const std::string& bytes) {
         // The signature is made with the other key, then the release key's id is written into
         // bytes 2 to 9 of its signature line. This gets past the key-id check, so the Ed25519
         // check itself must refuse it.
         auto lines = lines_of(other_key().sign_file(bytes, "tolvek test"));
         std::string signature = fake::decode_base64_for_test(lines.at(1));
         signature.replace(2, 8, key_id_of(release_key().public_key_file()));
         lines.at(1) = fake::encode_base64(signature);
         return Served{bytes, fake::encode_base64(joined(lines))};
     },
     "the installer's signature does not verify"},
    {"key_id_differs",
     [](const std::string& bytes) {
         return Served{bytes, other_key().sign(bytes)};
     },
     "the installer is signed with another key (key id ..."},
    {"tampered_trusted_comment",
     [](const std::string& bytes) {
         auto lines = lines_of(release_key().sign_file(bytes, "timestamp:1 file:tolvek.run"));
         // Only the trusted comment is changed and its signature line is kept, so the check over
         // the comment must fail.
         lines.at(2) = "trusted comment: timestamp:2 file:tolvek.run";
         return Served{bytes, fake::encode_base64(joined(lines))};
     },
     "the signature of the trusted comment does not verify"},
    {"truncated_transfer",
     [](const std::string& bytes) {
         return Served{bytes, release_key().sign(bytes), fake::Delivery::truncated};
     },
     "the installer download broke off: ..."},
    {"truncated_file",
     [](const std::string& bytes) {
         // Half the file is served whole with the full file's signature, so it fails as a bad
         // signature, not as a broken transfer.
         return Served{bytes.substr(0, bytes.size() / 2), release_key().sign(bytes)};
     },
     "the installer's signature does not verify"},
    {"oversized",
     [](const std::string& bytes) {
         // The limit is one byte below 200,000, with the length announced.
         return Served{bytes, release_key().sign(bytes), fake::Delivery::whole, bytes.size() - 1};
     },
     "the installer is larger than 199999 bytes"},
    {"oversized_without_announced_length",
     [](const std::string& bytes) {
         // Without an announced length, the limit can only be enforced while the bytes arrive.
         return Served{bytes, release_key().sign(bytes), fake::Delivery::chunked, 150'000};
     },
     "the installer is larger than 150000 bytes"},
    {"signature_not_base64",
     [](const std::string& bytes) {
         return Served{bytes, "%%% not base64 %%%"};
     },
     "the installer's signature is not Base64 text"},
    {"signature_file_cut_short",
     [](const std::string& bytes) {
         auto lines = lines_of(release_key().sign_file(bytes, "c"));
         // Dropping the last line leaves three lines, one short of a signature file.
         lines.pop_back();
         return Served{bytes, fake::encode_base64(joined(lines))};
     },
     "the installer's signature is not a four-line minisign file"},
};

class DownloadErrors : public UpdaterTest, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadErrors, HandOnNoBytes) {
    // The cases sign with other_key, so it must have been created first.
    ASSERT_TRUE(other_key().ok());
    const DownloadCase& c = GetParam();
    const std::string bytes = installer_bytes();
    Served served = c.serve(bytes);
    offer("0.3.0", served.bytes, served.signature, served.delivery);
    auto fetched = fetch(served.download_limit);
    ASSERT_FALSE(fetched) << "bytes were handed on";
    if (c.error.size() > 3 && c.error.substr(c.error.size() - 3) == "...") {
        EXPECT_THAT(fetched.error().message, StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
        EXPECT_EQ(fetched.error().message, c.error);
    }
    // Only a size refusal is the release's for good: the loop holds it back.
    const bool too_large = std::string_view(c.name).starts_with("oversized");
    // Only the oversized cases carry the installer_too_large kind and the offered version; every
    // other failure has another kind and an empty version.
    EXPECT_EQ(fetched.error().kind == UpdaterError::Kind::installer_too_large, too_large);
    EXPECT_EQ(fetched.error().release_version, too_large ? "0.3.0" : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadErrors, ::testing::ValuesIn(DOWNLOAD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, NamesBothKeyIdsWhenTheKeyDiffers) {
    ASSERT_TRUE(other_key().ok());
    offer("0.3.0", "installer", other_key().sign("installer"));
    auto fetched = fetch();
    ASSERT_FALSE(fetched);
    // Both ids appear as 16 hex digits, the other key's first and the expected one second.
    EXPECT_EQ(fetched.error().message, "the installer is signed with another key (key id " +
                                           printed_key_id(other_key()) + ", expected " +
                                           printed_key_id(release_key()) + ")");
}

TEST_F(UpdaterTest, MissingInstallerIsAClearError) {
    // The manifest points at a path the server does not serve, so the download gets a 404.
    server.set_manifest(fake::release_manifest("0.3.0", server.url("downloads/missing.run"),
                                               release_key().sign("installer")));
    auto fetched = fetch();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message, "the installer could not be downloaded: http status 404");
}

// ---- Signed versions ------------------------------------------------------------------

struct SignedVersionCase {
    const char* name;
    std::string trusted_comment;
    std::string manifest_version;
    // A required case starts its own app, because the block is read only at plugin start.
    bool required;                     // the block's requireSignedVersion
    std::optional<std::string> error;  // nothing: offered, downloaded and verified
};

// The ending shared by every refusal message in the cases below.
const std::string REFUSED = ": the update is refused";
const std::string NAMES_NO_VERSION =
    "the installer's signature names no version (\"version:<semver>\" in its trusted comment), "
    "and requireSignedVersion asks for one: the update is refused";

std::string names_other_version(const std::string& signed_version, const std::string& offered) {
    return "the installer's signature names the version " + signed_version +
           ", but the update manifest offers it as " + offered + REFUSED;
}

// The cases show that a version token may be separated by tabs or spaces, and that a leading v is
// allowed on either side. A word that merely ends in "version:" does not count. Build metadata
// must match exactly, although comparisons ignore it. If two tokens are given, one that differs is
// enough to refuse. An empty comment counts as naming none.
const SignedVersionCase SIGNED_VERSION_CASES[] = {
    {"names_the_offered_version", "timestamp:1\tversion:0.3.0\tfile:tolvek-0.3.0-linux-x86_64.run",
     "0.3.0", false, std::nullopt},
    {"names_it_when_required", "version:0.3.0 file:tolvek-0.3.0-linux-x86_64.run", "0.3.0", true,
     std::nullopt},
    {"manifest_writes_a_v", "version:0.3.0", "v0.3.0", true, std::nullopt},
    {"signed_with_a_v", "version:v0.3.0", "0.3.0", false, std::nullopt},
    {"names_none", "timestamp:1\tfile:tolvek.run", "0.3.0", false, std::nullopt},
    {"a_word_that_only_ends_in_it", "preversion:0.2.10 file:x", "0.3.0", false, std::nullopt},
    {"older_release_offered_as_newer", "timestamp:1\tversion:0.2.10\tfile:tolvek.run", "0.3.0",
     false, names_other_version("0.2.10", "0.3.0")},
    {"older_release_when_required", "version:0.2.10", "0.3.0", true,
     names_other_version("0.2.10", "0.3.0")},
    {"other_pre_release", "version:0.3.0-rc.1", "0.3.0", false,
     names_other_version("0.3.0-rc.1", "0.3.0")},
    {"other_build_metadata", "version:0.3.0+build.2", "0.3.0+build.1", false,
     names_other_version("0.3.0+build.2", "0.3.0+build.1")},
    {"one_of_two_differs", "version:0.3.0 version:0.2.10", "0.3.0", false,
     names_other_version("0.2.10", "0.3.0")},
    {"not_a_version", "version:latest", "0.3.0", false,
     "the installer's signature names the version \"latest\", which is not a semantic "
     "version" +
         REFUSED},
    {"none_named_when_required", "timestamp:1\tfile:tolvek.run", "0.3.0", true, NAMES_NO_VERSION},
    {"empty_comment_when_required", "", "0.3.0", true, NAMES_NO_VERSION},
};

class SignedVersion : public UpdaterTest,
                      public ::testing::WithParamInterface<SignedVersionCase> {};

TEST_P(SignedVersion, MustBeTheManifestsVersion) {
    const SignedVersionCase& c = GetParam();
    // Replaces the fixture's app with one whose block asks for a signed version, sets the running
    // version to 0.2.14 and starts the plugin. Later checks then build from this app.
    if (c.required) {
        JsonValue block = make_updater_config(server.root(), release_key().public_key_base64());
        insert_json_member(block, "requireSignedVersion", JsonValue(true));
        app = fake::make_app(fake::AppOptions{false, std::nullopt, std::nullopt});
        fake::edit_context(app, [&](ShellContext& context) {
            context.plugins["updater"] = block;
            context.package_info.version = version_of("0.2.14");
        });
        ASSERT_TRUE(start_updater_plugin(app));
    }
    const std::string bytes = installer_bytes();
    offer(c.manifest_version, bytes, release_key().sign(bytes, c.trusted_comment));
    auto fetched = fetch();
    if (!c.error) {
        ASSERT_TRUE(fetched) << fetched.error().message;
        EXPECT_EQ(*fetched, bytes);
        return;
    }
    ASSERT_FALSE(fetched) << "the release was offered";
    EXPECT_EQ(format_updater_error(fetched.error()), *c.error);
    // The refusal comes before any installer request, so no installer bytes are fetched for a
    // release that is refused.
    EXPECT_EQ(server.requests_to("downloads/tolvek.run"), 0u) << "the installer was fetched";
}

INSTANTIATE_TEST_SUITE_P(Cases, SignedVersion, ::testing::ValuesIn(SIGNED_VERSION_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The record's version is open to change after the check: the download holds
// it to the signature again.
TEST_F(UpdaterTest, TheDownloadHoldsTheRecordsVersionToTheSignature) {
    const std::string bytes = installer_bytes();
    offer("0.3.0", bytes, release_key().sign(bytes, "version:0.3.0"));
    auto found = check();
    ASSERT_TRUE(found && found->has_value());
    // The check accepts 0.3.0, then the copy is given a different version before the download,
    // which calls with no callbacks.
    Update update = **found;
    update.version = "0.4.0";
    auto fetched = block_on(download_update(update, {}, {}));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message, names_other_version("0.3.0", "0.4.0"));
}

// ---- Starting the installer -----------------------------------------------------------

class InstallUpdate : public UpdaterTest {
protected:
    void SetUp() override {
        // The fixture's own setup runs first, so the release key and settings exist before the
        // environment changes.
        UpdaterTest::SetUp();
        ASSERT_FALSE(runtime.path().empty());
        // The old value is kept so TearDown can put it back, or remove the variable if it was not
        // set before.
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        old_runtime = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    }
    void TearDown() override {
        if (old_runtime) {
            setenv("XDG_RUNTIME_DIR", old_runtime->c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
    }

    Update offered_update(const std::string& bytes) {
        offer("0.3.0", bytes);
        auto found = check();
        EXPECT_TRUE(found && found->has_value());
        return found && found->has_value() ? **found : Update{};
    }

    // Lists the names in the runtime folder, so tests can see which private folders the install
    // left there.
    std::vector<std::string> folders() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(runtime.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    fake::TempDir runtime{"tolvek-runtime"};
    fake::TempDir traces{"tolvek-trace"};
    std::optional<std::string> old_runtime;
};

TEST_F(InstallUpdate, StartsTheInstallerFromAPrivateFolderAndEndsTheApp) {
    // The script writes to ".part" first and then renames the file, so wait_until never sees a
    // half-written trace.
    const std::string trace = traces.file("trace");
    // The installer notes its arguments and the modes of itself and its folder.
    const std::string script =
        "#!/bin/sh\n{ printf '%s\\n' \"$@\"; stat -c %a \"$0\" "
        "\"$(dirname \"$0\")\"; } > '" +
        trace + ".part' && mv '" + trace + ".part' '" + trace + "'\n";
    Update update = offered_update(script);

    auto installed = install_update(app, update, script);
    ASSERT_TRUE(installed) << installed.error().message;
    // An exit code of 0 shows the app was asked to end after the installer started.
    EXPECT_EQ(fake::state(app).exit_code, 0);

    ASSERT_TRUE(
        fake::wait_until([&] { return std::filesystem::exists(trace); }, fake::INSTALLER_WAIT))
        << "the installer left no trace";
    auto exe = get_current_exe_path();
    ASSERT_TRUE(exe);
    // Expected trace: the passive mode flag, the target executable, this process's id, then mode
    // 700 for the installer and for its folder.
    EXPECT_EQ(fake::read_whole_file(trace), "--passive\n--target\n" + *exe + "\n--pid\n" +
                                                std::to_string(get_current_process_id()) +
                                                "\n700\n700\n");

    const auto names = folders();
    ASSERT_EQ(names.size(), 1u);
    // One folder is expected, named "tolvek-update-" plus six characters, with only owner
    // permissions, holding the installer's bytes.
    EXPECT_THAT(names[0], MatchesRegex("tolvek-update-......"));
    EXPECT_EQ(std::filesystem::status(runtime.file(names[0])).permissions(),
              std::filesystem::perms::owner_all);
    EXPECT_EQ(fake::read_whole_file(runtime.file(names[0]) + "/installer"), script);
}

TEST_F(InstallUpdate, AnInstallerThatCannotStartLeavesTheProgramRunning) {
    const std::string bytes = "this is no program\n";
    Update update = offered_update(bytes);

    // The bytes are not a runnable program, so starting them fails.
    auto installed = install_update(app, update, bytes);
    ASSERT_FALSE(installed);
    EXPECT_THAT(format_updater_error(installed.error()),
                StartsWith("the installer could not be started: "));
    // No exit code means the app was not asked to end, and the private folder must be removed as
    // well.
    EXPECT_EQ(fake::state(app).exit_code, std::nullopt);
    EXPECT_TRUE(folders().empty()) << "the private folder was left behind";
}

}  // namespace
}  // namespace tolvek
