/*
 * Tests the slot that holds a downloaded installer waiting to be installed, and
 * check_and_download, which fetches a manifest and installer from a loopback release server and
 * keeps verified installers in the process-wide PENDING_UPDATE. The slot tests use a local slot
 * through its read, take, store and put-back calls. break_lock leaves the slot's broken mark, and
 * held_bytes locks the slot directly, so it still sees content that the four accesses treat as
 * absent once broken. The fixture points the app's release settings at a ReleaseServer with a test
 * signing key, empties the global slot around each test, and offer publishes a signed installer.
 */
#include "update/pending_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "fake/fake_release_server.h"
#include "platform/system.h"

namespace tolvek {
namespace {

using fake::release_key;

// Only the version is set; other Update fields keep their defaults.
PendingUpdate pending(const std::string& version, const std::string& bytes) {
    Update update;
    update.version = version;
    return PendingUpdate{std::move(update), bytes};
}

// A holder that fails inside its locked section leaves the broken mark.
void break_lock(PendingUpdateSlot& slot) {
    // The throw happens while the guard from lock_mutex is alive, so the lock is released during
    // unwinding. The catch lets the test go on with the marked slot.
    try {
        auto lock = lock_mutex(slot);
        throw std::runtime_error("the holder failed");
    } catch (const std::runtime_error&) {
    }
}

// The version of a release that a pass downloaded, or nothing.
std::optional<std::string> downloaded(const std::optional<FoundRelease>& found) {
    // A release reported as not installable was not downloaded, so it counts as nothing.
    if (!found || found->not_installable) return std::nullopt;
    return found->version;
}

// What the slot holds, read past its accesses.
std::optional<std::string> held_bytes(PendingUpdateSlot& slot) {
    auto lock = lock_mutex(slot);
    // An empty slot gives nullopt instead of dereferencing an empty optional.
    if (!lock->has_value()) return std::nullopt;
    return (*lock)->installer_bytes;
}

// ---- The slot's four accesses ---------------------------------------------------

TEST(PendingUpdateSlot, StoresTakesAndPutsBack) {
    // A fresh slot is empty: read gives nullopt and take finds nothing.
    PendingUpdateSlot slot;
    EXPECT_EQ(read_pending_version(slot), std::nullopt);
    EXPECT_FALSE(take_pending_update(slot));

    store_pending_update(pending("0.3.0", "old installer"), slot);
    EXPECT_EQ(read_pending_version(slot), "0.3.0");
    store_pending_update(pending("0.4.0", "new installer"), slot);
    EXPECT_EQ(read_pending_version(slot), "0.4.0") << "a store replaces the entry";

    auto taken = take_pending_update(slot);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->update.version, "0.4.0");
    EXPECT_EQ(taken->installer_bytes, "new installer");
    EXPECT_EQ(read_pending_version(slot), std::nullopt) << "the take leaves the slot empty";
    EXPECT_FALSE(take_pending_update(slot)) << "a second take finds nothing";

    // A put back replaces what the loop stored meanwhile.
    store_pending_update(pending("0.5.0", "stored meanwhile"), slot);
    put_back_pending_update(std::move(*taken), slot);
    EXPECT_EQ(held_bytes(slot), "new installer");
}

TEST(PendingUpdateSlot, ABrokenLockMakesItUnusable) {
    PendingUpdateSlot slot;
    store_pending_update(pending("0.3.0", "waiting"), slot);
    break_lock(slot);

    // With the mark set, reads and takes find nothing, and stores and put-backs change nothing.
    EXPECT_EQ(read_pending_version(slot), std::nullopt);
    EXPECT_FALSE(take_pending_update(slot));
    store_pending_update(pending("0.4.0", "stored"), slot);
    put_back_pending_update(pending("0.4.0", "put back"), slot);
    EXPECT_EQ(held_bytes(slot), "waiting") << "the slot's content is left alone";
}

// ---- The update task against a loopback release server -------------------------------

// Made once per test program; its folder goes when the program ends.
class CheckAndDownload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(release_key().ok()) << "minisign could not make a key pair";
        fake::use_release_settings(app, server, release_key().public_key_base64());
        (void)take_pending_update();
    }
    // Emptying the global slot keeps an installer stored here from appearing as a waiting release
    // in a later test.
    void TearDown() override { (void)take_pending_update(); }

    // With signed_right false, the signature covers different bytes, so verifying the served
    // installer fails.
    void offer(const std::string& version, const std::string& bytes, bool signed_right = true) {
        server.set_file("downloads/tolvek.run", bytes);
        server.set_manifest(
            fake::release_manifest(version, server.url("downloads/tolvek.run"),
                                   release_key().sign(signed_right ? bytes : bytes + "!")));
    }
    std::size_t downloads() const { return server.requests_to("downloads/tolvek.run"); }
    // block_on runs the check to completion on the calling thread.
    UpdateCheckResult pass() { return block_on(check_and_download(app)); }

    // Built before app and server, so the per-user install exists by the time the app is made.
    fake::PerUserInstall install;
    AppHandle app = fake::make_app(fake::AppOptions{false, std::nullopt, std::nullopt});
    fake::ReleaseServer server;
};

// 0.2.14 is older than the waiting 0.3.0, so the pass succeeds with no release, downloads nothing
// and leaves the slot alone.
TEST_F(CheckAndDownload, NoNewerReleaseDownloadsNothing) {
    store_pending_update(pending("0.3.0", "waiting"));
    offer("0.2.14", "installer");
    auto result = pass();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(downloads(), 0u);
    EXPECT_EQ(held_bytes(PENDING_UPDATE), "waiting");
}

// The second pass finds 0.3.0 already waiting and neither reports nor downloads it again.
TEST_F(CheckAndDownload, StoresANewerReleaseOnceForAsLongAsItWaits) {
    offer("0.3.0", "installer 0.3.0");
    auto first = pass();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(downloaded(*first), "0.3.0");
    EXPECT_EQ(read_pending_version(), "0.3.0");
    EXPECT_EQ(held_bytes(PENDING_UPDATE), "installer 0.3.0");

    auto second = pass();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_FALSE(second->has_value()) << "the waiting release was offered again";
    EXPECT_EQ(downloads(), 1u) << "the waiting release was downloaded again";
    EXPECT_EQ(held_bytes(PENDING_UPDATE), "installer 0.3.0");
}

// The waiting check compares version text exactly, so "RC" against "rc" counts as new, is
// downloaded and replaces the slot's content.
TEST_F(CheckAndDownload, AVersionTextThatDiffersInCaseIsAnotherRelease) {
    offer("0.3.0-rc.1", "lower");
    ASSERT_TRUE(pass());
    offer("0.3.0-RC.1", "upper");
    auto result = pass();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(downloaded(*result), "0.3.0-RC.1");
    EXPECT_EQ(downloads(), 2u);
    EXPECT_EQ(held_bytes(PENDING_UPDATE), "upper");
}

TEST_F(CheckAndDownload, AFailedNewerDownloadLeavesTheOlderReleaseWaiting) {
    offer("0.3.0", "installer 0.3.0");
    ASSERT_TRUE(pass());

    offer("0.4.0", "installer 0.4.0", false);
    auto failed = pass();
    ASSERT_FALSE(failed);
    EXPECT_EQ(format_updater_error(failed.error()), "the installer's signature does not verify");
    EXPECT_EQ(read_pending_version(), "0.3.0");
    EXPECT_EQ(held_bytes(PENDING_UPDATE), "installer 0.3.0");

    offer("0.4.0", "installer 0.4.0");
    auto replaced = pass();
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(downloaded(*replaced), "0.4.0");
    EXPECT_EQ(held_bytes(PENDING_UPDATE), "installer 0.4.0");
}

// The take empties the slot, so the next pass finds nothing waiting and downloads the same release
// again, making two downloads.
TEST_F(CheckAndDownload, AfterATakeTheSameReleaseIsDownloadedAgain) {
    offer("0.3.0", "installer");
    ASSERT_TRUE(pass());
    ASSERT_TRUE(take_pending_update());
    auto again = pass();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(downloaded(*again), "0.3.0");
    EXPECT_EQ(downloads(), 2u);
    EXPECT_EQ(read_pending_version(), "0.3.0");
}

TEST_F(CheckAndDownload, ReturnsTheUpdatersErrorUnchanged) {
    // A 404 for the manifest comes back as a failed result carrying the status.
    server.set_manifest("{}", 404);
    auto result = pass();
    ASSERT_FALSE(result);
    EXPECT_EQ(format_updater_error(result.error()),
              "the update manifest could not be fetched: http status 404");
}

// Only the per-user install's copy in use is replaced by the installer: any
// other copy hears of the release and downloads nothing.
TEST(CheckAndDownloadElsewhere, ACopyOutsideThePerUserInstallDownloadsNothing) {
    // Each case builds its own install, app and server inside the loop, so no state carries
    // between cases. SCOPED_TRACE names the case in any failure.
    ASSERT_TRUE(release_key().ok()) << "minisign could not make a key pair";
    struct Case {
        const char* name;
        std::function<void(const std::string& prefix)> arrange;
    };
    const Case cases[] = {
        {"no_install", [](const std::string& prefix) { std::filesystem::remove_all(prefix); }},
        {"the_install_runs_another_program",
         [](const std::string& prefix) {
             // The install's program file is replaced with other content.
             std::filesystem::remove(prefix + "/0.2.14/bin/tolvek");
             std::ofstream(prefix + "/0.2.14/bin/tolvek") << "another program";
         }},
        {"a_tree_no_longer_in_use",
         [](const std::string& prefix) {
             // current now points at a new tree, so the tree holding 0.2.14 is no longer the one
             // in use.
             std::filesystem::create_directories(prefix + "/0.2.15/bin");
             std::ofstream(prefix + "/0.2.15/bin/tolvek") << "the new program";
             std::filesystem::remove(prefix + "/current");
             std::filesystem::create_directory_symlink("0.2.15", prefix + "/current");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::PerUserInstall install;
        c.arrange(install.prefix());
        AppHandle app = fake::make_app(fake::AppOptions{false, std::nullopt, std::nullopt});
        fake::ReleaseServer server;
        fake::use_release_settings(app, server, release_key().public_key_base64());
        (void)take_pending_update();
        server.set_file("downloads/tolvek.run", "installer");
        server.set_manifest(fake::release_manifest("0.3.0", server.url("downloads/tolvek.run"),
                                                   release_key().sign("installer")));

        auto result = block_on(check_and_download(app));
        ASSERT_TRUE(result) << result.error().message;
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->version, "0.3.0");
        // The reason must name the install prefix. Along with this, no download and an empty slot
        // show the release was only reported.
        ASSERT_TRUE((*result)->not_installable);
        EXPECT_THAT(*(*result)->not_installable,
                    ::testing::HasSubstr(" is not the per-user install in " + install.prefix()));
        EXPECT_EQ(server.requests_to("downloads/tolvek.run"), 0u);
        EXPECT_EQ(read_pending_version(), std::nullopt);
    }
}

// The process-wide slot's mark stays for good: broken in a child of its own.
class CheckAndDownloadDeathTest : public CheckAndDownload {};

TEST_F(CheckAndDownloadDeathTest, ABrokenSlotStoresNothingAndEveryPassDownloads) {
    // The threadsafe style runs the death test in a freshly started copy of the test program, not
    // in a fork of this already threaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A broken global mark would stay for the rest of the process, so it is set only in the child.
    // Both passes download and report 0.3.0, but nothing is kept, so the second pass downloads
    // again. The result is one bool reported through the exit code that EXPECT_EXIT checks.
    EXPECT_EXIT(
        {
            offer("0.3.0", "installer");
            break_lock(PENDING_UPDATE);
            auto first = pass();
            auto second = pass();
            const bool ok = first && downloaded(*first) == "0.3.0" && second &&
                            downloaded(*second) == "0.3.0" && downloads() == 2 &&
                            !take_pending_update() && !held_bytes(PENDING_UPDATE);
            std::filesystem::remove_all(fake::update_test_dir());
            exit_process(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvek
