/*
 * Tests the background update check: a loop that fetches the release manifest, checks the
 * installer's signature, downloads a newer installer, adds a restart item to the tray menu and
 * shows notices, pausing between passes. Each test builds an app against a fake clock and a fake
 * release server. run_passes hooks the clock's sleep so the loop makes a set number of passes, and
 * its between hook can change what the server offers from one pass to the next. Results are read
 * afterwards from the server's request counts, the tray menu, the notification texts, the log
 * lines that start with "update: " or "network: ", and small files in the data folder. SetUp and
 * TearDown both take any pending update, so none carries over between tests.
 */
#include "update/update_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake/background_threads.h"
#include "fake/fake_clock.h"
#include "fake/fake_release_server.h"
#include "fake/test_support.h"
#include "shell/failure_counter.h"
#include "shell/tray_menu.h"
#include "update/pending_update.h"

namespace tolvek {
namespace {

using fake::release_key;

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Made once per test program; its folder goes when the program ends.
const std::vector<std::string> FRESH_MENU = {
    "show:Show Tolvek", "---", "[ ] autostart:Start with Windows", "---", "quit:Quit"};

// The menu is taken by value, so FRESH_MENU itself stays unchanged when the restart item and its
// separator are put in front.
std::vector<std::string> with_restart_item(std::vector<std::string> menu) {
    menu.insert(menu.begin(), {"restart-to-update:Restart to update", "---"});
    return menu;
}

// Tests put "Update ready: " before this body because notices() joins each notice's title and body
// with ": ".
std::string ready_body(const std::string& version) {
    return "Tolvek " + version +
           " is downloaded. Choose Restart to update on the tray icon to install it.";
}

// Members are built in declaration order, so folders exists before app takes its data and logs
// paths from it.
class UpdateLoop : public ::testing::Test {
protected:
    void SetUp() override {
        // Every signature in these tests comes from this one key pair, so nothing below can pass
        // without it.
        ASSERT_TRUE(release_key().ok()) << "minisign could not make a key pair";
        // Points the app's release settings at the fake server and at the public half of the test
        // key.
        fake::use_release_settings(app, server, release_key().public_key_base64());
        (void)take_pending_update();
    }
    // Clearing the pending update here keeps read_pending_version in the next test from seeing
    // this test's download.
    void TearDown() override { (void)take_pending_update(); }

    // Tests that skip this have no tray menu, which shows that notices do not depend on it.
    void with_tray() { ASSERT_TRUE(build_tray(app, false)); }

    // The installer's bytes differ by version and are signed as they are. A later call replaces
    // both the file and the manifest at the same paths, so the next pass sees the newer release.
    void offer(const std::string& version) {
        const std::string bytes = "installer " + version;
        server.set_file("downloads/tolvek.run", bytes);
        server.set_manifest(fake::release_manifest(version, server.url("downloads/tolvek.run"),
                                                   release_key().sign(bytes)));
    }

    // Starts the loop and lets it make the given number of passes: after each
    // pause but the last, between(pass just made) may change the server; the
    // loop then stops at its last pause, and its thread ends.
    void run_passes(int passes, std::function<void(int)> between = {}) {
        // The counter is shared and atomic because the sleep hook runs on the loop's thread while
        // the test reads it afterwards. With passes 3, sleeps 1 and 2 call between(1) and
        // between(2), and sleep 3 ends the loop.
        auto made = std::make_shared<std::atomic<int>>(0);
        clock.on_sleep([made, passes, between](std::chrono::nanoseconds) {
            if (++*made < passes) {
                if (between) between(*made);
                return;
            }
            fake::FakeClock::end_loop();
        });
        start_update_check(app);
        // The 60-second limit turns a loop that never stops into a failed test instead of a hung
        // one.
        ASSERT_TRUE(fake::wait_for_threads_at_rest(std::chrono::seconds(60)))
            << "the loop still runs";
        ASSERT_EQ(made->load(), passes) << "the loop did not make its passes";
    }

    // Without a tray state this gives an empty menu, so tests that never build the tray still
    // compare cleanly.
    std::vector<std::string> menu() {
        auto tray_menu = try_get_managed_state<TrayMenuState>(app);
        return tray_menu ? fake::describe_menu(tray_menu->menu) : std::vector<std::string>{};
    }
    std::vector<std::string> notices() { return fake::notification_texts(app, ": "); }
    std::vector<std::string> update_lines() const {
        std::vector<std::string> out;
        for (const auto& line : log.lines()) {
            // rfind with position 0 only matches at the start, so this keeps just the lines that
            // begin with one of the two prefixes.
            if (line.rfind("update: ", 0) == 0 || line.rfind("network: ", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

    // The files of the update's memory, in the roaming application-data folder.
    std::string memory(const std::string& name) const { return folders.file("data") + "/" + name; }
    // The folder is made first, since the app need not have made it yet; this stands in for what
    // an earlier start left behind.
    void remember(const std::string& name, const std::string& text) const {
        std::filesystem::create_directories(folders.file("data"));
        fake::write_whole_file(memory(name), text);
    }
    // Uses the same system time the loop reads, so a held-back deadline written from it lines up
    // with the loop's own clock.
    std::int64_t now_in_seconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(get_system_time().since_epoch)
            .count();
    }

    fake::LogTail log;
    fake::FakeClock clock;
    fake::PerUserInstall install;
    fake::TempDir folders{"tolvek-loop"};
    AppHandle app =
        fake::make_app(fake::AppOptions{false, folders.file("data"), folders.file("logs")});
    fake::ReleaseServer server;
};

// With three passes, between runs after the first and second pauses and sees 1 and then 2 manifest
// requests, so the first check came before any pause. Every pause is 21,600 seconds, the six hours
// of the test's name. 0.2.14 is offered and nothing follows, so it counts as no newer release.
TEST_F(UpdateLoop, ChecksAtOnceAndThenAfterEveryPauseOfSixHours) {
    with_tray();
    offer("0.2.14");
    std::vector<std::size_t> checks_at_pause;
    run_passes(
        3, [&](int) { checks_at_pause.push_back(server.requests_to("downloads/latest.json")); });
    EXPECT_THAT(checks_at_pause, ElementsAre(1u, 2u)) << "the first check waited for a pause";
    EXPECT_EQ(server.requests_to("downloads/latest.json"), 3u);
    EXPECT_THAT(clock.sleeps(),
                ElementsAre(std::chrono::seconds(21'600), std::chrono::seconds(21'600),
                            std::chrono::seconds(21'600)));
    // No newer release: nothing shown, nothing logged, nothing fetched.
    EXPECT_THAT(notices(), IsEmpty());
    EXPECT_THAT(update_lines(), IsEmpty());
    EXPECT_EQ(menu(), FRESH_MENU);
    EXPECT_EQ(server.requests_to("downloads/tolvek.run"), 0u);
}

TEST_F(UpdateLoop, AFailedCheckIsLoggedAndTheNextOneFollows) {
    with_tray();
    // A 404 on each pass gives one log line per pass: two passes, two identical lines, and no
    // notice.
    server.set_manifest("{}", 404);
    run_passes(2);
    EXPECT_THAT(update_lines(),
                ElementsAre("update: the update manifest could not be fetched: http status 404",
                            "update: the update manifest could not be fetched: http status 404"));
    EXPECT_THAT(notices(), IsEmpty());
    EXPECT_EQ(menu(), FRESH_MENU);
}

// An older signed installer offered as a newer release is refused with one
// line; a manifest that offers nothing newer is quiet whatever else it lacks.
TEST_F(UpdateLoop, AnOlderSignedInstallerOfferedAsNewerIsRefusedAndNothingIsOffered) {
    with_tray();
    const std::string bytes = "installer 0.2.10";
    server.set_file("downloads/tolvek.run", bytes);
    // The signature's trusted comment names 0.2.10 while the manifest says 0.3.0, so the installer
    // is refused before it is fetched. After the first pause the manifest offers 0.2.14 with no
    // platforms, and that second pass logs nothing.
    server.set_manifest(fake::release_manifest(
        "0.3.0", server.url("downloads/tolvek.run"),
        release_key().sign(bytes, "timestamp:1\tversion:0.2.10\tfile:tolvek-0.2.10.run")));
    run_passes(2, [&](int) { server.set_manifest(R"({"version":"0.2.14","platforms":{}})"); });
    EXPECT_THAT(update_lines(),
                ElementsAre("update: the installer's signature names the version 0.2.10, but the "
                            "update manifest offers it as 0.3.0: the update is refused"));
    EXPECT_THAT(notices(), IsEmpty());
    EXPECT_EQ(menu(), FRESH_MENU);
    EXPECT_EQ(server.requests_to("downloads/tolvek.run"), 0u);
    EXPECT_EQ(read_pending_version(), std::nullopt);
}

TEST_F(UpdateLoop, AReadyReleaseAddsTheItemOnceAndEachNewVersionIsTold) {
    with_tray();
    offer("0.3.0");
    std::vector<std::vector<std::string>> menus;
    // The menu is read after passes 1 and 2, and 0.4.0 is offered only after pass 2. That gives
    // two downloads in all, 0.3.0 once and 0.4.0 once, while the restart item is added only once.
    run_passes(3, [&](int made) {
        menus.push_back(menu());
        if (made == 2) offer("0.4.0");
    });
    EXPECT_THAT(menus, ElementsAre(with_restart_item(FRESH_MENU), with_restart_item(FRESH_MENU)));
    EXPECT_EQ(menu(), with_restart_item(FRESH_MENU));
    // The waiting 0.3.0 is neither fetched nor told again; 0.4.0 is.
    EXPECT_THAT(notices(), ElementsAre("Update ready: " + ready_body("0.3.0"),
                                       "Update ready: " + ready_body("0.4.0")));
    EXPECT_EQ(server.requests_to("downloads/tolvek.run"), 2u);
    EXPECT_EQ(read_pending_version(), "0.4.0");
    EXPECT_THAT(update_lines(), IsEmpty());
}

TEST_F(UpdateLoop, AnItemOfThatIdOfAnyKindIsNotAddedAgain) {
    with_tray();
    // A check item with the same id is placed at index 5, the end of the five-entry menu. The loop
    // finds that id and adds no item of its own.
    auto own = create_check_menu_item(app, "restart-to-update", "Already here", true, false);
    ASSERT_TRUE(own);
    auto tray_menu = try_get_managed_state<TrayMenuState>(app);
    ASSERT_TRUE(insert_menu_item(tray_menu->menu, *own, 5));
    offer("0.3.0");
    run_passes(1);
    std::vector<std::string> expected = FRESH_MENU;
    expected.push_back("[ ] restart-to-update:Already here");
    EXPECT_EQ(menu(), expected);
    EXPECT_THAT(notices(), ElementsAre("Update ready: " + ready_body("0.3.0")));
}

TEST_F(UpdateLoop, AnItemThatCannotBeMadeIsDroppedSilently) {
    with_tray();
    // With menu creation failing, the restart item is left out without a log line, and the notice
    // still goes out.
    fake::state(app).menu_error = ShellError{"the menu service is gone"};
    offer("0.3.0");
    run_passes(1);
    EXPECT_EQ(menu(), FRESH_MENU);
    EXPECT_THAT(update_lines(), IsEmpty());
    EXPECT_THAT(notices(), ElementsAre("Update ready: " + ready_body("0.3.0")));
}

TEST_F(UpdateLoop, WithoutATrayMenuTheNoticeIsStillShown) {
    offer("0.3.0");
    run_passes(1);
    EXPECT_THAT(notices(), ElementsAre("Update ready: " + ready_body("0.3.0")));
}

TEST_F(UpdateLoop, ARefusedNoticeIsLoggedAndTheLoopGoesOn) {
    with_tray();
    // Every notice fails here. Each of the two releases logs one line, and the restart item is
    // still added.
    fake::state(app).notification_error = NotificationError{"no notification server"};
    offer("0.3.0");
    run_passes(2, [&](int) { offer("0.4.0"); });
    EXPECT_THAT(
        update_lines(),
        ElementsAre("update: the ready notice could not be shown (no notification server)",
                    "update: the ready notice could not be shown (no notification server)"));
    EXPECT_EQ(menu(), with_restart_item(FRESH_MENU));
}

// A copy that the installer does not replace (a package's, a build's) is
// told of each release once, at this start or a later one, and downloads
// nothing.
TEST_F(UpdateLoop, ACopyOutsideThePerUserInstallHearsOfEachReleaseOnce) {
    with_tray();
    // With the prefix gone, the running copy is not the per-user install. Pass 1 stays quiet
    // because update-announced already holds 0.5.0. 0.5.1 is told on pass 2, and passes 3 and 4
    // are quiet because the file now holds 0.5.1.
    std::filesystem::remove_all(install.prefix());
    remember("update-announced", "0.5.0\n");  // told at an earlier start
    offer("0.5.0");
    run_passes(4, [&](int made) {
        if (made == 1) offer("0.5.1");
    });
    const std::string body =
        " is available. The package manager that installed this copy installs it.";
    EXPECT_THAT(notices(), ElementsAre("Update available: Tolvek 0.5.1" + body));
    ASSERT_EQ(update_lines().size(), 1u);
    EXPECT_THAT(update_lines()[0],
                StartsWith("update: Tolvek 0.5.1 is available and left to the package manager "
                           "that installed this copy: "));
    EXPECT_THAT(update_lines()[0], EndsWith(" is not the per-user install in " + install.prefix() +
                                            ", which the installer updates"));
    EXPECT_EQ(fake::read_whole_file(memory("update-announced")), "0.5.1\n");
    EXPECT_EQ(menu(), FRESH_MENU) << "nothing to restart for";
    EXPECT_EQ(server.requests_to("downloads/tolvek.run"), 0u);
    EXPECT_EQ(server.requests_to("downloads/latest.json"), 4u);
}

// The installer's account of a failed install is told once; that release is
// not offered again for the rest of the run, and a later one is.
TEST_F(UpdateLoop, AFailedInstallIsToldOnceAndItsReleaseIsHeldBack) {
    with_tray();
    // The file holds the failed version on its first line and the installer's reason on its
    // second. Pass 1 tells it and removes the file, pass 2 skips 0.6.0, and 0.6.1 is offered after
    // pass 2 and fetched on pass 3.
    remember("update-failed",
             "0.6.0\nthe archive could not be unpacked into /x: No space left on device\n");
    offer("0.6.0");
    std::size_t downloads_before_0_6_1 = 0;
    run_passes(3, [&](int made) {
        if (made == 2) {
            downloads_before_0_6_1 = server.requests_to("downloads/tolvek.run");
            offer("0.6.1");
        }
    });
    const std::string installer_log = folders.file("logs") + "/installer.log";
    EXPECT_EQ(downloads_before_0_6_1, 0u) << "the release that failed was fetched again";
    EXPECT_THAT(update_lines(),
                ElementsAre("update: Tolvek 0.6.0 was not installed (the archive could not be "
                            "unpacked into /x: No space left on device); the installer's log is " +
                            installer_log));
    EXPECT_THAT(notices(), ElementsAre("The update failed: Tolvek 0.6.0 was not installed, so this "
                                       "version keeps running. The installer's log tells why: " +
                                           installer_log,
                                       "Update ready: " + ready_body("0.6.1")));
    EXPECT_FALSE(std::filesystem::exists(memory("update-failed"))) << "told once only";
    EXPECT_EQ(server.requests_to("downloads/tolvek.run"), 1u);
    EXPECT_EQ(read_pending_version(), "0.6.1");
}

// An account of the version that runs is one whose install went through since.
TEST_F(UpdateLoop, AnAccountOfTheRunningVersionIsDroppedUntold) {
    // 0.2.14 is the version offered as not newer elsewhere, so this account is dropped without a
    // line, a notice or a held-back file.
    remember("update-failed", "0.2.14\nthe installer was ended by SIGTERM\n");
    offer("0.2.14");
    run_passes(1);
    EXPECT_THAT(update_lines(), IsEmpty());
    EXPECT_THAT(notices(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(memory("update-failed")));
    EXPECT_FALSE(std::filesystem::exists(memory("update-held-back")));
}

// A start within the check period after the failure holds the release back
// too; once the period is over it is offered again.
TEST_F(UpdateLoop, AReleaseHeldBackAtAnEarlierStartWaitsOutThePeriod) {
    // until_from_now is added to the current time to form the held-back deadline. At 60 the
    // deadline is still ahead and nothing is fetched; at -1 it has passed and one download
    // follows.
    struct Case {
        const char* name;
        std::int64_t until_from_now;
        std::size_t downloads;
    };
    for (const Case& c : {Case{"within_the_period", 60, 0}, Case{"after_it", -1, 1}}) {
        SCOPED_TRACE(c.name);
        (void)take_pending_update();
        const std::string version = c.downloads ? "0.7.1" : "0.7.0";
        // The held-back file holds the version, a space, and the deadline in epoch seconds.
        remember("update-held-back",
                 version + " " + std::to_string(now_in_seconds() + c.until_from_now) + "\n");
        offer(version);
        const std::size_t before = server.requests_to("downloads/tolvek.run");
        run_passes(1);
        // Request counts add up across cases, so the count taken before the run is subtracted.
        EXPECT_EQ(server.requests_to("downloads/tolvek.run") - before, c.downloads);
    }
}

// An installer over the download limit is refused and told once, and the
// same release is not fetched again.
TEST_F(UpdateLoop, AnInstallerOverTheLimitIsToldOnceAndNotFetchedAgain) {
    with_tray();
    // The endless delivery never ends the file, so the download runs into the size limit. Because
    // 0.8.0 is then written to update-held-back, the second pass fetches nothing.
    server.set_file("downloads/tolvek.run", "", fake::Delivery::endless);
    server.set_manifest(fake::release_manifest("0.8.0", server.url("downloads/tolvek.run"),
                                               release_key().sign("whatever")));
    run_passes(2);
    const std::string refused = "the installer is larger than 268435456 bytes";
    EXPECT_THAT(update_lines(), ElementsAre("update: " + refused));
    EXPECT_THAT(
        notices(),
        ElementsAre("The update failed: Tolvek 0.8.0 was not downloaded: " + refused + "."));
    EXPECT_EQ(server.requests_to("downloads/tolvek.run"), 1u);
    EXPECT_THAT(fake::read_whole_file(memory("update-held-back")), StartsWith("0.8.0 "));
    EXPECT_EQ(menu(), FRESH_MENU);
}

TEST_F(UpdateLoop, ACrashEndsTheChecksForTheRun) {
    // Resetting the shared counter makes the expected line end with 1, whatever earlier tests
    // counted.
    NETWORK_FAILURES.store(0);
    offer("0.2.14");
    // The first check runs before any pause, so the manifest is requested once; then the first
    // sleep throws and the thread ends with a network line.
    clock.on_sleep([](std::chrono::nanoseconds) { throw std::runtime_error("the clock broke"); });
    start_update_check(app);
    // The thread ends with its crash: no check follows.
    ASSERT_TRUE(fake::wait_for_threads_at_rest()) << "the checks go on";
    EXPECT_THAT(update_lines(),
                ElementsAre("network: the update check — the clock broke (невдача 1)"));
    EXPECT_EQ(server.requests_to("downloads/latest.json"), 1u);
}

}  // namespace
}  // namespace tolvek
