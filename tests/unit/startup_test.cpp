/*
 * Tests the start-up path: reading the after-hang id and the autostart flag from the command line,
 * waiting for a hung predecessor process, the order in which assemble_app registers plugins and
 * hooks, the context-building thread, and run() end to end on the fake platform. Anything that
 * ends the process is a death test in threadsafe style, checked by its exit code and stderr.
 * fake::RunOptions lets a test prepare the fake app before the framework starts and act after
 * setup, usually quitting through the tray menu or exit_app.
 */
#include "shell/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "fake/fake_platform.h"
#include "fake/test_support.h"
#include "platform/system.h"

namespace tolvek {
namespace {

using fake::set_args;

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- parse_after_hang --------------------------------------------------------

struct AfterHangCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::uint32_t> id;
};

class ParseAfterHang : public ::testing::TestWithParam<AfterHangCase> {};

// The table pins these rules. Only the argument right after the first "--after-hang" is read. It
// must be decimal digits with at most one leading '+', may have any number of leading zeros, and
// must be at most 4294967295. Anything else gives no id, even when a later flag has a valid one.
// The flag may also stand where the program path would be.
TEST_P(ParseAfterHang, TakesTheIdAfterTheFirstFlag) {
    EXPECT_EQ(parse_after_hang(GetParam().args), GetParam().id);
}

// The 21-character value with leading zeros still parses, so length alone sets no limit.
// "4294967296" is one above the largest value and is refused. In twice_in_a_row, the value read is
// the second "--after-hang" itself, so no id results.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseAfterHang,
    ::testing::Values(
        AfterHangCase{"plus_sign", {"tolvek", "--after-hang", "+17"}, 17},
        AfterHangCase{"leading_zeros", {"tolvek", "--after-hang", "0042"}, 42},
        AfterHangCase{"largest", {"tolvek", "--after-hang", "4294967295"}, 4294967295u},
        AfterHangCase{"zero", {"tolvek", "--after-hang", "0"}, 0},
        AfterHangCase{"many_zeros_before_largest",
                      {"tolvek", "--after-hang", "000000000004294967295"},
                      4294967295u},
        AfterHangCase{"among_other_args", {"tolvek", "--autostart", "--after-hang", "5", "x"}, 5},
        AfterHangCase{"flag_as_program_path", {"--after-hang", "9"}, 9},
        AfterHangCase{"one_above_largest", {"tolvek", "--after-hang", "4294967296"}, std::nullopt},
        AfterHangCase{
            "far_above_largest", {"tolvek", "--after-hang", "18446744073709551617"}, std::nullopt},
        AfterHangCase{"minus_sign", {"tolvek", "--after-hang", "-1"}, std::nullopt},
        AfterHangCase{"letter_after_digits", {"tolvek", "--after-hang", "12a"}, std::nullopt},
        AfterHangCase{"empty", {"tolvek", "--after-hang", ""}, std::nullopt},
        AfterHangCase{"lone_plus", {"tolvek", "--after-hang", "+"}, std::nullopt},
        AfterHangCase{"two_plus_signs", {"tolvek", "--after-hang", "++1"}, std::nullopt},
        AfterHangCase{"leading_space", {"tolvek", "--after-hang", " 1"}, std::nullopt},
        AfterHangCase{"trailing_space", {"tolvek", "--after-hang", "1 "}, std::nullopt},
        AfterHangCase{"no_argument_after", {"tolvek", "--after-hang"}, std::nullopt},
        AfterHangCase{"no_flag", {"tolvek", "17"}, std::nullopt},
        AfterHangCase{"flag_in_other_case", {"tolvek", "--After-Hang", "17"}, std::nullopt},
        AfterHangCase{"flag_with_value", {"tolvek", "--after-hang=17"}, std::nullopt},
        AfterHangCase{
            "twice_in_a_row", {"tolvek", "--after-hang", "--after-hang", "5"}, std::nullopt},
        AfterHangCase{"second_flag_never_looked_at",
                      {"tolvek", "--after-hang", "x", "--after-hang", "6"},
                      std::nullopt},
        AfterHangCase{
            "first_of_two_valid", {"tolvek", "--after-hang", "5", "--after-hang", "6"}, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- has_autostart_flag --------------------------------------------------------

struct AutostartFlagCase {
    const char* name;
    std::vector<std::string> args;
    bool flag;
};

class HasAutostartFlag : public ::testing::TestWithParam<AutostartFlagCase> {};

// Only a whole argument that equals "--autostart" exactly, with the same case and no value, dash
// count or spaces changed, counts as the flag.
TEST_P(HasAutostartFlag, MatchesWholeArgumentsExactly) {
    set_args(GetParam().args);
    EXPECT_EQ(has_autostart_flag(), GetParam().flag);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HasAutostartFlag,
    ::testing::Values(AutostartFlagCase{"alone", {"tolvek", "--autostart"}, true},
                      AutostartFlagCase{"among_others", {"tolvek", "a", "--autostart", "b"}, true},
                      AutostartFlagCase{"none", {"tolvek"}, false},
                      AutostartFlagCase{"other_case", {"tolvek", "--Autostart"}, false},
                      AutostartFlagCase{"with_value", {"tolvek", "--autostart=1"}, false},
                      AutostartFlagCase{"leading_space", {"tolvek", " --autostart"}, false},
                      AutostartFlagCase{"trailing_space", {"tolvek", "--autostart "}, false},
                      AutostartFlagCase{"single_dash", {"tolvek", "-autostart"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HasAutostartFlagTest, ReadsTheCommandLineAnewAtEachCall) {
    set_args({"tolvek", "--autostart"});
    EXPECT_TRUE(has_autostart_flag());
    set_args({"tolvek"});
    // No caching: the second call sees the new command line.
    EXPECT_FALSE(has_autostart_flag());
}

// ---- The wait for a hung predecessor -------------------------------------------

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change to the wall clock cannot skew the measured wait.
std::chrono::milliseconds time_wait_for(std::uint32_t pid) {
    auto start = Clock::now();
    wait_for_hung_predecessor(pid);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(WaitForHungPredecessor, EndsWhenTheProcessEnds) {
    // The child sleeps 0.3 s. The wait must last at least 250 ms, a 50 ms margin, and end well
    // within 5 s.
    auto pid = spawn_process("/bin/sleep", {"0.3"});
    ASSERT_TRUE(pid) << pid.error().message;
    auto waited = time_wait_for(*pid);
    ::waitpid(static_cast<pid_t>(*pid), nullptr, 0);
    EXPECT_GE(waited.count(), 250);
    EXPECT_LT(waited.count(), 5000) << "the wait went on after the process ended";
}

TEST(WaitForHungPredecessor, DoesNotWaitForAProcessThatCannotBeOpened) {
    auto pid = spawn_process("/bin/true", {});
    ASSERT_TRUE(pid) << pid.error().message;
    ::waitpid(static_cast<pid_t>(*pid), nullptr, 0);  // gone and reaped
    // A reaped pid, 0 and the largest id all name no process that can be opened. Each wait must
    // return within 200 ms.
    for (std::uint32_t id : {*pid, 0u, 4294967295u}) {
        EXPECT_LT(time_wait_for(id).count(), 200) << "pid " << id;
    }
}

// ---- Assembly -------------------------------------------------------------------

// The registrations in the order the application needs them: the
// single-instance guard first, the setup hook last of those made so far.
const std::vector<std::string> ASSEMBLY_ORDER = {
    "create_app_builder",
    "init_single_instance",
    "add_plugin single-instance",
    "set_page_load_handler",
    "create_plugin_builder navigation",
    "set_navigation_handler",
    "build_plugin navigation",
    "add_plugin navigation",
    "init_notifications",
    "add_plugin notifications",
    "create_plugin_builder updater",
    "set_plugin_start_hook",
    "set_plugin_launch_hook",
    "build_plugin updater",
    "add_plugin updater",
    "init_global_shortcuts",
    "add_plugin global-shortcuts",
    "init_autostart --autostart",
    "add_plugin autostart",
    "register_async_protocol tolvek",
    "set_setup_hook",
    "add_window_event_handler",
};

class AssembleApp : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears the recorded calls first, so that calls holds only this build's. The 4242 passed
        // here is the after-hang id that the setup test checks.
        fake::assembly_calls().take();
        builder = assemble_app(4242);
        calls = fake::assembly_calls().take();
        // No probing of the built-in address from a test, nor an update check there.
        fake::state(app).app_url = std::nullopt;
        fake::use_closed_update_endpoint(app);
    }

    // A linear search that returns the first plugin with the name, or nullptr when there is none.
    const Plugin* plugin(const std::string& name) const {
        for (const auto& p : builder.impl->plugins) {
            if (p.impl->name == name) return &p;
        }
        return nullptr;
    }

    AppBuilder builder;
    std::vector<std::string> calls;
    AppHandle app = fake::make_app();
};

TEST_F(AssembleApp, RegistersInOrder) {
    EXPECT_EQ(calls, ASSEMBLY_ORDER);
    std::vector<std::string> plugins;
    for (const auto& p : builder.impl->plugins) plugins.push_back(p.impl->name);
    // Plugins are kept in the order of the add_plugin calls.
    EXPECT_EQ(plugins, (std::vector<std::string>{"single-instance", "navigation", "notifications",
                                                 "updater", "global-shortcuts", "autostart"}));
    const Plugin* autostart = plugin("autostart");
    ASSERT_NE(autostart, nullptr);
    // The autostart plugin gets "--autostart", the exact argument that has_autostart_flag looks
    // for.
    EXPECT_EQ(autostart->impl->args, std::vector<std::string>{"--autostart"});
}

TEST_F(AssembleApp, SecondLaunchOpensTheMainWindow) {
    const Plugin* guard = plugin("single-instance");
    ASSERT_NE(guard, nullptr);
    ASSERT_TRUE(guard->impl->second_launch);
    // The handler receives the new launch's arguments and working folder. Running it must show and
    // reveal the main window.
    fake::state(app).loop.run_sync([&] { guard->impl->second_launch(app, {"tolvek"}, "/"); });
    EXPECT_EQ(fake::state(app).calls.count("show_window main"), 1u);
    EXPECT_TRUE(fake::state(app).windows.at("main")->visible);
}

TEST_F(AssembleApp, NavigationPluginGuardsTheWebView) {
    const Plugin* navigation = plugin("navigation");
    ASSERT_NE(navigation, nullptr);
    ASSERT_TRUE(navigation->impl->navigation);
    fake::state(app).app_url = *parse_url("https://app.tolvek.example/");
    const WebviewWindow main = fake::window_of(app, "main");
    bool app_page = false;
    bool outside = true;
    fake::state(app).loop.run_sync([&] {
        // A page under the configured address is allowed and another host is refused, both on the
        // main window.
        app_page = navigation->impl->navigation(main, *parse_url("https://app.tolvek.example/x"));
        outside = navigation->impl->navigation(main, *parse_url("https://elsewhere.example/"));
    });
    EXPECT_TRUE(app_page);
    EXPECT_FALSE(outside);
}

TEST_F(AssembleApp, CustomSchemeServesTheOfflinePage) {
    ASSERT_EQ(builder.impl->protocols.size(), 1u);
    const auto& [scheme, handler] = builder.impl->protocols.front();
    EXPECT_EQ(scheme, "tolvek");
    std::optional<ProtocolResponse> answer;
    // Any method, path, query or body is answered with status 200 and the offline page.
    handler(app, ProtocolRequest{"POST", "http://tolvek.localhost/anything?x=1", {}, "body"},
            [&](ProtocolResponse response) { answer = std::move(response); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_THAT(answer->body, HasSubstr("Tolvek is waiting for a connection."));
}

TEST_F(AssembleApp, SetupHookHoldsTheAfterHangId) {
    ASSERT_TRUE(builder.impl->setup);
    // The autostart flag is set, but the id given to assemble_app still adds the after-hang suffix
    // to the start line.
    set_args({"tolvek", "--autostart"});
    ::testing::internal::CaptureStderr();
    bool ok = false;
    fake::state(app).loop.run_sync([&] { ok = builder.impl->setup(app).ok(); });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok);
    EXPECT_THAT(err, HasSubstr(", after a hang of pid 4242\n"));
}

// ---- The context thread ---------------------------------------------------------

TEST(ContextThread, RunsWithAnEightMebibyteStackAndItsName) {
    struct Seen {
        std::size_t stack = 0;
        std::string name;
    };
    std::promise<Seen> seen;
    // The thread body records its own stack size and name before it builds the context, and hands
    // them back through the promise.
    auto started = start_context_thread([&seen] {
        Seen s;
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &s.stack);
            pthread_attr_destroy(&attributes);
        }
        // 16 bytes is the Linux limit for a thread name, counting the terminator. "gen-context" is
        // 11 characters and fits.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        s.name = name;
        seen.set_value(s);
        return context_build_thread(EmbeddedAssets{});
    });
    AppContext context = finish_context_thread(std::move(started));
    Seen s = seen.get_future().get();
    // At least 8 MiB (8 × 1,048,576 = 8,388,608 bytes), with up to 1 MiB over the request allowed.
    EXPECT_GE(s.stack, 8'388'608u);
    EXPECT_LT(s.stack, 8'388'608u + 1'048'576u);
    EXPECT_EQ(s.name, "gen-context");
    EXPECT_EQ(context.package_info.name, "Tolvek");
}

TEST(ContextThreadDeathTest, RefusedStartIsAFatalStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A start already refused with error 11 is fatal: exit code 101 and a line naming the 8 MiB
    // stack and the error text.
    EXPECT_EXIT(finish_context_thread(fail(ThreadError{11,
                                                       "Resource temporarily unavailable (os "
                                                       "error 11)"})),
                ::testing::ExitedWithCode(101),
                HasSubstr("unable to create thread with 8MiB stack: Resource temporarily "
                          "unavailable (os error 11)\n"));
}

TEST(ContextThreadDeathTest, FailedThreadWritesItsReportAndTheFixedLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string fixed_line = "the generated application context failed to be created\n";
    // Pins the fixed line's text: 54 characters and its newline.
    ASSERT_EQ(fixed_line.size(), 55u);
    // The stderr must be exactly the thread's report of the thrown message followed by the fixed
    // line, with nothing else written.
    EXPECT_EXIT(finish_context_thread(start_context_thread([]() -> AppContext {
                    throw std::runtime_error("called `Result::unwrap()` on an `Err` value");
                })),
                ::testing::ExitedWithCode(101),
                ::testing::Eq("thread 'gen-context' panicked: called `Result::unwrap()` on an "
                              "`Err` value\n" +
                              fixed_line));
}

// ---- run(), end to end on the test platform ----------------------------------------

struct RunCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<ShellError> run_error;
    std::optional<ShellError> tray_error;
    int exit_code;
    std::vector<std::string> in_stderr;
    std::vector<std::string> not_in_stderr;
};

// For example, {"x", "y"} gives "assembly: [x] [y]\n".
std::string assembly_text(const std::vector<std::string>& calls) {
    std::string text = "assembly:";
    for (const auto& call : calls) text += " [" + call + "]";
    return text + "\n";
}

class RunDeathTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunDeathTest, StartsAndEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const RunCase& c = GetParam();
    fake::RunOptions options;
    options.run_error = c.run_error;
    // Clears the address, closes the update endpoint and sets the case's tray error before the
    // framework starts.
    options.prepare = [tray_error = c.tray_error](const AppHandle& app) {
        // No probe of the built-in address, nor an update check there.
        fake::state(app).app_url = std::nullopt;
        fake::use_closed_update_endpoint(app);
        fake::state(app).tray_error = tray_error;
    };
    // Once set up, report what was assembled and quit through the tray.
    options.after_setup = [](const AppHandle& app) {
        write_to_stderr(assembly_text(fake::assembly_calls().all()));
        fake::choose_menu_item(app, "main", "quit");
    };

    // Every expected text becomes a substring matcher, and every forbidden text a negated one. The
    // output must satisfy all of them.
    std::vector<::testing::Matcher<const std::string&>> matchers;
    for (const auto& text : c.in_stderr) matchers.push_back(HasSubstr(text));
    for (const auto& text : c.not_in_stderr) matchers.push_back(Not(HasSubstr(text)));

    EXPECT_EXIT(
        {
            set_args(c.args);
            fake::set_run_options(options);
            run();
        },
        ::testing::ExitedWithCode(c.exit_code), ::testing::AllOfArray(matchers));
}

// run_app is recorded after the assembly calls and is seen because after_setup writes the list
// while the app runs.
std::vector<std::string> order_with_run() {
    auto order = ASSEMBLY_ORDER;
    order.push_back("run_app");
    return order;
}

// A tray error fails the setup hook: exit 101 after the start line, with no assembly line since
// after_setup never ran. A run error exits 101 before any start line. "12a" gives no id, so there
// is no suffix. Pid 0 keeps the suffix and exits 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunDeathTest,
    ::testing::Values(RunCase{"ordinary_start_quits_with_zero",
                              {"tolvek"},
                              std::nullopt,
                              std::nullopt,
                              0,
                              {"start: Tolvek 0.2.14 (pid ", assembly_text(order_with_run())},
                              {"after a hang"}},
                      RunCase{"after_hang_of_unopenable_pid",
                              {"tolvek", "--autostart", "--after-hang", "0"},
                              std::nullopt,
                              std::nullopt,
                              0,
                              {", after a hang of pid 0\n"},
                              {}},
                      RunCase{"after_hang_without_valid_id",
                              {"tolvek", "--after-hang", "12a"},
                              std::nullopt,
                              std::nullopt,
                              0,
                              {"start: Tolvek 0.2.14 (pid "},
                              {"after a hang"}},
                      RunCase{"framework_cannot_run",
                              {"tolvek"},
                              ShellError{"no display"},
                              std::nullopt,
                              101,
                              {"error while running tolvek application: no display\n"},
                              {"start: "}},
                      RunCase{"setup_hook_fails",
                              {"tolvek"},
                              std::nullopt,
                              ShellError{"no notification area"},
                              101,
                              {"start: Tolvek 0.2.14 (pid ",
                               "Failed to setup app: no notification area\n"},
                              {"assembly:"}}),
    [](const auto& info) { return std::string(info.param.name); });

// What only the framework sees (a missing tray, an end signal) is a line of
// the program's log, cleaned as every line is.
TEST(RunLogDeathTest, FrameworkMessagesAreLinesOfTheLog) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake::RunOptions options;
    options.prepare = [](const AppHandle& app) {
        fake::state(app).app_url = std::nullopt;
        fake::use_closed_update_endpoint(app);
    };
    options.after_setup = [](const AppHandle& app) {
        // The message carries a newline of its own. The output shows it as a backslash and an n,
        // so it stays one log line.
        if (ShellLogSink sink = fake::shell_log_sink()) sink("tray: one message\nof the framework");
        exit_app(app, 0);
    };
    EXPECT_EXIT(
        {
            set_args({"tolvek"});
            fake::set_run_options(options);
            run();
        },
        ::testing::ExitedWithCode(0), HasSubstr("tray: one message\\nof the framework\n"));
}

// The updater reads its block when the framework starts its plugin: a block
// it cannot read ends the start before the setup hook, as a failure to run.
struct UpdaterBlockCase {
    const char* name;
    // Changes the updater block in place.
    std::function<void(JsonValue::Object&)> spoil;  // the "updater" block
    std::string error;
};

class BadUpdaterBlockDeathTest : public ::testing::TestWithParam<UpdaterBlockCase> {};

// Fails when the framework starts the plugin, before the setup hook runs, so no start line appears
// and the exit code is 101.
TEST_P(BadUpdaterBlockDeathTest, StopsTheStartWithThePluginError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake::RunOptions options;
    options.prepare = [spoil = GetParam().spoil](const AppHandle& app) {
        fake::state(app).app_url = std::nullopt;
        // A copy of the built-in context, its block spoiled.
        auto context = std::make_shared<ShellContext>(*fake::state(app).context);
        JsonValue::Object* block = context->plugins.at("updater").as_object();
        // A block that is not an object is left unspoiled.
        if (block != nullptr) spoil(*block);
        fake::state(app).context = std::move(context);
    };
    options.after_setup = [](const AppHandle& app) { exit_app(app, 0); };
    EXPECT_EXIT(
        {
            set_args({"tolvek"});
            fake::set_run_options(options);
            run();
        },
        ::testing::ExitedWithCode(101),
        AllOf(HasSubstr("error while running tolvek application: failed to initialize plugin "
                        "`updater`: " +
                        GetParam().error + "\n"),
              Not(HasSubstr("start: "))));
}

// The spoilings are a missing key, one setting given in both spellings, and endpoints given as a
// single string.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadUpdaterBlockDeathTest,
    ::testing::Values(
        UpdaterBlockCase{"no_pubkey", [](JsonValue::Object& block) { block.erase("pubkey"); },
                         "missing field `pubkey`"},
        UpdaterBlockCase{"install_mode_in_both_forms",
                         [](JsonValue::Object& block) {
                             // Both spellings of the install mode sit in the same object.
                             block["windows"] = JsonValue(JsonValue::Object{
                                 {"installMode", "quiet"}, {"install-mode", "passive"}});
                         },
                         "duplicate field `installMode` (also given as `install-mode`)"},
        UpdaterBlockCase{"endpoints_not_an_array",
                         [](JsonValue::Object& block) { block["endpoints"] = "https://a/"; },
                         "`endpoints` must be an array of strings"}),
    [](const auto& info) { return std::string(info.param.name); });

// The child starts a 0.5 s sleep, passes its pid as the after-hang id, and times the span from
// just before the spawn to after setup. The regex requires the suffix line, then at least 400 ms
// (three digits starting 4 to 9, or four digits or more). That shows run() waited for the
// still-running predecessor before setup finished, with a 100 ms margin.
TEST(RunWaitDeathTest, WaitsForAHungPredecessorThatStillRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto start = Clock::now();
            auto pid = spawn_process("/bin/sleep", {"0.5"});
            if (!pid) exit_process(1);
            set_args({"tolvek", "--autostart", "--after-hang", std::to_string(*pid)});
            fake::RunOptions options;
            options.prepare = [](const AppHandle& app) {
                fake::state(app).app_url = std::nullopt;
                fake::use_closed_update_endpoint(app);
            };
            options.after_setup = [start](const AppHandle& app) {
                auto waited =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
                write_to_stderr("waited " + std::to_string(waited.count()) + " ms\n");
                exit_app(app, 0);
            };
            fake::set_run_options(options);
            run();
        },
        ::testing::ExitedWithCode(0),
        ::testing::ContainsRegex(", after a hang of pid [0-9]+\n(.|\n)*waited "
                                 "([4-9][0-9]{2}|[0-9]{4,}) ms\n"));
}

}  // namespace
}  // namespace tolvek
