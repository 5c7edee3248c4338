/*
 * Tests the title-bar theme code against fakes of the platform, the window theme and the main
 * loop. It covers how the wanted theme is chosen from the site root's first theme cookie or else
 * the system, how the four frame attributes are painted and how a failure decides what is tried
 * later, the subclass that repaints after a settings change, and the background thread with the
 * wake flag that drives it. The fixture resets the shared atomics and fake window state before and
 * after each test so no test leaks state through these globals. Thread tests follow each start or
 * wake with settle(), which counts root cookie reads to know a pass has finished.
 */
#include "shell/title_bar_theme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake/background_threads.h"
#include "fake/fake_platform.h"
#include "fake/fake_window_theme.h"
#include "fake/test_support.h"
#include "shell/main_thread_place.h"

namespace tolvek {
namespace {

using fake::wait_until;

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The literal does not fit in a signed 32-bit value, so the cast yields its negative
// two's-complement form, matching the signed result type the fake frame-attribute call is given.
constexpr std::int32_t E_FAIL = static_cast<std::int32_t>(0x80004005);
// The call record the fake keeps for a cookie read of the site's root on the main window; counting
// it tells how many passes the thread has made.
constexpr const char* ROOT_READ = "get_cookies_for_url https://app.tolvek.example/ main";

// LAST_ENTERED holds places as bytes, so expected places are converted the same way before
// comparing.
std::uint8_t code(MainThreadPlace place) { return static_cast<std::uint8_t>(place); }

// One attribute as the window manager got it.
struct Attr {
    std::uint32_t attribute;
    std::uint32_t value;
    // Defaulted equality lets the gmock list matchers compare whole paint sequences.
    friend bool operator==(const Attr&, const Attr&) = default;
};
// Prints failing attributes with the value in hex, switching back to decimal so later output on
// the same stream is unaffected.
void PrintTo(const Attr& a, std::ostream* os) {
    *os << a.attribute << "=0x" << std::hex << a.value << std::dec;
}

// One full paint in the order the code writes it: attribute 35, then 20, then 36, then 34;
// attribute 20 gets 1 for dark and 0 for light.
const std::vector<Attr> DARK_PAINT{{35, 0x1C1516}, {20, 1}, {36, 0xF4EAEC}, {34, 0x3A2B2E}};
const std::vector<Attr> LIGHT_PAINT{{35, 0xFFFFFF}, {20, 0}, {36, 0x33272A}, {34, 0xECE2E4}};

// Drops the window and thread from each recorded call so sequences compare against the palettes;
// the size over four counts full paints, e.g. 16 after four.
std::vector<Attr> paints() {
    std::vector<Attr> out;
    for (const auto& call : fake::frame_attribute_calls())
        out.push_back({call.attribute, call.value});
    return out;
}

std::vector<Attr> concat(std::initializer_list<std::vector<Attr>> parts) {
    std::vector<Attr> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// True while a wake has been posted and not yet taken by wait_for_theme_wake.
bool wake_pending() { return *lock_mutex(THEME_WAKE); }

// FRAME_THEME 0 stands for nothing painted yet; the tests show 2 after a dark paint and 1 after a
// light one.
void reset_theme_statics() {
    FRAME_THEME.store(0);
    CAPTION_COLOURS_UNSUPPORTED.store(false);
    SYSTEM_THEME_DARK.store(false);
    *lock_mutex(THEME_WAKE) = false;
}

class TitleBarTheme : public ::testing::Test {
protected:
    // Statics are cleared before anything reads them, so a prior test's theme or unsupported flag
    // cannot leak in.
    void SetUp() override {
        reset_theme_statics();
        fake::reset_window_theme();
        // A known starting place lets later checks see whether a task set the place and put it
        // back.
        LAST_ENTERED.store(code(MainThreadPlace::EventLoop));
        main_ = fake::state(app_).windows.at("main");
        // A deep page with query and fragment, so the wanted-theme tests can show the read still
        // names the root.
        fake::state(app_).app_url = *parse_url("https://app.tolvek.example/today/list?tab=2#top");
    }

    void TearDown() override {
        // The loop is released first so a held cookie read can finish; otherwise the thread could
        // never reach the unsupported check stop_thread relies on.
        release_loop();
        stop_thread();
        fake::state(app_).loop.drain();
        fake::reset_window_theme();
        reset_theme_statics();
    }

    // Taken under the fake's mutex because the theme thread may read these cookies at the same
    // time.
    void set_cookies(std::vector<Cookie> cookies) {
        std::lock_guard lock(fake::state(app_).mutex);
        main_->cookies = std::move(cookies);
    }

    // The theme thread, started through the system library as the program
    // starts it, with an end the test can wait for.
    void start_thread() {
        // Shared so the thread's copy of the lambda keeps the promise alive; it is set only after
        // title_bar_theme_thread returns, so a ready future means the thread function has ended.
        auto ended = std::make_shared<std::promise<void>>();
        ended_ = ended->get_future();
        ASSERT_TRUE(spawn_thread("title_bar_theme", [app = clone_app_handle(app_), ended] {
                        title_bar_theme_thread(app);
                        ended->set_value();
                    }).ok());
    }
    // False when no thread was started, because a default future is not valid.
    bool thread_ended(std::chrono::milliseconds within) {
        return ended_.valid() && ended_.wait_for(within) == std::future_status::ready;
    }
    // The only way out of the thread is the unsupported flag.
    void stop_thread() {
        // Does nothing when no thread runs, and clearing the future afterwards makes a second call
        // from TearDown harmless.
        if (!ended_.valid()) return;
        CAPTION_COLOURS_UNSUPPORTED.store(true);
        wake_theme_thread();
        // EXPECT rather than ASSERT so the rest of TearDown still runs when the thread hangs.
        EXPECT_TRUE(thread_ended(10s)) << "the theme thread did not end";
        ended_ = {};
    }

    std::size_t reads() const { return fake::state(app_).calls.count(ROOT_READ); }

    // Waits until the pass begun by the latest start or wake has finished and
    // what it posted has run: a probe wake makes one more pass, and the loop
    // answers that pass's cookie read only after the earlier post.
    void settle() {
        // reads_done_ counts reads already accounted for, so each settle waits for exactly one new
        // pass and then one probe pass.
        ASSERT_TRUE(wait_until([&] { return reads() >= reads_done_ + 1; })) << "no pass";
        ++reads_done_;
        wake_theme_thread();
        ASSERT_TRUE(wait_until([&] { return reads() >= reads_done_ + 1; })) << "no probe pass";
        ++reads_done_;
        // Runs whatever the two passes posted, so the recorded paints are complete when settle
        // returns.
        fake::state(app_).loop.drain();
    }

    // Holds the main loop, so that a cookie read waits there.
    void hold_loop() {
        // The posted task blocks on the gate's shared future, so every later loop task, the cookie
        // read among them, waits behind it.
        gate_ = std::make_shared<std::promise<void>>();
        ASSERT_TRUE(fake::state(app_).loop.post(
            [released = gate_->get_future().share()] { released.wait(); }));
    }
    void release_loop() {
        // Setting a promise twice throws, so the gate is dropped once released and TearDown's
        // second call does nothing.
        if (gate_) gate_->set_value();
        gate_.reset();
    }

    void paint_on_main(bool dark) {
        // Runs the paint on the loop's thread and waits for it, as the program's main thread
        // would.
        fake::state(app_).loop.run_sync([&] { apply_title_bar_theme(app_, dark); });
    }

    AppHandle app_ = fake::make_app();
    std::shared_ptr<fake::WindowState> main_;
    std::future<void> ended_;
    std::shared_ptr<std::promise<void>> gate_;
    // Root reads already consumed by settle calls.
    std::size_t reads_done_ = 0;
};

// ---- The wanted theme ------------------------------------------------------------

struct WantedCase {
    const char* name;
    std::vector<Cookie> cookies;
    bool system_dark;
    // 0 is light, 1 dark, and 2 (from the tests below) means the theme cannot be told.
    std::uint8_t wanted;
};

class WantedTheme : public TitleBarTheme, public ::testing::WithParamInterface<WantedCase> {};

TEST_P(WantedTheme, FollowsTheFirstThemeCookieElseTheSystem) {
    set_cookies(GetParam().cookies);
    SYSTEM_THEME_DARK.store(GetParam().system_dark);
    EXPECT_EQ(read_wanted_theme(app_), GetParam().wanted);
    // Always the cookies of the site's root, whatever page the address names.
    EXPECT_THAT(fake::state(app_).calls.all(), ElementsAre(ROOT_READ));
}

// Name and value must match exactly: "Dark", "dark " or an empty value fall back to the system,
// e.g. empty_value with a dark system gives 1, and a cookie named "Tolvek_theme" is skipped as
// another cookie.
INSTANTIATE_TEST_SUITE_P(
    Cookies, WantedTheme,
    ::testing::Values(
        WantedCase{"none_light_system", {}, false, 0}, WantedCase{"none_dark_system", {}, true, 1},
        WantedCase{"dark", {{"tolvek_theme", "dark"}}, false, 1},
        WantedCase{"light", {{"tolvek_theme", "light"}}, true, 0},
        WantedCase{"capital_dark", {{"tolvek_theme", "Dark"}}, false, 0},
        WantedCase{"empty_value", {{"tolvek_theme", ""}}, true, 1},
        WantedCase{"padded_value", {{"tolvek_theme", "dark "}}, false, 0},
        WantedCase{"name_in_other_case", {{"Tolvek_theme", "dark"}}, false, 0},
        WantedCase{"after_other_cookies",
                   {{"tolvek_session", "s"}, {"theme", "light"}, {"tolvek_theme", "dark"}},
                   false,
                   1},
        WantedCase{
            "first_of_two_light", {{"tolvek_theme", "light"}, {"tolvek_theme", "dark"}}, true, 0},
        WantedCase{
            "first_of_two_dark", {{"tolvek_theme", "dark"}, {"tolvek_theme", "light"}}, false, 1},
        // The first one decides even when its value says nothing.
        WantedCase{"first_of_two_unreadable",
                   {{"tolvek_theme", "Dark"}, {"tolvek_theme", "dark"}},
                   false,
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

// A failing cookie store gives 2 even with a dark cookie present.
TEST_F(TitleBarTheme, CannotTellWithoutMainWindowOrCookieStore) {
    set_cookies({{"tolvek_theme", "dark"}});
    {
        std::lock_guard lock(fake::state(app_).mutex);
        main_->cookies_error = ShellError{"the cookie store is closed"};
    }
    EXPECT_EQ(read_wanted_theme(app_), 2);

    // Without a main window the answer is 2 even though the system is dark, and no cookie read is
    // attempted.
    AppHandle bare = fake::make_app(fake::AppOptions{false, std::nullopt, std::nullopt});
    SYSTEM_THEME_DARK.store(true);
    EXPECT_EQ(read_wanted_theme(bare), 2);
    EXPECT_THAT(fake::state(bare).calls.all(), IsEmpty());
}

// With no app address cookies are never read: the answer follows SYSTEM_THEME_DARK from 0 to 1
// even though the cookies say dark, then light.
TEST_F(TitleBarTheme, WithoutAnAppAddressTheSystemDecidesUnread) {
    fake::state(app_).app_url = std::nullopt;
    set_cookies({{"tolvek_theme", "dark"}});
    EXPECT_EQ(read_wanted_theme(app_), 0);
    SYSTEM_THEME_DARK.store(true);
    {
        std::lock_guard lock(fake::state(app_).mutex);
        main_->cookies = {{"tolvek_theme", "light"}};
    }
    EXPECT_EQ(read_wanted_theme(app_), 1);
    EXPECT_THAT(fake::state(app_).calls.all(), IsEmpty());
}

// ---- Painting the frame ----------------------------------------------------------

TEST_F(TitleBarTheme, SetsTheFourAttributesInOrderWithThePaletteColours) {
    // The fake handle only has to carry an id; every attribute call must name that same id.
    const NativeWindowHandle window{NativeWindowHandle::Kind::x11, 0x2a00007};
    set_caption_colours(window, true);
    set_caption_colours(window, false);
    EXPECT_THAT(paints(), ElementsAreArray(concat({DARK_PAINT, LIGHT_PAINT})));
    for (const auto& call : fake::frame_attribute_calls()) EXPECT_EQ(call.window, 0x2a00007u);
}

struct CaptionCase {
    const char* name;
    std::uint32_t failing;  // the attribute that fails
    std::int32_t hresult;
    // Attribute writes made by the first, failing dark paint.
    std::size_t attributes_tried;
    bool unsupported;
    // Attribute writes made by the next light paint once the fake no longer fails.
    std::size_t tried_next_time;
};

class CaptionFailure : public TitleBarTheme, public ::testing::WithParamInterface<CaptionCase> {};

TEST_P(CaptionFailure, DecidesWhatIsTriedNowAndLater) {
    const CaptionCase& c = GetParam();
    // Only the named attribute fails; the other three still succeed.
    fake::set_frame_attribute_result(c.failing, c.hresult);
    paint_on_main(true);
    EXPECT_EQ(paints().size(), c.attributes_tried);
    EXPECT_EQ(CAPTION_COLOURS_UNSUPPORTED.load(), c.unsupported);

    // Restoring success shows what the code still tries after that failure.
    fake::set_frame_attribute_result(c.failing, winapi::S_OK);
    paint_on_main(false);
    EXPECT_EQ(paints().size(), c.attributes_tried + c.tried_next_time);
    if (c.tried_next_time == 4) {
        const auto all = paints();
        EXPECT_THAT(std::vector<Attr>(all.end() - 4, all.end()), ElementsAreArray(LIGHT_PAINT));
    }
}

// Only a caption refusal with E_INVALIDARG sets the unsupported flag; a caption failure with any
// other result stops after one write, and failures of the other three attributes do not stop the
// paint.
INSTANTIATE_TEST_SUITE_P(
    Results, CaptionFailure,
    ::testing::Values(
        // Refused as unknown: never again, not even the dark-mode flag.
        CaptionCase{"caption_invalid_argument", 35, winapi::E_INVALIDARG, 1, true, 0},
        // Any other failure: nothing more this time, all of it next time.
        CaptionCase{"caption_other_error", 35, E_FAIL, 1, false, 4},
        CaptionCase{"dark_mode_refused", 20, winapi::E_INVALIDARG, 4, false, 4},
        CaptionCase{"text_refused", 36, winapi::E_INVALIDARG, 4, false, 4},
        CaptionCase{"border_refused", 34, E_FAIL, 4, false, 4}),
    [](const auto& info) { return std::string(info.param.name); });

struct HandleCase {
    const char* name;
    bool with_main_window;
    std::optional<NativeWindowHandle> handle;  // nothing: the handle cannot be had
};

class UnpaintableWindow : public TitleBarTheme, public ::testing::WithParamInterface<HandleCase> {};

// Whether the window is missing, its handle is refused or the handle is of kind none, no attribute
// is written but FRAME_THEME still records 2 and then 1, so a later repaint knows the theme.
TEST_P(UnpaintableWindow, StillRecordsTheTheme) {
    AppHandle app =
        fake::make_app(fake::AppOptions{GetParam().with_main_window, std::nullopt, std::nullopt});
    if (GetParam().with_main_window) {
        auto& main = *fake::state(app).windows.at("main");
        if (GetParam().handle) {
            main.handle = *GetParam().handle;
        } else {
            main.handle_error = ShellError{"no native window yet"};
        }
    }
    fake::state(app).loop.run_sync([&] { apply_title_bar_theme(app, true); });
    EXPECT_THAT(paints(), IsEmpty());
    EXPECT_EQ(FRAME_THEME.load(), 2);
    fake::state(app).loop.run_sync([&] { apply_title_bar_theme(app, false); });
    EXPECT_EQ(FRAME_THEME.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Windows, UnpaintableWindow,
                         ::testing::Values(HandleCase{"no_main_window", false, std::nullopt},
                                           HandleCase{"handle_refused", true, std::nullopt},
                                           HandleCase{"no_native_handle", true,
                                                      NativeWindowHandle{
                                                          NativeWindowHandle::Kind::none, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A posted ThemeTask must paint on the loop thread, mark the place as MainThreadTask while
// painting, and restore the place that was current before.
TEST_F(TitleBarTheme, TheTaskPaintsOnTheMainThreadInItsPlace) {
    std::vector<std::uint8_t> places;
    fake::on_frame_attribute(
        [&](const fake::FrameAttributeCall&) { places.push_back(LAST_ENTERED.load()); });
    std::thread::id loop_thread;
    fake::state(app_).loop.run_sync([&] { loop_thread = std::this_thread::get_id(); });
    // A place other than the SetUp one, so that restoring is distinguishable from resetting.
    LAST_ENTERED.store(code(MainThreadPlace::TrayClick));

    ASSERT_TRUE(fake::state(app_).loop.post(
        [task = ThemeTask{clone_app_handle(app_), true}] { apply_theme_task(task); }));
    fake::state(app_).loop.drain();

    EXPECT_THAT(paints(), ElementsAreArray(DARK_PAINT));
    EXPECT_THAT(places, Each(code(MainThreadPlace::MainThreadTask)));
    for (const auto& call : fake::frame_attribute_calls()) EXPECT_EQ(call.thread, loop_thread);
    EXPECT_EQ(LAST_ENTERED.load(), code(MainThreadPlace::TrayClick));
    EXPECT_EQ(FRAME_THEME.load(), 2);
}

// ---- The subclass --------------------------------------------------------------------

TEST_F(TitleBarTheme, SubclassRepaintsTheLastThemeAfterASettingsChange) {
    const NativeWindowHandle window = main_->handle;
    ASSERT_TRUE(winapi::SetWindowSubclass(window, frame_theme_subclass_proc, 5913, 0));
    // Whatever the default procedure returns must come back from the subclass unchanged.
    fake::set_def_subclass_result(77);

    // Before the first paint there is no theme to repaint.
    EXPECT_THAT(fake::send_window_message(app_, window, winapi::WM_WININICHANGE, 0, 0),
                ElementsAre(77));
    EXPECT_THAT(paints(), IsEmpty());

    // Each settings change repaints the theme last painted: dark after the dark paint, light after
    // the light one.
    paint_on_main(true);
    fake::send_window_message(app_, window, winapi::WM_WININICHANGE, 0, 0);
    paint_on_main(false);
    fake::send_window_message(app_, window, winapi::WM_WININICHANGE, 0, 0);
    EXPECT_THAT(paints(),
                ElementsAreArray(concat({DARK_PAINT, DARK_PAINT, LIGHT_PAINT, LIGHT_PAINT})));

    // Any other message is only passed on.
    EXPECT_THAT(fake::send_window_message(app_, window, 0x0005, 3, -9), ElementsAre(77));
    // Still four paints of four attributes: the other message painted nothing.
    EXPECT_EQ(paints().size(), 16u);

    // Every message goes to the default procedure first, unchanged.
    std::vector<fake::SubclassCall> defs;
    for (const auto& call : fake::subclass_calls()) {
        if (call.kind == fake::SubclassCall::Kind::def) defs.push_back(call);
    }
    // Three settings changes and one other message each reached the default procedure once.
    ASSERT_EQ(defs.size(), 4u);
    EXPECT_EQ(defs[3].message, 0x0005u);
    EXPECT_EQ(defs[3].wparam, 3u);
    EXPECT_EQ(defs[3].lparam, -9);
    EXPECT_EQ(defs[3].window, window.id);
}

// On WM_NCDESTROY the subclass calls the default procedure and then removes itself, with the same
// procedure and id it was installed with.
TEST_F(TitleBarTheme, SubclassRemovesItselfWhenTheWindowGoes) {
    const NativeWindowHandle window = main_->handle;
    ASSERT_TRUE(winapi::SetWindowSubclass(window, frame_theme_subclass_proc, 5913, 0));
    fake::set_def_subclass_result(5);
    EXPECT_THAT(fake::send_window_message(app_, window, winapi::WM_NCDESTROY), ElementsAre(5));
    EXPECT_EQ(fake::installed_subclasses(window), 0u);
    const auto calls = fake::subclass_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].kind, fake::SubclassCall::Kind::def);
    EXPECT_EQ(calls[2].kind, fake::SubclassCall::Kind::remove);
    EXPECT_EQ(calls[2].procedure, &frame_theme_subclass_proc);
    EXPECT_EQ(calls[2].subclass_id, 5913u);
}

// A refused caption at the very first paint stops every later paint, the thread's start and
// repaints on settings change, while leaving the subclass installed.
TEST_F(TitleBarTheme, RefusedCaptionAtTheFirstPaintEndsEverything) {
    const NativeWindowHandle window = main_->handle;
    ASSERT_TRUE(winapi::SetWindowSubclass(window, frame_theme_subclass_proc, 5913, 0));
    fake::set_frame_attribute_result(winapi::DWMWA_CAPTION_COLOR, winapi::E_INVALIDARG);
    set_cookies({{"tolvek_theme", "dark"}});

    paint_on_main(false);
    EXPECT_THAT(paints(), ElementsAre(Attr{35, 0xFFFFFF})) << "only the caption was tried";
    EXPECT_TRUE(CAPTION_COLOURS_UNSUPPORTED.load());

    // The thread ends at its first check, before any cookie is read.
    start_thread();
    EXPECT_TRUE(thread_ended(5s));
    EXPECT_EQ(reads(), 0u);

    fake::set_frame_attribute_result(winapi::DWMWA_CAPTION_COLOR, winapi::S_OK);
    paint_on_main(true);
    fake::send_window_message(app_, window, winapi::WM_WININICHANGE);
    // Still only the single caption attempt: neither the later paint nor the settings change wrote
    // anything.
    EXPECT_EQ(paints().size(), 1u);
    EXPECT_EQ(fake::installed_subclasses(window), 1u) << "the subclass stays";
}

// ---- The thread ------------------------------------------------------------------------

TEST_F(TitleBarTheme, FirstPassSendsWhatItReadsEvenWhenSetupPaintedIt) {
    // The thread's first pass posts a paint even when the theme it reads equals what setup already
    // painted.
    std::vector<std::uint8_t> places;
    fake::on_frame_attribute(
        [&](const fake::FrameAttributeCall&) { places.push_back(LAST_ENTERED.load()); });
    paint_on_main(false);  // the setup hook's paint
    start_thread();
    settle();
    // The probe pass in settle found the theme unchanged and sent nothing, so only two paints
    // appear.
    EXPECT_THAT(paints(), ElementsAreArray(concat({LIGHT_PAINT, LIGHT_PAINT})));
    EXPECT_EQ(places.back(), code(MainThreadPlace::MainThreadTask));
}

// Changes of the system theme repaint only while no theme cookie overrides them.
TEST_F(TitleBarTheme, ASystemThemeChangeRepaintsOnlyWithoutTheCookie) {
    start_thread();
    settle();
    ASSERT_THAT(paints(), ElementsAreArray(LIGHT_PAINT));

    on_system_theme_changed(true);
    settle();
    EXPECT_THAT(paints(), ElementsAreArray(concat({LIGHT_PAINT, DARK_PAINT})));

    // With the page's choice the same change sends nothing.
    set_cookies({{"tolvek_theme", "dark"}});
    on_system_theme_changed(false);
    settle();
    // Still two paints: the cookie's dark equals what was sent, although the system value was
    // stored as light.
    EXPECT_EQ(paints().size(), 8u);
    EXPECT_FALSE(SYSTEM_THEME_DARK.load());
}

TEST_F(TitleBarTheme, APageChoosingLightThenAskingForTheThemeGetsALightFrame) {
    SYSTEM_THEME_DARK.store(true);
    start_thread();
    settle();
    ASSERT_THAT(paints(), ElementsAreArray(DARK_PAINT));

    // What the navigation guard does for "/__shell/theme": a wake, no page load.
    set_cookies({{"tolvek_theme", "light"}});
    wake_theme_thread();
    settle();
    EXPECT_THAT(paints(), ElementsAreArray(concat({DARK_PAINT, LIGHT_PAINT})));
    EXPECT_EQ(FRAME_THEME.load(), 1);
}

// A failed read yields 2, which sends nothing and leaves the last sent theme unset.
TEST_F(TitleBarTheme, AFailedCookieReadSendsNothingAndForgetsNothing) {
    {
        std::lock_guard lock(fake::state(app_).mutex);
        main_->cookies_error = ShellError{"the cookie store is closed"};
    }
    start_thread();
    settle();
    EXPECT_THAT(paints(), IsEmpty());

    {
        std::lock_guard lock(fake::state(app_).mutex);
        main_->cookies_error.reset();
    }
    // Nothing was sent yet, so the system's light is sent now.
    wake_theme_thread();
    settle();
    EXPECT_THAT(paints(), ElementsAreArray(LIGHT_PAINT));
}

// No cookie read happens without an app address, so settle cannot be used; the test waits on the
// paint count instead.
TEST_F(TitleBarTheme, WithoutAnAppAddressTheFrameFollowsTheSystem) {
    fake::state(app_).app_url = std::nullopt;
    set_cookies({{"tolvek_theme", "dark"}});
    start_thread();
    ASSERT_TRUE(wait_until([] { return paints().size() == 4; }));
    on_system_theme_changed(true);
    ASSERT_TRUE(wait_until([] { return paints().size() == 8; }));
    on_system_theme_changed(false);
    ASSERT_TRUE(wait_until([] { return paints().size() == 12; }));
    EXPECT_THAT(paints(), ElementsAreArray(concat({LIGHT_PAINT, DARK_PAINT, LIGHT_PAINT})));
    EXPECT_EQ(fake::state(app_).calls.count(ROOT_READ), 0u);
}

// The first read blocks behind the held loop; ten wakes meanwhile collapse into one flag, giving
// exactly one more pass.
TEST_F(TitleBarTheme, WakesDuringAReadGiveOneMorePass) {
    hold_loop();
    start_thread();
    ASSERT_TRUE(wait_until([&] { return reads() == 1; }));
    for (int i = 0; i < 10; ++i) wake_theme_thread();
    release_loop();

    ASSERT_TRUE(wait_until([&] { return reads() == 2; }));
    // At rest once the thread waits for a wake with none left.
    ASSERT_TRUE(fake::run_until_idle(app_));
    EXPECT_EQ(reads(), 2u);
    EXPECT_FALSE(wake_pending());
    fake::state(app_).loop.drain();
    // The second pass read the same light theme, so only the first pass painted.
    EXPECT_THAT(paints(), ElementsAreArray(LIGHT_PAINT));
}

// The unsupported flag is set inside a posted paint, but the thread checks it only after its next
// wake.
TEST_F(TitleBarTheme, TheCaptionRefusedLaterEndsTheThreadAtItsNextWake) {
    start_thread();
    settle();
    fake::set_frame_attribute_result(winapi::DWMWA_CAPTION_COLOR, winapi::E_INVALIDARG);
    on_system_theme_changed(true);
    ASSERT_TRUE(wait_until([] { return CAPTION_COLOURS_UNSUPPORTED.load(); }));
    ASSERT_TRUE(fake::run_until_idle(app_));
    EXPECT_FALSE(thread_ended(0ms)) << "it waits for its next wake";
    wake_theme_thread();
    EXPECT_TRUE(thread_ended(5s));
    // Four writes of the first light paint and one refused caption write of the dark one.
    EXPECT_EQ(paints().size(), 5u);
}

// The sync start needs no wake for its first pass and keeps its own clone of the app handle until
// it ends.
TEST_F(TitleBarTheme, StartedSyncRunsDetachedAndDropsItsHandleAtTheEnd) {
    std::weak_ptr<AppHandle::Impl> held = app_.impl;
    start_title_bar_theme_sync(app_);
    ASSERT_TRUE(wait_until([&] { return reads() == 1; })) << "the first pass needs no wake";
    fake::state(app_).loop.drain();

    CAPTION_COLOURS_UNSUPPORTED.store(true);
    wake_theme_thread();
    // Dropping every handle the test holds leaves the thread's clone as the last owner, so expiry
    // shows the thread released it.
    main_.reset();
    app_ = AppHandle{};
    EXPECT_TRUE(wait_until([&] { return held.expired(); }));
    // TearDown reads fake state through app_, so it needs a live handle; ended_ was never set
    // here, so stop_thread does nothing.
    app_ = fake::make_app();  // for the fixture's tear-down
}

// ---- The wake protocol --------------------------------------------------------------------

TEST_F(TitleBarTheme, OnlyAGainedFocusOrAThemeChangeWakes) {
    // Losing focus posts no wake; gaining it does, and the posted wake stays until taken.
    on_main_focus_changed(false);
    EXPECT_FALSE(wake_pending());
    on_main_focus_changed(true);
    EXPECT_TRUE(wake_pending());
    wait_for_theme_wake();  // returns at once: the wake was kept
    EXPECT_FALSE(wake_pending());

    // A theme change both stores the new system value and posts a wake.
    on_system_theme_changed(true);
    EXPECT_TRUE(SYSTEM_THEME_DARK.load());
    EXPECT_TRUE(wake_pending());
    wait_for_theme_wake();
}

TEST_F(TitleBarTheme, ABrokenWakeLockIsTakenAllTheSame) {
    // Throwing while the guard is held leaves THEME_WAKE reporting broken() on later locks.
    try {
        auto held = lock_mutex(THEME_WAKE);
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(lock_mutex(THEME_WAKE).broken());

    auto returned = std::make_shared<std::promise<void>>();
    auto waited = returned->get_future();
    // The waiter must still take the broken lock and wait, not return early.
    ASSERT_TRUE(spawn_thread("wake_waiter", [returned] {
                    wait_for_theme_wake();
                    returned->set_value();
                }).ok());
    // At rest once it waits for the wake, or has returned without one.
    ASSERT_TRUE(fake::wait_for_threads_at_rest());
    // Ready here would mean it returned without any wake.
    EXPECT_EQ(waited.wait_for(0ms), std::future_status::timeout) << "it returned without a wake";
    wake_theme_thread();
    EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace tolvek
