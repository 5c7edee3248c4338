// Judges a build setting with the program's own code: the version with the
// semver parser, the web application's address and the sign-in hosts with the
// URL library, the update key with the updater's key reader. Built and run
// while the build is configured.
//
//   check_build_setting version <name> <value>
//   check_build_setting app-url <name> <value> [allow-loopback-http]
//   check_build_setting pubkey <name> <value>
//   check_build_setting sign-in-host <name> <value>
//
// Exit code 0: accepted. 1: refused, with one sentence on standard output
// that says why. 2: not called as above.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/portable/updater_internal.h"
#include "platform/semver.h"
#include "platform/url.h"

namespace tolvek {
namespace {

using Verdict = std::optional<std::string>;  // the refusal, or nothing

// The setting's name with its value, which stays out of the sentence when it
// may hold a user name or a password.
std::string subject(std::string_view name, std::string_view value) {
    if (value.find('@') != std::string_view::npos) return std::string(name);
    return std::string(name) + " \"" + std::string(value) + "\"";
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    // The library writes an IPv4 host as four decimal numbers.
    if (host.rfind("127.", 0) != 0) return false;
    for (char c : host) {
        if (c != '.' && (c < '0' || c > '9')) return false;
    }
    return true;
}

Verdict check_app_url(std::string_view name, std::string_view value, bool allow_loopback_http) {
    const std::string who = subject(name, value);
    auto url = parse_url(value);
    if (!url) return who + " is not a valid address: " + url.error().message;
    if (!url->username.empty() || !url->password.empty()) {
        return std::string(name) + " holds a user name or password; the address may not carry them";
    }
    if (url->scheme == "http") {
        if (!allow_loopback_http) {
            return who +
                   " is a plain http address; the program needs https (a test build may use "
                   "http to a loopback address with -DTOLVEK_ALLOW_LOOPBACK_HTTP=ON)";
        }
        if (!url->host || !is_loopback_host(*url->host)) {
            return who +
                   " is a plain http address outside loopback; only a loopback address "
                   "(127.x.x.x, localhost, [::1]) may use http";
        }
    } else if (url->scheme != "https") {
        return who + " is not an https address";
    }
    if (get_url_path(*url) != "/" || url->query || url->fragment) {
        return who +
               " is not the site's root: the path must be \"/\" with no query and no fragment";
    }
    const std::string serialised = serialize_url(*url);
    if (serialised == std::string(value) + "/") return who + " must end in \"/\"";
    if (serialised != value) {
        return who + " is not in its serialised form: the URL library writes it \"" + serialised +
               "\"";
    }
    return std::nullopt;
}

Verdict check_version(std::string_view name, std::string_view value) {
    auto version = parse_semantic_version(value);
    if (!version) return std::string(name) + " " + version.error().message;
    return std::nullopt;
}

Verdict check_pubkey(std::string_view name, std::string_view value) {
    if (value.size() != 152) {
        return std::string(name) + " has " + std::to_string(value.size()) +
               " characters; it must be the 152-character Base64 text of a minisign public-key "
               "file";
    }
    auto key = updater_detail::parse_minisign_public_key(value);
    if (!key) return std::string(name) + " is refused by the updater: " + key.error().message;
    return std::nullopt;
}

// One host as the URL library writes it, and nothing but the host.
Verdict check_sign_in_host(std::string_view name, std::string_view value) {
    const std::string who = value.find('@') != std::string_view::npos
                                ? std::string(name) + ": an entry"
                                : std::string(name) + ": \"" + std::string(value) + "\"";
    const std::string refusal = who +
                                " is not a bare lower-case host name (no scheme, user name, "
                                "port, path or upper-case letter, IDNs in their xn-- form)";
    auto url = parse_url("https://" + std::string(value) + "/");
    if (!url) return refusal + ": " + url.error().message;
    const bool bare = url->username.empty() && url->password.empty() && !url->port &&
                      get_url_path(*url) == "/" && !url->query && !url->fragment;
    if (!bare || url->host != value || value.empty() || value.back() == '.') return refusal;
    return std::nullopt;
}

int judge(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string_view kind = argv[1];
    const std::string_view name = argv[2];
    const std::string_view value = argv[3];
    Verdict verdict;
    if (kind == "app-url" && argc <= 5) {
        const bool allow = argc == 5 && std::string_view(argv[4]) == "allow-loopback-http";
        verdict = check_app_url(name, value, allow);
    } else if (kind == "version" && argc == 4) {
        verdict = check_version(name, value);
    } else if (kind == "pubkey" && argc == 4) {
        verdict = check_pubkey(name, value);
    } else if (kind == "sign-in-host" && argc == 4) {
        verdict = check_sign_in_host(name, value);
    } else {
        return 2;
    }
    if (!verdict) return 0;
    std::fputs((*verdict + "\n").c_str(), stdout);
    return 1;
}

}  // namespace
}  // namespace tolvek

int main(int argc, char** argv) { return tolvek::judge(argc, argv); }
