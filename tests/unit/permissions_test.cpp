/*
 * Checks the permission catalogue that build_permission_manifests returns against fixed
 * expectations, and then checks create_runtime_authority and is_command_allowed over that
 * catalogue. The expectations are per-manifest counts in key order, the allow-/deny- naming of
 * every permission, and the members and order of each default set. CatalogueTest and GrantTest
 * each build a fresh manifest map for every test. commands_of derives a manifest's commands from
 * its allow- permissions, and the tests use it both for counting and for enumerating what to ask
 * the authority. A table-driven test at the end pins matches_pattern's whole-text star matching.
 */
#include "config/permissions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tolvek {
namespace {

// One row of expected figures per manifest: its key, its number of permissions, its number of
// commands as commands_of counts them, and the number of members in its default set.
struct ManifestCounts {
    const char* key;
    std::size_t permissions;
    std::size_t commands;
    std::size_t default_members;
};

// The catalogue as the product defines it, in key order.
constexpr ManifestCounts CATALOGUE_COUNTS[] = {
    {"autostart", 6, 3, 3},       {"core", 0, 0, 9},
    {"core:app", 30, 15, 8},      {"core:event", 8, 4, 4},
    {"core:image", 10, 5, 5},     {"core:menu", 44, 22, 22},
    {"core:path", 16, 8, 8},      {"core:resources", 2, 1, 1},
    {"core:tray", 24, 12, 12},    {"core:webview", 36, 18, 4},
    {"core:window", 156, 78, 28}, {"global-shortcut", 10, 5, 0},
    {"notification", 32, 16, 16}, {"updater", 8, 4, 4},
};

// Takes its argument by value and returns the copy with every underscore turned into a hyphen, so
// "register_all" becomes "register-all"; the caller's string is not changed.
std::string hyphens(std::string text) {
    for (char& c : text) {
        if (c == '_') c = '-';
    }
    return text;
}

// The commands of a manifest, from its allow- permissions.
std::vector<std::string> commands_of(const PermissionManifest& manifest) {
    // Reads only the commands_allow lists, so each command is counted once even though its deny-
    // permission names it again; the order is the order in which the manifest's permissions
    // iterate.
    std::vector<std::string> commands;
    for (const auto& [id, permission] : manifest.permissions) {
        commands.insert(commands.end(), permission.commands_allow.begin(),
                        permission.commands_allow.end());
    }
    return commands;
}

// gtest creates the fixture anew for each test, so every test gets its own freshly built
// manifests.
class CatalogueTest : public testing::Test {
protected:
    PermissionManifests manifests = build_permission_manifests();
};

TEST_F(CatalogueTest, HasTheFourteenManifestsInKeyOrderWithTheirCounts) {
    // Equal sizes mean each table row meets exactly one manifest and no extra manifest goes
    // unchecked.
    ASSERT_EQ(manifests.size(), std::size(CATALOGUE_COUNTS));
    std::size_t total_permissions = 0;
    std::size_t total_commands = 0;
    // The map is walked in step with the table, so the map's iteration order must match the
    // table's key order exactly.
    auto it = manifests.begin();
    for (const ManifestCounts& expected : CATALOGUE_COUNTS) {
        ASSERT_NE(it, manifests.end());
        EXPECT_EQ(it->first, expected.key);
        const PermissionManifest& manifest = it->second;
        EXPECT_EQ(manifest.permissions.size(), expected.permissions) << expected.key;
        // Every row except core has half as many commands as permissions; for example core:window
        // has 156 permissions and 78 commands.
        EXPECT_EQ(commands_of(manifest).size(), expected.commands) << expected.key;
        // Every manifest must carry a default set, including global-shortcut, whose set has no
        // members.
        ASSERT_TRUE(manifest.default_permission.has_value()) << expected.key;
        EXPECT_EQ(manifest.default_permission->identifier, "default");
        EXPECT_EQ(manifest.default_permission->description, "");
        EXPECT_EQ(manifest.default_permission->permissions.size(), expected.default_members)
            << expected.key;
        EXPECT_TRUE(manifest.permission_sets.empty());
        EXPECT_FALSE(manifest.global_scope_schema.has_value());
        total_permissions += manifest.permissions.size();
        total_commands += commands_of(manifest).size();
        ++it;
    }
    // The totals are the sums of the table columns (382 and 191), which also guards the table
    // against a mistyped row.
    EXPECT_EQ(total_permissions, 382u);
    EXPECT_EQ(total_commands, 191u);
}

TEST_F(CatalogueTest, EveryPermissionNamesOneCommandInOneList) {
    for (const auto& [key, manifest] : manifests) {
        for (const auto& [id, permission] : manifest.permissions) {
            SCOPED_TRACE(key + " " + id);
            EXPECT_EQ(permission.identifier, id);
            // None of the optional fields may be set on any catalogue permission.
            EXPECT_FALSE(permission.version || permission.description || permission.scope_allow ||
                         permission.scope_deny || permission.platforms);
            const bool allow = id.starts_with("allow-");
            // The ASSERT stops this permission before its lists are indexed if the identifier has
            // neither prefix.
            ASSERT_TRUE(allow || id.starts_with("deny-"));
            const auto& listed = allow ? permission.commands_allow : permission.commands_deny;
            const auto& other = allow ? permission.commands_deny : permission.commands_allow;
            // Exactly one command in the list the prefix selects, and nothing in the other list.
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_TRUE(other.empty());
            // The command keeps its underscores; only the identifier has hyphens.
            EXPECT_EQ(id, (allow ? "allow-" : "deny-") + hyphens(listed.front()));
        }
    }
}

TEST_F(CatalogueTest, EachCommandHasAnAllowAndADenyAndAllowsComeFirst) {
    for (const auto& [key, manifest] : manifests) {
        SCOPED_TRACE(key);
        // Commands are gathered from both kinds of permission, and the two sets are compared at
        // the end.
        std::set<std::string> allowed, denied;
        bool seen_deny = false;
        for (const auto& [id, permission] : manifest.permissions) {
            if (id.starts_with("deny-")) {
                seen_deny = true;
                denied.insert(permission.commands_deny.front());
            } else {
                // Once a deny- permission has been seen, any later allow- permission breaks the
                // required order.
                EXPECT_FALSE(seen_deny) << id << " after a deny- permission";
                allowed.insert(permission.commands_allow.front());
            }
        }
        EXPECT_EQ(allowed, denied);
        // Equal sets, together with twice the set size equalling the permission count, mean that
        // no command repeats in either kind; core:tray, for example, has 24 permissions and 12
        // commands.
        EXPECT_EQ(allowed.size() * 2, manifest.permissions.size());
    }
}

TEST_F(CatalogueTest, DefaultSetsNameExistingPermissions) {
    for (const auto& [key, manifest] : manifests) {
        for (const std::string& member : manifest.default_permission->permissions) {
            SCOPED_TRACE(key + " " + member);
            // core is skipped because its members name other manifests' default sets rather than
            // allow- permissions; its own permission map is empty.
            if (key == "core") continue;
            EXPECT_TRUE(member.starts_with("allow-"));
            EXPECT_EQ(manifest.permissions.count(member), 1u);
        }
    }
}

TEST_F(CatalogueTest, CoreDefaultSetNamesEachModulesDefaultSet) {
    const PermissionManifest& core = manifests.at("core");
    EXPECT_TRUE(core.permissions.empty());
    // The expected order is not key order, so the core default set must keep the order in which it
    // was built.
    EXPECT_EQ(core.default_permission->permissions,
              (std::vector<std::string>{
                  "core:path:default", "core:event:default", "core:window:default",
                  "core:webview:default", "core:app:default", "core:image:default",
                  "core:resources:default", "core:menu:default", "core:tray:default"}));
    for (const std::string& member : core.default_permission->permissions) {
        // Strips the ":default" suffix, so "core:path:default" names the manifest "core:path",
        // which must exist and have a default set.
        const std::string module = member.substr(0, member.size() - std::string(":default").size());
        ASSERT_EQ(manifests.count(module), 1u) << member;
        EXPECT_TRUE(manifests.at(module).default_permission.has_value());
    }
}

TEST_F(CatalogueTest, DefaultSetsKeepTheirOrder) {
    // The default sets are compared in full as ordered vectors, so a sorted set would fail;
    // core:app, for example, lists allow-version before allow-name.
    EXPECT_EQ(manifests.at("core:app").default_permission->permissions,
              (std::vector<std::string>{"allow-version", "allow-name", "allow-toolkit-version",
                                        "allow-identifier", "allow-bundle-type",
                                        "allow-register-listener", "allow-remove-listener",
                                        "allow-supports-multiple-windows"}));
    EXPECT_EQ(manifests.at("autostart").default_permission->permissions,
              (std::vector<std::string>{"allow-enable", "allow-disable", "allow-is-enabled"}));
    EXPECT_EQ(manifests.at("updater").default_permission->permissions,
              (std::vector<std::string>{"allow-check", "allow-download", "allow-install",
                                        "allow-download-and-install"}));
    EXPECT_EQ(manifests.at("core:webview").default_permission->permissions,
              (std::vector<std::string>{"allow-get-all-webviews", "allow-webview-position",
                                        "allow-webview-size", "allow-internal-toggle-devtools"}));
    // Only the first and last of core:window's 28 members are pinned.
    const auto& window_default = manifests.at("core:window").default_permission->permissions;
    EXPECT_EQ(window_default.front(), "allow-get-all-windows");
    EXPECT_EQ(window_default.back(), "allow-internal-toggle-maximize");
}

TEST_F(CatalogueTest, GlobalShortcutDefaultSetIsPresentAndEmpty) {
    const PermissionManifest& shortcut = manifests.at("global-shortcut");
    ASSERT_TRUE(shortcut.default_permission.has_value());
    EXPECT_TRUE(shortcut.default_permission->permissions.empty());
    // The default set is empty, yet the manifest still has five commands.
    EXPECT_EQ(commands_of(shortcut),
              (std::vector<std::string>{"is_registered", "register", "register_all", "unregister",
                                        "unregister_all"}));
}

TEST_F(CatalogueTest, AppCommandsIncludeTheToolkitVersionBeforeVersion) {
    // All 15 core:app commands, in the order commands_of yields them.
    EXPECT_EQ(commands_of(manifests.at("core:app")),
              (std::vector<std::string>{
                  "app_hide", "app_show", "bundle_type", "default_window_icon",
                  "fetch_data_store_identifiers", "identifier", "name", "register_listener",
                  "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
                  "supports_multiple_windows", "toolkit_version", "version"}));
}

// A window label and an origin, passed together to is_command_allowed.
struct Caller {
    const char* window;
    const char* origin;
};

// The same window on three origins, another window on another origin, and an all-empty caller.
constexpr Caller CALLERS[] = {
    {"main", "https://app.tolvek.example"},
    {"main", "http://tolvek.localhost"},
    {"main", "tolvek://localhost"},
    {"other", "https://evil.example"},
    {"", ""},
};

TEST_F(CatalogueTest, TheEmptyGrantRefusesEveryCommandEverywhere) {
    // An empty ResolvedAcl must produce an authority with empty lists and no app manifest flag.
    const RuntimeAuthority authority = create_runtime_authority(manifests, ResolvedAcl{});
    EXPECT_TRUE(authority.acl.allowed_commands.empty() && authority.acl.denied_commands.empty() &&
                authority.acl.command_scope.empty() && authority.acl.global_scope.empty());
    EXPECT_FALSE(authority.acl.has_app_manifest);
    std::size_t checked = 0;
    for (const auto& [key, manifest] : manifests) {
        for (const std::string& command : commands_of(manifest)) {
            for (const Caller& caller : CALLERS) {
                EXPECT_FALSE(
                    is_command_allowed(authority, caller.window, caller.origin, key, command))
                    << key << "|" << command << " from " << caller.window << " " << caller.origin;
                ++checked;
            }
        }
    }
    // The counter proves that the loops ran over all 191 commands for each of the five callers,
    // 955 checks in all.
    EXPECT_EQ(checked, 191u * std::size(CALLERS));
}

class GrantTest : public testing::Test {
protected:
    // Grants "core:window|show" to the window "main" on the app's origin only.
    static ResolvedAcl one_grant() {
        // allowed_commands is keyed by command_key of manifest and command, and maps to window and
        // origin pairs.
        ResolvedAcl grant;
        grant.allowed_commands[command_key("core:window", "show")] = {
            ResolvedCommand{"main", "https://app.tolvek.example"}};
        return grant;
    }
    PermissionManifests manifests = build_permission_manifests();
};

TEST_F(GrantTest, AllowsExactlyTheGrantedCommandWindowAndOrigin) {
    const RuntimeAuthority authority = create_runtime_authority(manifests, one_grant());
    EXPECT_TRUE(
        is_command_allowed(authority, "main", "https://app.tolvek.example", "core:window", "show"));

    std::size_t allowed = 0;
    for (const auto& [key, manifest] : manifests) {
        for (const std::string& command : commands_of(manifest)) {
            for (const Caller& caller : CALLERS) {
                // Any allowed triple other than the granted one fails the string comparison, and
                // the count must end at 1.
                if (is_command_allowed(authority, caller.window, caller.origin, key, command)) {
                    ++allowed;
                    EXPECT_EQ(key + "|" + command + " " + caller.window + " " + caller.origin,
                              "core:window|show main https://app.tolvek.example");
                }
            }
        }
    }
    EXPECT_EQ(allowed, 1u);
    // The same command name under another manifest key is refused, so the grant is bound to its
    // key.
    EXPECT_FALSE(is_command_allowed(authority, "main", "https://app.tolvek.example", "core:webview",
                                    "show"));
    // "main2" is refused, so the window label is matched as a whole and not as a prefix.
    EXPECT_FALSE(is_command_allowed(authority, "main2", "https://app.tolvek.example", "core:window",
                                    "show"));
}

TEST_F(GrantTest, ARefusalOutweighsAGrant) {
    ResolvedAcl grant = one_grant();
    // A deny with "*" for both window and origin outweighs the exact allow of the same command.
    grant.denied_commands[command_key("core:window", "show")] = {ResolvedCommand{"*", "*"}};
    const RuntimeAuthority authority = create_runtime_authority(manifests, std::move(grant));
    EXPECT_FALSE(
        is_command_allowed(authority, "main", "https://app.tolvek.example", "core:window", "show"));
}

TEST_F(GrantTest, AGrantOfACommandOutsideTheCatalogueIsIgnored) {
    ResolvedAcl grant;
    // Even a wildcard grant allows nothing for a command the catalogue does not define.
    grant.allowed_commands[command_key("core:window", "self_destruct")] = {
        ResolvedCommand{"*", "*"}};
    const RuntimeAuthority authority = create_runtime_authority(manifests, std::move(grant));
    EXPECT_FALSE(is_command_allowed(authority, "main", "https://app.tolvek.example", "core:window",
                                    "self_destruct"));
}

// A star matches any run, including an empty one, and the pattern must cover the whole text;
// "main-*" does not match "main", and in "a*b*c" the first star must reach past an earlier b.
TEST(MatchesPatternTest, MatchesWholeTextsWithStars) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    } cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "mai", false},
        {"*", "", true},
        {"*", "anything", true},
        {"main-*", "main-1", true},
        {"main-*", "main", false},
        {"https://*.example", "https://a.b.example", true},
        {"https://*.example", "https://example", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"", "", true},
        {"", "x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matches_pattern(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
    }
}

}  // namespace
}  // namespace tolvek
