/*
 * Tests on_page_load, the handler that runs when a webview load starts or finishes. ApiServer is a
 * real loopback HTTP server that records each request as "METHOD path" together with its body. The
 * fixture points a main window and a second window at it with the same session cookie, runs each
 * load on the fake app's loop, and settle waits for the jobs the load started. The tests show that
 * only a finished load of main acts on query keys and wakes the title bar theme. They also show
 * that the handler restores the LAST_ENTERED place markers it changes.
 */
#include "shell/page_load.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake/fake_clock.h"
#include "fake/fake_platform.h"
#include "fake/fake_toast.h"
#include "fake/test_support.h"
#include "shell/main_thread_place.h"
#include "shell/title_bar_theme.h"

namespace tolvek {
namespace {

using namespace std::chrono_literals;

constexpr const char* TEST_TOAST_BODY = "Test notification. If you can see this, toasts work.";

// Converts a place to the byte value that LAST_ENTERED stores.
std::uint8_t code(MainThreadPlace place) { return static_cast<std::uint8_t>(place); }

// The desktop API on loopback: a hotkey sync shows as a GET and a POST of
// "api/desktop/hotkeys", a test toast as a POST of "api/desktop/notifications".
class ApiServer {
public:
    ApiServer() {
        // The GET answers with a hotkey map, so a sync has something to post back. Each sync is
        // counted as one GET plus one POST.
        server_.Get("/api/desktop/hotkeys",
                    [this](const httplib::Request& r, httplib::Response& a) {
                        record(r);
                        a.set_content(R"({"toggleMain":"Alt+F9"})", "application/json");
                    });
        // A single pattern records both POST paths. The empty handler leaves the library's default
        // success status.
        server_.Post(R"(/api/desktop/(hotkeys|notifications))",
                     [this](const httplib::Request& r, httplib::Response&) { record(r); });
        // bind_to_any_port picks a free port. listen_after_bind blocks, so it runs on its own
        // thread, and the loop below waits until it is running so no request arrives before the
        // server is ready.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // stop makes listen_after_bind return; joining before that would hang.
    ~ApiServer() {
        server_.stop();
        thread_.join();
    }
    std::string root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // Returns a copy made under the lock, because the handlers record from the server's threads.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t count(const std::string& request) const {
        auto all = requests();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), request));
    }
    // record pushes both vectors under one lock, so index i pairs each request with its body.
    std::vector<std::string> bodies_of(const std::string& path) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (std::size_t i = 0; i < requests_.size(); ++i) {
            if (requests_[i] == "POST " + path) found.push_back(bodies_[i]);
        }
        return found;
    }

private:
    void record(const httplib::Request& request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(request.method + " " + request.path);
        bodies_.push_back(request.body);
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    // mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::string> bodies_;
};

class PageLoadTest : public ::testing::Test {
protected:
    // The toast notifier is reset so notifications from earlier tests do not count here. main and
    // other share URL and cookies, leaving the label as the only difference between them.
    void SetUp() override {
        fake::reset_toast_notifier();
        main_ = fake::state(app_).windows.at("main");
        main_->url = *parse_url(server_.root());
        main_->cookies = {Cookie{"tolvek_session", "s3ss10n"}};
        other_ = fake::add_window(app_, "other");
        other_->url = main_->url;
        other_->cookies = main_->cookies;
    }

    void load(const std::string& label, const std::string& address,
              PageLoadPayload::Event event = PageLoadPayload::Event::finished) {
        auto url = parse_url(address);
        ASSERT_TRUE(url) << address;
        WebviewWindow webview = fake::window_of(app_, label);
        // run_sync runs the handler inside the fake app's loop and returns when it has run. Jobs
        // the handler starts may still be running, which is what settle is for.
        fake::state(app_).loop.run_sync([&] {
            on_page_load(webview, PageLoadPayload{*url, event});
        });
    }

    // Waits until whatever the load started has done all it will do.
    void settle() { ASSERT_TRUE(fake::run_until_idle(app_)) << "a job of the load still runs"; }

    std::vector<fake::ShownNotification> notifications() {
        std::lock_guard lock(fake::state(app_).mutex);
        return fake::state(app_).notifications;
    }

    fake::FakeClock clock_;
    // Declared before app_, so the server is built first and destroyed after the app and its jobs.
    ApiServer server_;
    AppHandle app_ = fake::make_app();
    std::shared_ptr<fake::WindowState> main_;
    std::shared_ptr<fake::WindowState> other_;
};

struct KeyCase {
    const char* name;
    const char* address_tail;  // after the server's root
    // Each sync is expected to show once as a GET and once as a POST.
    std::size_t syncs;
    std::size_t toasts;
};

class QueryKeyTest : public PageLoadTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(QueryKeyTest, StartsOneSyncOrToastPerKeyFound) {
    const KeyCase& c = GetParam();
    load("main", server_.root() + c.address_tail);
    settle();

    EXPECT_EQ(server_.count("GET /api/desktop/hotkeys"), c.syncs);
    EXPECT_EQ(server_.count("POST /api/desktop/hotkeys"), c.syncs);
    EXPECT_EQ(server_.count("POST /api/desktop/notifications"), c.toasts);
    EXPECT_EQ(notifications().size(), c.toasts);
}

// Keys match after percent-decoding but only in exact lower case. A repeated key starts one job.
// "hotkeys+" is a different key. Words in the path or fragment count for nothing.
INSTANTIATE_TEST_SUITE_P(
    Keys, QueryKeyTest,
    ::testing::Values(KeyCase{"hotkeys_one", "?hotkeys=1", 1, 0},
                      KeyCase{"hotkeys_zero", "?hotkeys=0", 1, 0},
                      KeyCase{"hotkeys_empty_value", "?hotkeys=", 1, 0},
                      KeyCase{"hotkeys_without_equals", "?hotkeys", 1, 0},
                      KeyCase{"hotkeys_among_others", "today?a=1&hotkeys=x+y&b", 1, 0},
                      KeyCase{"hotkeys_percent_escaped", "?hot%6Beys=1", 1, 0},
                      KeyCase{"hotkeys_twice", "?hotkeys&hotkeys=2", 1, 0},
                      KeyCase{"hotkeys_capitalised", "?Hotkeys=1", 0, 0},
                      KeyCase{"hotkeys_upper_case", "?HOTKEYS", 0, 0},
                      KeyCase{"hotkeys_with_plus_space", "?hotkeys+=1", 0, 0},
                      KeyCase{"toast", "?toast", 0, 1},
                      KeyCase{"toast_twice", "?toast=1&toast=2", 0, 1},
                      KeyCase{"toast_then_hotkeys", "?toast=1&hotkeys=1", 1, 1},
                      KeyCase{"words_in_the_path", "hotkeys/toast", 0, 0},
                      KeyCase{"words_in_the_fragment", "#hotkeys&toast", 0, 0},
                      KeyCase{"empty_query", "?", 0, 0}, KeyCase{"no_query", "", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageLoadTest, TheTestToastIsShownAndReportedAsATest) {
    load("main", server_.root() + "?toast");
    settle();

    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_EQ(notifications()[0].title, "Tolvek");
    EXPECT_EQ(notifications()[0].body, TEST_TOAST_BODY);
    EXPECT_EQ(
        server_.bodies_of("/api/desktop/notifications"),
        std::vector<std::string>{R"({"error":null,"kind":"test","ok":true,"windows":"enabled"})"});
}

struct QuietLoadCase {
    const char* name;
    const char* label;
    PageLoadPayload::Event event;
};

class QuietLoadTest : public PageLoadTest, public ::testing::WithParamInterface<QuietLoadCase> {};

TEST_P(QuietLoadTest, StartsNothingAndRestoresThePlace) {
    // Advancing 4s makes ms_since_start nonzero, so entered_at differs from the 0 stored below.
    clock_.advance(4s);
    const std::uint64_t entered_at = ms_since_start();
    LAST_ENTERED.store(code(MainThreadPlace::TrayClick));
    // After zeroing the stamp, only an entry made by the handler can set it back to entered_at;
    // the clock is not advanced during the load.
    LAST_ENTERED_AT_MS.store(0);

    // The query carries both keys, so any path that acted on them would leave a request or a
    // notification.
    load(GetParam().label, server_.root() + "?hotkeys=1&toast=1", GetParam().event);
    settle();

    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(LAST_ENTERED.load(), code(MainThreadPlace::TrayClick));
    EXPECT_EQ(LAST_ENTERED_AT_MS.load(), entered_at) << "the place was not entered";
}

INSTANTIATE_TEST_SUITE_P(
    Loads, QuietLoadTest,
    ::testing::Values(QuietLoadCase{"main_started", "main", PageLoadPayload::Event::started},
                      QuietLoadCase{"other_finished", "other", PageLoadPayload::Event::finished},
                      QuietLoadCase{"other_started", "other", PageLoadPayload::Event::started}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(QuietLoadTest, LeavesTheTitleBarThemeAsleep) {
    *lock_mutex(THEME_WAKE) = false;
    load(GetParam().label, server_.root(), GetParam().event);
    EXPECT_FALSE(*lock_mutex(THEME_WAKE));
}

TEST_F(PageLoadTest, AFinishedLoadOfMainWakesTheTitleBarTheme) {
    *lock_mutex(THEME_WAKE) = false;
    load("main", server_.root());
    // The flag is set during the handler call itself, with no settle needed. It is cleared
    // afterwards so it does not leak into later tests.
    EXPECT_TRUE(*lock_mutex(THEME_WAKE));
    *lock_mutex(THEME_WAKE) = false;
}

TEST_F(PageLoadTest, AFinishedLoadRestoresThePlaceItEntered) {
    // The handler must put back the Navigation place even after starting a hotkey sync.
    clock_.advance(6s);
    const std::uint64_t entered_at = ms_since_start();
    LAST_ENTERED.store(code(MainThreadPlace::Navigation));
    LAST_ENTERED_AT_MS.store(0);

    load("main", server_.root() + "?hotkeys");
    settle();

    EXPECT_EQ(LAST_ENTERED.load(), code(MainThreadPlace::Navigation));
    EXPECT_EQ(LAST_ENTERED_AT_MS.load(), entered_at);
}

}  // namespace
}  // namespace tolvek
