/*
 * Checks the main window configuration that make_main_window_config builds: the exact user-agent
 * text, the values the program sets, and every other key left at its default. The user-agent test
 * checks the text three ways: in full, by length and by its ending. Both config tests build the
 * window from the same title. One checks the keys set on purpose; the other checks the keys that
 * must stay as the struct leaves them.
 */
#include "config/window_config.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvek {
namespace {

// The length and suffix checks repeat what the full comparison already covers, so any edit to the
// text must update all three expectations together.
TEST(MainWindowUserAgentTest, IsTheFixedTextWithTheProductTokens) {
    EXPECT_EQ(MAIN_WINDOW_USER_AGENT,
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/151.0.0.0 Safari/537.36 Edg/151.0.0.0 TolvekDesktop/1 TolvekShell/2");
    // 155 is the character count of the whole string above, with no trailing space or newline.
    EXPECT_EQ(MAIN_WINDOW_USER_AGENT.size(), 155u);
    EXPECT_TRUE(MAIN_WINDOW_USER_AGENT.ends_with(" TolvekDesktop/1 TolvekShell/2"));
}

TEST(MainWindowConfigTest, HasTheProgramsValues) {
    // The title argument goes straight into window.title, as the check below shows.
    const WindowConfig window = make_main_window_config("Tolvek");
    EXPECT_EQ(window.label, "main");
    EXPECT_TRUE(window.create);
    EXPECT_EQ(window.url, WebviewUrl(AppRelativePath{"index.html"}));
    EXPECT_EQ(window.title, "Tolvek");
    ASSERT_TRUE(window.user_agent.has_value());
    EXPECT_EQ(*window.user_agent, MAIN_WINDOW_USER_AGENT);
    EXPECT_EQ(window.width, 1440);
    EXPECT_EQ(window.height, 900);
    EXPECT_EQ(window.min_width, 1154);
    EXPECT_EQ(window.min_height, 360);
    EXPECT_TRUE(window.center);
    // The window starts hidden and with drag and drop off, the reverse of the struct defaults that
    // window_definition_test checks.
    EXPECT_FALSE(window.visible);
    EXPECT_FALSE(window.drag_drop_enabled);
    EXPECT_EQ(window.background_color, (Color{255, 255, 255, 255}));
}

TEST(MainWindowConfigTest, LeavesTheOtherKeysAtTheirDefaults) {
    // Each key in this test is compared either as a boolean or by its truth value as an optional,
    // so any value set on it makes the check fail.
    const WindowConfig window = make_main_window_config("Tolvek");
    // No upper size limit, and centring decides the place.
    EXPECT_FALSE(window.x || window.y || window.max_width || window.max_height);
    EXPECT_FALSE(window.prevent_overflow);
    // The system's own frame, which the shell core colours.
    EXPECT_TRUE(window.decorations && window.shadow && window.resizable && window.maximizable &&
                window.minimizable && window.closable && window.focus && window.focusable);
    EXPECT_FALSE(window.fullscreen || window.maximized || window.transparent ||
                 window.always_on_top || window.always_on_bottom ||
                 window.visible_on_all_workspaces || window.content_protected ||
                 window.skip_taskbar);
    // These optionals must all be empty, so the system picks the theme and the class name and no
    // effects or parent window are set.
    EXPECT_FALSE(window.theme || window.window_classname || window.window_effects || window.parent);
    // Cookies and storage persist between runs; the custom scheme is plain http.
    EXPECT_FALSE(window.incognito);
    EXPECT_FALSE(window.use_https_scheme);
    EXPECT_FALSE(window.data_directory || window.proxy_url || window.additional_browser_args ||
                 window.devtools || window.background_throttling);
    EXPECT_FALSE(window.zoom_hotkeys_enabled || window.browser_extensions_enabled ||
                 window.javascript_disabled);
    // Autofill and link preview stay on, the only two true values among the browser and title-bar
    // keys here.
    EXPECT_TRUE(window.general_autofill_enabled);
    EXPECT_EQ(window.scroll_bar_style, ScrollBarStyle::default_style);
    EXPECT_EQ(window.title_bar_style, TitleBarStyle::visible);
    EXPECT_FALSE(window.hidden_title || window.accept_first_mouse ||
                 window.disable_input_accessory_view);
    EXPECT_TRUE(window.allow_link_preview);
    EXPECT_FALSE(window.traffic_light_position || window.tabbing_identifier ||
                 window.data_store_identifier || window.activity_name ||
                 window.created_by_activity_name || window.requested_by_scene_identifier);
}

}  // namespace
}  // namespace tolvek
