#include "update/restart_to_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake/background_threads.h"
#include "fake/fake_release_server.h"
#include "fake/test_support.h"
#include "platform/system.h"
#include "shell/tray_menu.h"
#include "update/pending_update.h"

namespace tolvek {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string MARKER_TEXT = "Tolvek restarts to install an update and shows its window.\n";

class RestartToUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(data.path().empty());
        ASSERT_FALSE(runtime.path().empty());
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        old_runtime = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        (void)take_pending_update();
        ASSERT_TRUE(build_tray(app, false));
    }
    void TearDown() override {
        // A failed install puts its update back last of all.
        EXPECT_TRUE(fake::wait_for_threads_at_rest()) << "an install job still runs";
        (void)take_pending_update();
        if (old_runtime) {
            setenv("XDG_RUNTIME_DIR", old_runtime->c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
    }

    // An installer that notes each run, and whether the marker stood by then.
    std::string installer() const {
        return "#!/bin/sh\nif [ -f '" + marker() + "' ]; then m=marker; else m=none; fi\n" +
               "echo \"ran $1 $m\" >> '" + trace() + "'\n";
    }
    void wait_wanting(const std::string& bytes) {
        Update update;
        update.version = "0.3.0";
        store_pending_update(PendingUpdate{std::move(update), bytes});
    }
    void choose() { fake::choose_menu_item(app, "main", "restart-to-update"); }

    std::string marker() const { return data.file("app-data") + "/show-after-update"; }
    std::string trace() const { return traces.file("trace"); }
    std::vector<std::string> trace_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(fake::read_whole_file(trace()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::vector<std::string> tray_calls() const {
        std::vector<std::string> out;
        for (const auto& call : fake::state(app).calls.all()) {
            if (call.rfind("set_tray_visible", 0) == 0 || call.rfind("exit_app", 0) == 0) {
                out.push_back(call);
            }
        }
        return out;
    }
    bool tray_visible() const { return find_tray_icon(app, "main")->impl->visible; }
    std::vector<std::string> notices() const { return fake::notification_texts(app, ": "); }
    std::vector<std::string> update_lines() const {
        std::vector<std::string> out;
        for (const auto& line : log.lines()) {
            if (line.rfind("update: ", 0) == 0) out.push_back(line);
        }
        return out;
    }

    fake::LogTail log;
    fake::TempDir data{"tolvek-data"};
    fake::TempDir runtime{"tolvek-runtime"};
    fake::TempDir traces{"tolvek-trace"};
    std::optional<std::string> old_runtime;
    AppHandle app = fake::make_app(fake::AppOptions{false, data.file("app-data"), std::nullopt});
};

TEST_F(RestartToUpdate, NothingWaitingDoesNothing) {
    choose();
    ASSERT_TRUE(fake::wait_for_threads_at_rest());
    EXPECT_FALSE(std::filesystem::exists(marker()));
    EXPECT_THAT(tray_calls(), IsEmpty());
    EXPECT_TRUE(tray_visible());
    EXPECT_THAT(update_lines(), IsEmpty());
    EXPECT_THAT(notices(), IsEmpty());
}

TEST_F(RestartToUpdate, StartsTheInstallerWithTheTrayHiddenAndTheMarkerWritten) {
    wait_wanting(installer());
    choose();
    ASSERT_TRUE(fake::wait_until([&] { return !trace_lines().empty(); }, fake::INSTALLER_WAIT))
        << "no installer ran";
    EXPECT_THAT(trace_lines(), ElementsAre("ran --passive marker"));
    ASSERT_TRUE(fake::wait_until([&] { return fake::state(app).exit_code.has_value(); },
                                 fake::INSTALLER_WAIT));
    EXPECT_EQ(fake::state(app).exit_code, 0);
    EXPECT_THAT(tray_calls(), ElementsAre("set_tray_visible false", "exit_app 0"));
    EXPECT_FALSE(tray_visible());
    EXPECT_EQ(fake::read_whole_file(marker()), MARKER_TEXT);
    EXPECT_EQ(MARKER_TEXT.size(), 59u);
    EXPECT_EQ(read_pending_version(), std::nullopt) << "the update went to the installer";
    EXPECT_THAT(update_lines(), IsEmpty());
}

TEST_F(RestartToUpdate, ChoosingTwiceStartsOneInstall) {
    wait_wanting(installer());
    choose();
    choose();
    ASSERT_TRUE(fake::wait_until([&] { return !trace_lines().empty(); }, fake::INSTALLER_WAIT))
        << "no installer ran";
    ASSERT_TRUE(fake::wait_for_threads_at_rest());
    EXPECT_EQ(fake::state(app).calls.count("exit_app 0"), 1u);
    EXPECT_EQ(trace_lines().size(), 1u);
}

TEST_F(RestartToUpdate, AnInstallerThatDoesNotStartIsUndoneAndCanBeRetried) {
    wait_wanting("no program at all\n");
    for (int attempt = 1; attempt <= 2; ++attempt) {
        choose();
        ASSERT_TRUE(fake::wait_until([&] { return read_pending_version().has_value(); },
                                     fake::INSTALLER_WAIT))
            << "the update was not put back";
        EXPECT_FALSE(std::filesystem::exists(marker())) << "the marker stayed";
        EXPECT_TRUE(tray_visible());
        EXPECT_EQ(fake::state(app).exit_code, std::nullopt);
        ASSERT_EQ(update_lines().size(), static_cast<std::size_t>(attempt));
        EXPECT_THAT(update_lines().back(),
                    StartsWith("update: the installer did not start (the installer could not be "
                               "started: "));
        EXPECT_THAT(update_lines().back(), EndsWith(")"));
    }
    EXPECT_THAT(tray_calls(), ElementsAre("set_tray_visible false", "set_tray_visible true",
                                          "set_tray_visible false", "set_tray_visible true"));
    const std::string notice =
        "The update did not start: Tolvek keeps running. Try Restart to update again later.";
    EXPECT_THAT(notices(), ElementsAre(notice, notice));
    auto back = take_pending_update();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->installer_bytes, "no program at all\n") << "another update came back";
}

TEST_F(RestartToUpdate, WithoutADataFolderTheInstallStillRuns) {
    fake::state(app).data_dir = std::nullopt;
    wait_wanting(installer());
    choose();
    ASSERT_TRUE(fake::wait_until([&] { return !trace_lines().empty(); }, fake::INSTALLER_WAIT))
        << "no installer ran";
    EXPECT_THAT(trace_lines(), ElementsAre("ran --passive none"));
    EXPECT_FALSE(std::filesystem::exists(data.file("app-data")));
}

// ---- The show-after-update marker ------------------------------------------------

TEST_F(RestartToUpdate, TakingTheMarkerTellsWhetherSomethingStoodThere) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool taken;
        bool stays;
    };
    const std::string folder = data.file("app-data");
    const Case cases[] = {
        {"file",
         [&] {
             std::filesystem::create_directories(folder);
             fake::write_whole_file(marker(), MARKER_TEXT);
         },
         true, false},
        {"nothing", [] {}, false, false},
        {"folder", [&] { std::filesystem::create_directories(marker()); }, true, true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(folder);
        c.prepare();
        EXPECT_EQ(take_show_after_update_marker(app), c.taken) << c.name;
        EXPECT_EQ(std::filesystem::exists(marker()), c.stays) << c.name;
        EXPECT_EQ(take_show_after_update_marker(app), c.stays) << c.name << ", taken again";
    }
    fake::state(app).data_dir = std::nullopt;
    EXPECT_FALSE(take_show_after_update_marker(app)) << "no data folder";
    EXPECT_EQ(show_after_update_marker_path(app), std::nullopt);
}

TEST_F(RestartToUpdate, RemovingTheMarkerIgnoresAMissingOne) {
    remove_show_after_update_marker(app);
    std::filesystem::create_directories(data.file("app-data"));
    fake::write_whole_file(marker(), MARKER_TEXT);
    remove_show_after_update_marker(app);
    EXPECT_FALSE(std::filesystem::exists(marker()));
    EXPECT_THAT(update_lines(), IsEmpty());
}

// The process-wide slot's mark stays for good: broken in a child of its own.
class RestartToUpdateDeathTest : public RestartToUpdate {};

TEST_F(RestartToUpdateDeathTest, ABrokenSlotDoesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            wait_wanting(installer());
            try {
                auto lock = lock_mutex(PENDING_UPDATE);
                throw std::runtime_error("the holder failed");
            } catch (const std::runtime_error&) {
            }
            choose();
            const bool ok = fake::wait_for_threads_at_rest() &&
                            !std::filesystem::exists(marker()) && tray_calls().empty() &&
                            trace_lines().empty();
            // The child ends without destructors: its folders go by hand.
            for (const auto& folder :
                 {data.path(), runtime.path(), traces.path(), fake::update_test_log_dir()}) {
                std::filesystem::remove_all(folder);
            }
            exit_process(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvek
