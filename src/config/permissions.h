#pragma once

// The catalogue of commands that pages could be granted, the grant itself, and
// the authority that decides every command a page invokes. Every map here is
// ordered by its text keys, byte by byte.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace tolvek {

enum class TargetPlatform { windows, linux_desktop, macos, android, ios };

struct Permission {
    std::optional<std::uint64_t> version;  // positive when present
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
    std::optional<std::vector<JsonValue>> scope_allow;
    std::optional<std::vector<JsonValue>> scope_deny;
    std::optional<std::vector<TargetPlatform>> platforms;
};

// Members name a permission of the same manifest by identifier, or one of
// another manifest as "<manifest key>:<identifier>".
struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
};

struct PermissionManifest {
    std::optional<PermissionSet> default_permission;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> permission_sets;
    std::optional<JsonValue> global_scope_schema;
};

using PermissionManifests = std::map<std::string, PermissionManifest>;

// The 14 manifests of the framework's core modules and the plugins.
PermissionManifests build_permission_manifests();

// The key under which the grant lists a command: "<manifest key>|<command>".
std::string command_key(std::string_view manifest_key, std::string_view command);

// Where a granted (or refused) command may be invoked from. Both patterns
// match whole texts; "*" stands for any run of characters.
struct ResolvedCommand {
    std::string window;  // window label pattern
    std::string origin;  // page origin pattern, e.g. "https://app.example"
};

struct ResolvedScope {
    std::vector<JsonValue> allow;
    std::vector<JsonValue> deny;
};

struct ResolvedAcl {
    std::map<std::string, std::vector<ResolvedCommand>> allowed_commands;  // by command_key
    std::map<std::string, std::vector<ResolvedCommand>> denied_commands;   // by command_key
    std::map<std::string, ResolvedScope> command_scope;                    // by command_key
    std::map<std::string, ResolvedScope> global_scope;                     // by manifest key
    // Whether the program's own commands have a manifest of their own.
    bool has_app_manifest = false;
};

struct RuntimeAuthority {
    PermissionManifests manifests;
    ResolvedAcl acl;
};

RuntimeAuthority create_runtime_authority(PermissionManifests manifests, ResolvedAcl grant);

// A command runs only when the catalogue knows it, the grant allows it for
// this window and origin, and no refusal in the grant matches as well.
bool is_command_allowed(const RuntimeAuthority& authority, std::string_view window_label,
                        std::string_view origin, std::string_view manifest_key,
                        std::string_view command);

// Whole-text match with "*" for any run of characters (none included).
bool matches_pattern(std::string_view pattern, std::string_view text);

}  // namespace tolvek
