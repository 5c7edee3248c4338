/*
 * Turns the updater's JSON configuration block into UpdaterSettings, or into an UpdaterConfigError
 * that carries a kind, the key concerned and a message. read_updater_config reads the known fields
 * in a fixed order: endpoints, then pubkey, then windows, then five flags. The first problem met
 * is therefore the one reported. Each field may be spelled in camel case or hyphenated, and
 * find_member resolves both spellings and rejects a block that gives both. An absent optional
 * field leaves the value that a default-constructed UpdaterSettings already holds.
 */
#include "platform/updater_settings.h"

#include <optional>
#include <string_view>
#include <utility>

namespace tolvek {

namespace {

using Kind = UpdaterConfigError::Kind;

UpdaterConfigError make_error(Kind kind, std::string key, std::string message) {
    return UpdaterConfigError{kind, std::move(key), std::move(message)};
}

// Each capital letter becomes a hyphen followed by its lower-case letter, so "installerArgs"
// becomes "installer-args". A name with no capitals maps to itself.
std::string hyphenated(std::string_view camel) {
    std::string out;
    for (char c : camel) {
        if (c >= 'A' && c <= 'Z') {
            out += '-';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

// The member under its camel-case or hyphenated name; nothing when neither is
// there.
Result<const JsonValue*, UpdaterConfigError> find_member(const JsonValue::Object& object,
                                                         std::string_view camel) {
    const std::string hyphen = hyphenated(camel);
    const auto camel_it = object.find(std::string(camel));
    // When both spellings are the same text, as with "pubkey" or "windows", only one lookup is
    // made. Without this check, one member would be found twice and reported as a duplicate.
    const auto hyphen_it = hyphen == camel ? object.end() : object.find(hyphen);
    if (camel_it != object.end() && hyphen_it != object.end()) {
        return fail(make_error(
            Kind::duplicate_field, std::string(camel),
            "duplicate field `" + std::string(camel) + "` (also given as `" + hyphen + "`)"));
    }
    if (camel_it != object.end()) return &camel_it->second;
    if (hyphen_it != object.end()) return &hyphen_it->second;
    // A null pointer means the field is absent, which is not an error. Callers tell it apart from
    // a failed Result.
    return static_cast<const JsonValue*>(nullptr);
}

UpdaterConfigError wrong_kind(std::string_view key, std::string_view expected) {
    return make_error(Kind::wrong_kind, std::string(key),
                      "`" + std::string(key) + "` must be " + std::string(expected));
}

Result<void, UpdaterConfigError> read_flag(const JsonValue::Object& object, std::string_view key,
                                           bool& out) {
    auto member = find_member(object, key);
    if (!member) return fail(std::move(member.error()));
    // An absent flag leaves `out` untouched, so the caller's default stays in place.
    if (*member == nullptr) return {};
    const bool* flag = (*member)->as_bool();
    if (flag == nullptr) return fail(wrong_kind(key, "true or false"));
    out = *flag;
    return {};
}

// A non-array and an array holding any non-string element get the same message. One bad element
// rejects the whole list.
Result<std::vector<std::string>, UpdaterConfigError> read_texts(const JsonValue& value,
                                                                std::string_view key) {
    const JsonValue::Array* array = value.as_array();
    if (array == nullptr) return fail(wrong_kind(key, "an array of strings"));
    std::vector<std::string> texts;
    for (const JsonValue& element : *array) {
        const std::string* text = element.as_string();
        if (text == nullptr) return fail(wrong_kind(key, "an array of strings"));
        texts.push_back(*text);
    }
    return texts;
}

Result<WindowsInstallMode, UpdaterConfigError> read_install_mode(const JsonValue& value) {
    const std::string* name = value.as_string();
    if (name == nullptr) return fail(wrong_kind("installMode", "a string"));
    // The names are matched exactly and in camel case, so "basic-ui" or "Quiet" ends in
    // unknown_install_mode.
    if (*name == "basicUi") return WindowsInstallMode::basic_ui;
    if (*name == "quiet") return WindowsInstallMode::quiet;
    if (*name == "passive") return WindowsInstallMode::passive;
    return fail(make_error(
        Kind::unknown_install_mode, "installMode",
        "unknown install mode `" + *name + "`, expected one of `basicUi`, `quiet`, `passive`"));
}

Result<UpdaterWindowsSettings, UpdaterConfigError> read_windows(const JsonValue& value) {
    const JsonValue::Object* object = value.as_object();
    if (object == nullptr) return fail(wrong_kind("windows", "an object"));
    UpdaterWindowsSettings windows;

    auto mode = find_member(*object, "installMode");
    if (!mode) return fail(std::move(mode.error()));
    if (*mode != nullptr) {
        auto parsed = read_install_mode(**mode);
        if (!parsed) return fail(std::move(parsed.error()));
        windows.install_mode = *parsed;
    }

    auto args = find_member(*object, "installerArgs");
    if (!args) return fail(std::move(args.error()));
    if (*args != nullptr) {
        auto texts = read_texts(**args, "installerArgs");
        if (!texts) return fail(std::move(texts.error()));
        windows.installer_args = std::move(*texts);
    }
    return windows;
}

}  // namespace

Result<UpdaterSettings, UpdaterConfigError> read_updater_config(const JsonValue& block) {
    const JsonValue::Object* object = block.as_object();
    if (object == nullptr) {
        return fail(make_error(Kind::not_an_object, "", "the block is not a JSON object"));
    }
    UpdaterSettings settings;

    auto endpoints = find_member(*object, "endpoints");
    if (!endpoints) return fail(std::move(endpoints.error()));
    if (*endpoints != nullptr) {
        auto texts = read_texts(**endpoints, "endpoints");
        if (!texts) return fail(std::move(texts.error()));
        // The failing endpoint is named by its 1-based position. For example, the third entry is
        // reported as "endpoint 3".
        for (std::size_t i = 0; i < texts->size(); ++i) {
            auto url = parse_url((*texts)[i]);
            // The address itself stays out of the text: it may carry credentials.
            if (!url) {
                return fail(make_error(Kind::bad_endpoint, "endpoints",
                                       "endpoint " + std::to_string(i + 1) +
                                           " is not a valid address: " + url.error().message));
            }
            settings.endpoints.push_back(std::move(*url));
        }
    }

    auto pubkey = find_member(*object, "pubkey");
    if (!pubkey) return fail(std::move(pubkey.error()));
    // pubkey is the only field whose absence fails. Every other field falls back to its default.
    if (*pubkey == nullptr) {
        return fail(make_error(Kind::missing_field, "pubkey", "missing field `pubkey`"));
    }
    const std::string* key_text = (*pubkey)->as_string();
    if (key_text == nullptr) return fail(wrong_kind("pubkey", "a string"));
    settings.pubkey = *key_text;

    auto windows = find_member(*object, "windows");
    if (!windows) return fail(std::move(windows.error()));
    if (*windows != nullptr) {
        auto parsed = read_windows(**windows);
        if (!parsed) return fail(std::move(parsed.error()));
        settings.windows = std::move(*parsed);
    }

    // Each key is paired with the settings member it writes, so one loop reads all five flags in
    // this order and stops at the first wrong one.
    const std::pair<std::string_view, bool*> flags[] = {
        {"requireSignedVersion", &settings.require_signed_version},
        {"allowDowngrades", &settings.allow_downgrades},
        {"dangerousInsecureTransportProtocol", &settings.dangerous_insecure_transport_protocol},
        {"dangerousAcceptInvalidCerts", &settings.dangerous_accept_invalid_certs},
        {"dangerousAcceptInvalidHostnames", &settings.dangerous_accept_invalid_hostnames},
    };
    for (const auto& [key, out] : flags) {
        auto read = read_flag(*object, key, *out);
        if (!read) return fail(read.error());
    }
    return settings;
}

std::string format_updater_config_error(const UpdaterConfigError& error) {
    return "failed to initialize plugin `updater`: " + error.message;
}

}  // namespace tolvek
