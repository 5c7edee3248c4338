/*
 * Runs the reminder poll loop against a fake web server, a fake clock and a fake platform, and
 * checks what each round sends, shows, acknowledges and logs. The loop pauses 30 seconds before
 * every poll. The test clock's sleep hook counts those pauses in a shared Rounds record, notes how
 * many requests the server has seen, and either ends the loop or throws at a chosen pause. Each
 * fixture points the fake main window at a page with a session cookie, serves canned answers per
 * target and captures stderr, while a global environment opens the program's log file once. The
 * tests cover answer shapes, failure counting in NETWORK_FAILURES, quiet rounds, a crash of the
 * loop and keeping the session value out of logs and toasts.
 */
#include "features/reminder_poll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake/background_threads.h"
#include "fake/fake_clock.h"
#include "fake/fake_platform.h"
#include "fake/fake_toast.h"
#include "fake/fake_web_api.h"
#include "fake/test_support.h"
#include "platform/http.h"
#include "shell/failure_counter.h"
#include "shell/log_file.h"

namespace tolvek {
namespace {

using fake::test_clock;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The session cookie value; tests expect it in request headers and nowhere in log lines, the log
// file or toasts.
constexpr auto SECRET = "S3cretSessionValue";

// The log file of the whole program, so that a test can read what reached it.
const std::string& log_dir() { return fake::program_temp_dir("tolvek-reminder-test"); }

class LogFileEnvironment : public ::testing::Environment {
public:
    // Runs once before any test and opens the log file in log_dir for a fake app, so log_file_text
    // can read back what the poll wrote there.
    void SetUp() override {
        test_clock();
        fake::AppOptions options;
        options.log_dir = log_dir();
        init_log_file(fake::make_app(options));
    }
};
// Registering from a namespace-scope initializer adds the environment before tests run; gtest
// takes ownership of it.
const auto* const LOG_FILE_ENVIRONMENT =
    ::testing::AddGlobalTestEnvironment(new LogFileEnvironment);

// Reads the whole wrapper.log from the log directory into one string.
std::string log_file_text() {
    std::ifstream in(log_dir() + "/wrapper.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// getline drops each newline, so a trailing newline adds no empty last line, and empty text gives
// no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What the poll thread did, as its 30-second pauses mark it: the loop stops
// at a chosen pause, or crashes there.
struct Rounds {
    // Guards every field, because the sleep hook writes them on the poll thread while the test
    // reads them afterwards.
    std::mutex mutex;
    // Counts only 30-second sleeps; other sleeps of the loop are ignored.
    int pauses = 0;
    // The pause number at which the hook ends the loop.
    int stop_at = 0;
    // The pause number at which the hook throws instead.
    std::optional<int> crash_at;
    bool stopped = false;
    // The server's request count at each counted pause, in order.
    std::vector<std::size_t> requests_at_pause;
};

// A 200 answer carrying the given body.
fake::ApiAnswer due(std::string body) { return fake::ApiAnswer{200, std::move(body)}; }

class ReminderPoll : public ::testing::Test {
protected:
    // Clears state that is global across tests (the sleep hook, toast notifier and failure count),
    // then shows a page with two cookies, of which only tolvek_session is expected in requests,
    // serves an empty reminder list and starts capturing stderr.
    void SetUp() override {
        test_clock().on_sleep(nullptr);
        fake::reset_toast_notifier();
        NETWORK_FAILURES.store(0);
        show_page(server.root() + "today?view=week#top");
        set_cookies({{"tolvek_theme", "dark"}, {"tolvek_session", SECRET}});
        serve(due(R"({"reminders":[]})"));
        ::testing::internal::CaptureStderr();
    }
    void TearDown() override {
        // Ends this test's stderr capture if log() never did, so the next test can start its own.
        if (!log_taken_) (void)::testing::internal::GetCapturedStderr();
        test_clock().on_sleep(nullptr);
        fake::reset_toast_notifier();
    }

    void show_page(const std::string& address) {
        auto url = parse_url(address);
        ASSERT_TRUE(url) << address;
        // The window's fields are changed under the fake state's mutex.
        std::lock_guard lock(fake::state(app).mutex);
        fake::state(app).windows.at("main")->url = *url;
    }
    void set_cookies(std::vector<Cookie> cookies) {
        std::lock_guard lock(fake::state(app).mutex);
        fake::state(app).windows.at("main")->cookies = std::move(cookies);
    }
    // The same answer to every poll; reports and acknowledgements get their own status.
    void serve(fake::ApiAnswer poll_answer, int report_status = 200, int ack_status = 200) {
        serve_rounds({std::move(poll_answer)}, report_status, ack_status);
    }
    // One poll answer per round, the last one repeated.
    void serve_rounds(std::vector<fake::ApiAnswer> answers, int report_status = 200,
                      int ack_status = 200) {
        // Held through a shared pointer so that every copy of the handler advances the same
        // counter.
        auto polls = std::make_shared<std::atomic<std::size_t>>(0);
        server.set_handler([=](const fake::ApiRequest& request) {
            if (request.target == "/api/reminders/due") {
                const std::size_t round = polls->fetch_add(1);
                // The round index is clamped to the last answer: with six answers, the seventh
                // poll and every later one get the sixth.
                return answers[std::min(round, answers.size() - 1)];
            }
            if (request.target == "/api/reminders/ack") return fake::ApiAnswer{ack_status, ""};
            // Any other target, such as the toast reports, gets report_status.
            return fake::ApiAnswer{report_status, ""};
        });
    }

    // Starts the poll as setup does and lets it run that many rounds; the
    // loop then stops at its next pause, and its thread ends.
    void run_rounds(int count) {
        auto rounds = rounds_;
        // A pause comes before every poll, so polls follow pauses 1 to count, and the loop ends at
        // pause count + 1 before another request; run_rounds(2) records requests_at_pause 0, 1, 2.
        rounds->stop_at = count + 1;
        hook(rounds);
        start_reminder_poll(app);
        // Waits in real time for background threads to settle, up to 30 seconds.
        ASSERT_TRUE(fake::wait_for_threads_at_rest(30s)) << "the poll still runs";
        std::lock_guard lock(rounds->mutex);
        ASSERT_TRUE(rounds->stopped) << "the poll did not come back to its pause";
    }
    void hook(const std::shared_ptr<Rounds>& rounds) {
        // Replaces any earlier hook; the lambda shares Rounds with the test and reads the server's
        // request count.
        test_clock().on_sleep([rounds, this](std::chrono::nanoseconds pause) {
            if (pause != 30s) return;
            std::unique_lock lock(rounds->mutex);
            ++rounds->pauses;
            rounds->requests_at_pause.push_back(server.requests().size());
            // Compared after the increment, so crash_at = 2 throws inside the second pause.
            if (rounds->crash_at == rounds->pauses) {
                lock.unlock();
                throw std::runtime_error("the clock broke");
            }
            if (rounds->pauses < rounds->stop_at) return;
            rounds->stopped = true;
            // The loop is ended only after stopped is set, which run_rounds then checks.
            fake::FakeClock::end_loop();
        });
    }

    std::vector<std::string> log() {
        // Marks the capture as taken so TearDown does not read it a second time.
        log_taken_ = true;
        return split_lines(::testing::internal::GetCapturedStderr());
    }
    // Each shown notification as "title|body".
    std::vector<std::string> shown() { return fake::notification_texts(app, "|"); }
    std::vector<std::string> bodies_to(const std::string& target) {
        std::vector<std::string> bodies;
        for (const auto& request : server.requests_to(target)) bodies.push_back(request.body);
        return bodies;
    }
    // Drops Host and Content-Length, so tests compare only the headers the poll itself chose, in
    // order.
    static std::vector<std::string> names(const fake::ApiRequest& request) {
        std::vector<std::string> out;
        for (const auto& name : request.header_names()) {
            if (name != "Host" && name != "Content-Length") out.push_back(name);
        }
        return out;
    }
    // The Origin the poll is expected to send: the fake server's loopback address and port.
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

    fake::FakeWebApi server;
    AppHandle app = fake::make_app();
    // Shared with the sleep hook so the record outlives any single call of it.
    std::shared_ptr<Rounds> rounds_ = std::make_shared<Rounds>();
    bool log_taken_ = false;
};

TEST_F(ReminderPoll, FirstRequestOnlyAfterThePauseInTheCommonForm) {
    // Requests at the pauses are 0, 1, 2, so nothing is sent before the first pause.
    run_rounds(2);
    EXPECT_THAT(rounds_->requests_at_pause, ElementsAre(0u, 1u, 2u))
        << "a pause of 30 seconds before every poll, the first included";
    auto polls = server.requests_to("/api/reminders/due");
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[0].method, "GET");
    // Only Cookie and then Origin, and the Cookie carries the session cookie alone, without
    // tolvek_theme.
    EXPECT_THAT(names(polls[0]), ElementsAre("Cookie", "Origin"));
    EXPECT_EQ(polls[0].header("Cookie"), std::string("tolvek_session=") + SECRET);
    EXPECT_EQ(polls[0].header("Origin"), origin());
    EXPECT_EQ(polls[0].body, "");
    EXPECT_THAT(log(), IsEmpty());
}

// ---- What an answer shows and acknowledges ---------------------------------------

struct AnswerCase {
    const char* name;
    std::string body;
    std::vector<std::string> toasts;  // "title|body", in order
    // The expected acknowledgement body, or nullopt when none may be sent.
    std::optional<std::string> ack;   // the acknowledgement's body, or none sent

    friend void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }
};

// A missing or non-string title shows "Tolvek", while an empty string title stays empty.
// Non-object elements still each show a default toast, and only string tags are acknowledged,
// including "" and repeats. Answers whose reminders is not an array, or whose body is not one JSON
// object, show nothing.
const AnswerCase ANSWER_CASES[] = {
    {"ThreeElementsMixedTags",
     R"({"reminders":[{"title":"Call","body":"Mum","tag":"r-1"},{"title":"Gym"},)"
     R"({"title":"Tea","body":"green","tag":""}],"other":1})",
     {"Call|Mum", "Gym|", "Tea|green"},
     R"({"tags":["r-1",""]})"},
    {"OnlyTag", R"({"reminders":[{"tag":"only"}]})", {"Tolvek|"}, R"({"tags":["only"]})"},
    {"EmptyTitleStaysEmpty", R"({"reminders":[{"title":"","body":"b"}]})", {"|b"}, std::nullopt},
    {"NumberTitleNullBody",
     R"({"reminders":[{"title":5,"body":null,"tag":7}]})",
     {"Tolvek|"},
     std::nullopt},
    {"ElementsThatAreNotObjects",
     R"({"reminders":["hi",3,null,[{"tag":"inner"}],true]})",
     {"Tolvek|", "Tolvek|", "Tolvek|", "Tolvek|", "Tolvek|"},
     std::nullopt},
    {"SameTagTwice",
     R"({"reminders":[{"title":"A","tag":"d"},{"title":"B","tag":"d"}]})",
     {"A|", "B|"},
     R"({"tags":["d","d"]})"},
    {"TagsThatAreNotStrings",
     R"({"reminders":[{"title":"A","tag":{"id":1}},{"title":"B","tag":["x"]}]})",
     {"A|", "B|"},
     std::nullopt},
    {"TextsNeedingEscapes",
     R"({"reminders":[{"title":"Q \"1\"","body":"a\nb","tag":"t\"\\"}]})",
     {"Q \"1\"|a\nb"},
     R"({"tags":["t\"\\"]})"},
    {"EmptyArray", R"({"reminders":[]})", {}, std::nullopt},
    {"EmptyObject", "{}", {}, std::nullopt},
    {"RemindersAnObject", R"({"reminders":{"title":"x"}})", {}, std::nullopt},
    {"RemindersAString", R"({"reminders":"soon"})", {}, std::nullopt},
    {"RemindersNull", R"({"reminders":null})", {}, std::nullopt},
    {"TopLevelArray", R"([{"reminders":[{"title":"x"}]}])", {}, std::nullopt},
    {"NotJson", "<html>Service Unavailable</html>", {}, std::nullopt},
    {"JsonFollowedByText", R"({"reminders":[{"title":"x"}]} and more)", {}, std::nullopt},
    {"EmptyBody", "", {}, std::nullopt},
    {"NestingBomb", R"({"reminders":)" + std::string(100'000, '['), {}, std::nullopt},
};

class Answers : public ReminderPoll, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, ShowsInOrderAndAcknowledgesStringTags) {
    const AnswerCase& c = GetParam();
    // Starts at 2 so the later check shows a reset; every case here is a 200 within the size
    // limit, even NotJson, and each one clears the count.
    NETWORK_FAILURES.store(2);
    serve(due(c.body));
    run_rounds(1);

    EXPECT_EQ(NETWORK_FAILURES.load(), 0u) << "a readable body clears the count";
    EXPECT_THAT(log(), IsEmpty());
    EXPECT_THAT(shown(), ElementsAreArray(c.toasts));
    auto reports = bodies_to("/api/desktop/notifications");
    // Exactly one report per toast, each with the same body.
    ASSERT_EQ(reports.size(), c.toasts.size());
    for (const auto& report : reports) {
        EXPECT_EQ(report, R"({"error":null,"kind":"reminder","ok":true,"windows":"enabled"})");
    }
    auto acks = server.requests_to("/api/reminders/ack");
    if (!c.ack) {
        EXPECT_THAT(acks, IsEmpty());
        return;
    }
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].method, "POST");
    EXPECT_EQ(acks[0].body, *c.ack);
    EXPECT_THAT(names(acks[0]), ElementsAre("Cookie", "Origin", "Content-Type"));
    EXPECT_EQ(acks[0].header("Cookie"), std::string("tolvek_session=") + SECRET);
    EXPECT_EQ(acks[0].header("Origin"), origin());
    EXPECT_EQ(acks[0].header("Content-Type"), "application/json");
    // The acknowledgement is the last request, after every report.
    EXPECT_EQ(server.requests().back().target, "/api/reminders/ack")
        << "the acknowledgement follows every toast's report";
}

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Bodies, Answers, ::testing::ValuesIn(ANSWER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReminderPoll, ToastsTurnedOffAreAcknowledgedAllTheSame) {
    // With the fake toast setting at 1, the report's windows field changes, yet the reminder is
    // still acknowledged.
    fake::set_toast_setting(1);
    serve(due(R"({"reminders":[{"title":"Pay rent","tag":"rent"}]})"));
    run_rounds(1);
    EXPECT_THAT(
        bodies_to("/api/desktop/notifications"),
        ElementsAre(R"({"error":null,"kind":"reminder","ok":true,"windows":"off for Tolvek"})"));
    EXPECT_THAT(bodies_to("/api/reminders/ack"), ElementsAre(R"({"tags":["rent"]})"));
}

TEST_F(ReminderPoll, ThousandsOfRemindersAreShownAHundredARound) {
    std::string body = R"({"reminders":[)";
    std::vector<std::string> tags;
    // 150 reminders are served, and only the first 100 tags are expected in the acknowledgement.
    for (int i = 0; i < 150; ++i) {
        if (i) body += ",";
        body += R"({"title":"R)" + std::to_string(i) + R"(","tag":"t)" + std::to_string(i) + "\"}";
        if (i < 100) tags.push_back("t" + std::to_string(i));
    }
    body += "]}";
    serve(due(body));
    run_rounds(1);

    auto toasts = shown();
    ASSERT_EQ(toasts.size(), 100u);
    EXPECT_EQ(toasts.front(), "R0|");
    EXPECT_EQ(toasts.back(), "R99|");
    EXPECT_EQ(bodies_to("/api/desktop/notifications").size(), 100u);
    std::string ack = R"({"tags":[)";
    for (std::size_t i = 0; i < tags.size(); ++i) ack += (i ? ",\"" : "\"") + tags[i] + "\"";
    ack += "]}";
    EXPECT_THAT(bodies_to("/api/reminders/ack"), ElementsAre(ack))
        << "only the shown ones, so the rest come again";
    // One log line names the 50 left for the next round.
    EXPECT_THAT(log(), ElementsAre("reminders: 50 of 150 due reminders wait for the next round"));
}

// ---- Failures ----------------------------------------------------------------------

class FailingPoll : public ReminderPoll, public ::testing::WithParamInterface<int> {};

// Four failing rounds: the first two lines carry the running count, the third carries none and
// comes with the single notice toast, and the fourth is counted again; 401 is treated the same as
// 500.
TEST_P(FailingPoll, ThreeFailedRoundsShowTheNoticeOnce) {
    const std::string status = std::to_string(GetParam());
    serve(fake::ApiAnswer{GetParam(), R"({"reminders":[{"title":"never"}]})"});
    run_rounds(4);
    EXPECT_THAT(
        log(),
        ElementsAre("network: the reminder request — http status " + status + " (невдача 1)",
                    "network: the reminder request — http status " + status + " (невдача 2)",
                    "network: the reminder request — http status " + status,
                    "network: the reminder request — http status " + status + " (невдача 4)"));
    EXPECT_THAT(shown(), ElementsAre("Tolvek cannot reach the server|the reminder request: "
                                     "http status " +
                                     status));
    // Only the four polls reach the server.
    EXPECT_EQ(server.requests().size(), 4u) << "no toast, report or acknowledgement";
}

INSTANTIATE_TEST_SUITE_P(Statuses, FailingPoll, ::testing::Values(401, 500),
                         [](const auto& info) { return "status_" + std::to_string(info.param); });

TEST_F(ReminderPoll, OnlyAReadableAnswerClearsTheCount) {
    // Counts run 500 to 1, then 503 to 2; the unreadable 200 resets the count, and the next three
    // 500s count 1, 2 and then the notice.
    serve_rounds({fake::ApiAnswer{500, ""}, fake::ApiAnswer{503, ""}, due("not json at all"),
                  fake::ApiAnswer{500, ""}, fake::ApiAnswer{500, ""}, fake::ApiAnswer{500, ""}});
    run_rounds(6);
    EXPECT_THAT(log(), ElementsAre("network: the reminder request — http status 500 (невдача 1)",
                                   "network: the reminder request — http status 503 (невдача 2)",
                                   "network: the reminder request — http status 500 (невдача 1)",
                                   "network: the reminder request — http status 500 (невдача 2)",
                                   "network: the reminder request — http status 500"));
    EXPECT_THAT(shown(), ElementsAre("Tolvek cannot reach the server|the reminder request: "
                                     "http status 500"));
}

TEST_F(ReminderPoll, BodyOverTenMebibytesIsAnUnreadableAnswer) {
    NETWORK_FAILURES.store(0);
    // HTTP_TEXT_LIMIT spaces inside the brackets push the body past the limit, so the answer
    // counts as unreadable.
    serve(due(R"({"reminders":[)" + std::string(HTTP_TEXT_LIMIT, ' ') + "]}"));
    run_rounds(1);
    EXPECT_THAT(log(), ElementsAre("network: the answer could not be read — the answer's body is "
                                   "over 10485760 bytes (невдача 1)"));
    EXPECT_THAT(shown(), IsEmpty());
    EXPECT_EQ(NETWORK_FAILURES.load(), 1u);
}

TEST_F(ReminderPoll, RefusedAcknowledgementIsOnlyLoggedAndShownAgain) {
    // The acknowledgement fails each round with 500 while the server keeps returning the same
    // reminder.
    serve(due(R"({"reminders":[{"title":"Meds","body":"8 pm","tag":"m"}]})"), 200, 500);
    run_rounds(2);
    EXPECT_THAT(log(), ElementsAre("підтвердження показу не пройшло: http status 500",
                                   "підтвердження показу не пройшло: http status 500"));
    EXPECT_EQ(NETWORK_FAILURES.load(), 0u) << "a lost acknowledgement is not counted";
    EXPECT_THAT(shown(), ElementsAre("Meds|8 pm", "Meds|8 pm"));
    // One acknowledgement per round, and the count stays 0.
    EXPECT_EQ(server.requests_to("/api/reminders/ack").size(), 2u) << "no retry within a round";
}

struct QuietCase {
    const char* name;
    const char* page;
    bool with_session;
    bool cookie_store_fails;
    std::vector<std::string> lines;

    friend void PrintTo(const QuietCase& c, std::ostream* out) { *out << c.name; }
};

// A local offline page, another host without the session cookie, and about:blank with it, send
// nothing and log nothing; a cookie store error logs once per round.
const QuietCase QUIET_CASES[] = {
    {"OfflinePage", "http://tolvek.localhost/offline", false, false, {}},
    {"OtherHostWithoutCookie", "https://elsewhere.example/page", false, false, {}},
    {"BlankPage", "about:blank", true, false, {}},
    {"CookieStoreFails",
     "https://app.example/",
     true,
     true,
     {"hotkeys: the cookie jar refused (store locked)",
      "hotkeys: the cookie jar refused (store locked)"}},
};

class WithoutSession : public ReminderPoll, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(WithoutSession, RoundsNeitherSendNorCount) {
    // Starts at 2 so the check shows that quiet rounds neither reset nor raise the count.
    NETWORK_FAILURES.store(2);
    show_page(GetParam().page);
    if (!GetParam().with_session) set_cookies({{"tolvek_theme", "light"}});
    if (GetParam().cookie_store_fails) {
        std::lock_guard lock(fake::state(app).mutex);
        fake::state(app).windows.at("main")->cookies_error = ShellError{"store locked"};
    }
    run_rounds(2);
    EXPECT_THAT(server.requests(), IsEmpty());
    EXPECT_THAT(log(), ElementsAreArray(GetParam().lines));
    EXPECT_EQ(NETWORK_FAILURES.load(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Pages, WithoutSession, ::testing::ValuesIn(QUIET_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReminderPoll, NoMainWindowNoRequest) {
    // The app is replaced before the poll starts, so the page and cookies set in SetUp belong to
    // the old one.
    app = fake::make_app(fake::AppOptions{false, {}, {}});
    run_rounds(2);
    EXPECT_THAT(server.requests(), IsEmpty());
    EXPECT_THAT(log(), IsEmpty());
}

TEST_F(ReminderPoll, CrashEndsThePollAndIsReportedUnderItsName) {
    // stop_at is high, so only the crash ends the loop: one request follows pause 1, and the throw
    // happens at pause 2.
    rounds_->crash_at = 2;
    rounds_->stop_at = 100;
    hook(rounds_);
    // The thread body runs on a cloned handle in a thread the test owns, so join waits for it.
    std::thread poll([app = clone_app_handle(app)] { reminder_poll_thread(app); });
    poll.join();  // the thread body returns only after the crash was reported
    // The crash is logged under the loop's own name as failure 1.
    EXPECT_THAT(log(), ElementsAre("network: the reminder poll — the clock broke (невдача 1)"));
    EXPECT_EQ(server.requests().size(), 1u) << "one round before the crash, none after";
    EXPECT_EQ(rounds_->pauses, 2);
}

TEST_F(ReminderPoll, SessionCookieNeverReachesTheLog) {
    // One round with a refused report and acknowledgement, then three failed polls.
    serve_rounds({due(R"({"reminders":[{"title":"A","tag":"a"}]})"), fake::ApiAnswer{500, ""}}, 500,
                 500);
    // Round one logs the refused report and acknowledgement, and rounds two to four fail with 500,
    // reaching the notice.
    run_rounds(4);
    const auto lines = log();
    EXPECT_THAT(lines, ElementsAre("the toast fact could not be reported: http status 500",
                                   "підтвердження показу не пройшло: http status 500",
                                   "network: the reminder request — http status 500 (невдача 1)",
                                   "network: the reminder request — http status 500 (невдача 2)",
                                   "network: the reminder request — http status 500"));
    const std::string file = log_file_text();
    // The same lines reach the log file, which the test then searches for the session value.
    EXPECT_THAT(file, HasSubstr("підтвердження показу не пройшло: http status 500"));
    EXPECT_THAT(file, Not(HasSubstr(SECRET)));
    for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr(SECRET)));
    for (const auto& toast : shown()) EXPECT_THAT(toast, Not(HasSubstr(SECRET)));
}

}  // namespace
}  // namespace tolvek
