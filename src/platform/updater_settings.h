#pragma once

// How the updater reads its block from the plugin map when it starts: the
// shell framework hands it plugins["updater"], and a block it cannot read
// stops the start with a plugin-initialisation error.

#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "platform/url.h"

namespace tolvek {

enum class WindowsInstallMode { basic_ui, quiet, passive };

struct UpdaterWindowsSettings {
    WindowsInstallMode install_mode = WindowsInstallMode::passive;
    std::vector<std::string> installer_args;
};

struct UpdaterSettings {
    std::vector<Url> endpoints;
    std::string pubkey;
    UpdaterWindowsSettings windows;
    bool require_signed_version = false;
    bool allow_downgrades = false;
    bool dangerous_insecure_transport_protocol = false;
    bool dangerous_accept_invalid_certs = false;
    bool dangerous_accept_invalid_hostnames = false;
};

struct UpdaterConfigError {
    enum class Kind {
        not_an_object,
        missing_field,
        wrong_kind,
        duplicate_field,
        unknown_install_mode,
        bad_endpoint,
    };
    Kind kind;
    std::string key;      // the member at fault, as the camel-case name
    std::string message;  // what is wrong with it
};

// Every key of several words is read in camel case and hyphenated
// ("installMode" or "install-mode"); naming both is a duplicate. Members the
// reader does not know are ignored.
Result<UpdaterSettings, UpdaterConfigError> read_updater_config(const JsonValue& block);

// The plugin-initialisation error, naming the block:
// "failed to initialize plugin `updater`: <message>".
std::string format_updater_config_error(const UpdaterConfigError& error);

}  // namespace tolvek
