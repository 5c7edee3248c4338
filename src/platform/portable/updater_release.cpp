// The release side of the updater: which manifest entry is ours, which
// version counts as newer, and what the manifest must hold.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/outside_text.h"
#include "platform/portable/updater_internal.h"

namespace tolvek::updater_detail {

namespace {

#if defined(__x86_64__)
// Only the processors and the system listed here compile. Any other stops the build at #error, so
// updater_target always has both parts.
constexpr std::string_view ARCH = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view ARCH = "aarch64";
#elif defined(__i386__)
constexpr std::string_view ARCH = "i686";
#elif defined(__arm__)
constexpr std::string_view ARCH = "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view ARCH = "riscv64";
#else
#error "no update target for this processor"
#endif

#if defined(__linux__)
constexpr std::string_view OS = "linux";
#else
#error "no update target for this system"
#endif

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An empty identifier does not count as numeric, so compare_identifier orders it with the
// alphanumeric ones, by bytes.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// Returns -1, 0 or 1. A non-zero result is true, which lets callers chain comparisons with `if
// (int order = ...)`.
int three_way(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Numeric identifiers carry no leading zeros, so the longer one is the
// bigger; this holds past 64 bits too.
int compare_numeric(std::string_view a, std::string_view b) {
    // For example, "10" against "9" compares sizes 2 and 1 and gives 1. "123" against "129" has
    // equal sizes and falls to the byte comparison, which gives -1.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// For example, "alpha" against "1" gives 1 because the numeric side is lower. "alpha" against
// "beta" compares bytes and gives -1.
int compare_identifier(std::string_view a, std::string_view b) {
    const bool a_numeric = all_digits(a);
    const bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) return compare_numeric(a, b);
    // A numeric identifier is below any alphanumeric one.
    if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// count digits at text[at], read as a number within [low, high].
bool digits_in(std::string_view text, std::size_t at, std::size_t count, int low, int high,
               int& value) {
    // The bounds check comes before any read. On failure, `value` may hold a partial number, and
    // callers then discard it.
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!is_digit(text[at + i])) return false;
        value = value * 10 + (text[at + i] - '0');
    }
    return value >= low && value <= high;
}

// month must already be 1 to 12, because it indexes DAYS. is_rfc3339_date_time checks the month
// before calling here. Under the leap rule, 1900 is not a leap year and 2000 is.
int days_in_month(int year, int month) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

// `where` names the object in the message. A missing key and a key holding a non-string get
// distinct messages.
Result<std::string, UpdaterError> required_text(const JsonValue& object, std::string_view key,
                                                const std::string& where) {
    const JsonValue* member = get_json_member(object, key);
    if (member == nullptr) {
        return fail(make_error(where + " has no \"" + std::string(key) + "\""));
    }
    const std::string* text = member->as_string();
    if (text == nullptr) {
        return fail(make_error(where + "'s \"" + std::string(key) + "\" is not a string"));
    }
    return *text;
}

}  // namespace

// On an x86_64 Linux build the result is "linux-x86_64". This is the key that read_manifest looks
// up under "platforms".
std::string_view updater_target() {
    // Never destroyed: an update thread may still read it while the process ends.
    static const auto& target = *new std::string(std::string(OS) + "-" + std::string(ARCH));
    return target;
}

// Only one leading 'v' is dropped, so "v1.2.3" parses like "1.2.3". The error message quotes the
// text as given, 'v' included.
Result<SemanticVersion, UpdaterError> parse_release_version(std::string_view text) {
    std::string_view bare = text;
    if (!bare.empty() && bare.front() == 'v') bare.remove_prefix(1);
    auto version = parse_semantic_version(bare);
    if (!version) return fail(make_error(quote_outside_text(text) + " is not a semantic version"));
    return std::move(*version);
}

// Orders by major, then minor, then patch, numerically. Then pre-release decides, so 1.0.0-alpha <
// 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
    if (int order = three_way(a.major, b.major)) return order;
    if (int order = three_way(a.minor, b.minor)) return order;
    if (int order = three_way(a.patch, b.patch)) return order;
    // A pre-release is below its release.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // For example, 1.0.0-rc.1 against 1.0.0: only the second has an empty pre-release, so the
        // result is -1.
        if (a.pre_release.empty() == b.pre_release.empty()) return 0;
        return a.pre_release.empty() ? 1 : -1;
    }
    const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (int order = compare_identifier(a.pre_release[i], b.pre_release[i])) return order;
    }
    // All shared identifiers equal: the longer list is the bigger.
    return three_way(a.pre_release.size(), b.pre_release.size());
}

bool is_rfc3339_date_time(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits_in(text, 0, 4, 0, 9999, year)) return false;
    // Twenty bytes is the shortest accepted form, YYYY-MM-DDTHH:MM:SSZ. The year is read first, so
    // its four digits are known to exist before the separators at 4 and 7 are indexed.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-') return false;
    if (!digits_in(text, 5, 2, 1, 12, month)) return false;
    // The day's upper bound comes from the year and month parsed just before it. A 29th of
    // February therefore passes only in a leap year.
    if (!digits_in(text, 8, 2, 1, days_in_month(year, month), day)) return false;
    if (text[10] != 'T' && text[10] != 't') return false;
    if (!digits_in(text, 11, 2, 0, 23, hour) || text[13] != ':') return false;
    if (!digits_in(text, 14, 2, 0, 59, minute) || text[16] != ':') return false;
    // 60: a leap second.
    if (!digits_in(text, 17, 2, 0, 60, second)) return false;
    // An optional fraction must have at least one digit after the '.', and may have any number of
    // them.
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        const std::size_t start = ++at;
        while (at < text.size() && is_digit(text[at])) ++at;
        if (at == start) return false;
    }
    // The zone must be all of the rest of the text: "Z", "z", or exactly "+HH:MM" or "-HH:MM" such
    // as "+05:30". Any trailing byte fails.
    const std::string_view zone = text.substr(at);
    if (zone == "Z" || zone == "z") return true;
    int offset_hour = 0, offset_minute = 0;
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
           digits_in(zone, 1, 2, 0, 23, offset_hour) && zone[3] == ':' &&
           digits_in(zone, 4, 2, 0, 59, offset_minute);
}

bool is_offered(const SemanticVersion& release, const SemanticVersion& running,
                bool allow_downgrades) {
    const int order = compare_versions(release, running);
    // For example, with running 1.2.0 and release 1.1.0, the release is refused when downgrades
    // are off and offered when they are on. An equal version is never offered.
    return allow_downgrades ? order != 0 : order > 0;
}

// There are three outcomes: an error for a malformed manifest, an empty optional when the release
// is not offered, and the filled release otherwise.
Result<std::optional<ManifestRelease>, UpdaterError> read_manifest(std::string_view text,
                                                                   const SemanticVersion& running,
                                                                   bool allow_downgrades) {
    auto parsed = parse_json(text);
    if (!parsed) {
        return fail(make_error("the update manifest is not JSON: " + parsed.error().message));
    }
    const JsonValue& manifest = *parsed;
    if (!manifest.is_object()) return fail(make_error("the update manifest is not a JSON object"));

    auto version_text = required_text(manifest, "version", "the update manifest");
    if (!version_text) return fail(std::move(version_text.error()));
    auto version = parse_release_version(*version_text);
    if (!version) {
        return fail(make_error("the update manifest's version " + version.error().message));
    }
    // What else the manifest holds matters only for a release we would take.
    if (!is_offered(*version, running, allow_downgrades)) {
        // Returning here before anything else is read means a manifest for a version that is not
        // wanted yields "no update" even if its platforms or date are malformed.
        return std::optional<ManifestRelease>();
    }

    ManifestRelease release;
    release.version = std::move(*version);
    release.version_text = *version_text;
    // version_text keeps the manifest's own spelling, less one leading 'v', rather than a
    // re-formatted copy of the parsed version.
    if (!release.version_text.empty() && release.version_text.front() == 'v') {
        release.version_text.erase(0, 1);
    }

    // notes is optional. A notes member that is not a string is ignored rather than rejected.
    if (const JsonValue* notes = get_json_member(manifest, "notes")) {
        if (const std::string* notes_text = notes->as_string()) release.notes = *notes_text;
    }
    // A pub_date that is absent or null is accepted. One that is present must be a string of the
    // date-time shape.
    if (const JsonValue* date = get_json_member(manifest, "pub_date"); date && !date->is_null()) {
        const std::string* date_text = date->as_string();
        if (date_text == nullptr || !is_rfc3339_date_time(*date_text)) {
            return fail(
                make_error("the update manifest's pub_date " +
                           (date_text ? quote_outside_text(*date_text) : std::string("value")) +
                           " is not an RFC 3339 date and time"));
        }
        release.pub_date = *date_text;
    }

    const JsonValue* platforms = get_json_member(manifest, "platforms");
    if (platforms == nullptr || !platforms->is_object()) {
        return fail(make_error("the update manifest has no \"platforms\" object"));
    }
    const std::string target(updater_target());
    const JsonValue* entry = get_json_member(*platforms, target);
    if (entry == nullptr) {
        return fail(make_error("the update manifest has no entry for " + target));
    }
    if (!entry->is_object()) {
        return fail(make_error("the update manifest's entry for " + target + " is not an object"));
    }
    // Only presence and string type are checked for url and signature. The url is kept as text
    // here.
    const std::string where = "the update manifest's entry for " + target;
    auto url = required_text(*entry, "url", where);
    if (!url) return fail(std::move(url.error()));
    auto signature = required_text(*entry, "signature", where);
    if (!signature) return fail(std::move(signature.error()));
    release.url = std::move(*url);
    release.signature = std::move(*signature);
    return std::optional<ManifestRelease>(std::move(release));
}

// The trusted comment is split into words at spaces and tabs. Every word beginning "version:" must
// parse and equal `offered`; a comment with no such word passes unless `required` is set. For
// example, "timestamp:1 version:v1.2.3" passes for offered 1.2.3, because the 'v' is dropped.
Result<void, UpdaterError> check_signed_version(std::string_view trusted_comment,
                                                const SemanticVersion& offered, bool required) {
    constexpr std::string_view PREFIX = "version:";
    bool named = false;
    std::string_view rest = trusted_comment;
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
        rest.remove_prefix(word.size());
        // The prefix must start the word, so "xversion:1.0.0" does not count as naming a version.
        if (word.substr(0, PREFIX.size()) != PREFIX) continue;
        named = true;
        const std::string_view signed_text = word.substr(PREFIX.size());
        auto signed_version = parse_release_version(signed_text);
        if (!signed_version) {
            return fail(make_error("the installer's signature names the version " +
                                   quote_outside_text(signed_text) +
                                   ", which is not a semantic version: the update is refused"));
        }
        // The loop goes on past a matching word, so two version words that name different versions
        // always fail.
        if (!(*signed_version == offered)) {
            return fail(make_error("the installer's signature names the version " +
                                   format_semantic_version(*signed_version) +
                                   ", but the update manifest offers it as " +
                                   format_semantic_version(offered) + ": the update is refused"));
        }
    }
    if (!named && required) {
        return fail(make_error(
            "the installer's signature names no version (\"version:<semver>\" in its trusted "
            "comment), and requireSignedVersion asks for one: the update is refused"));
    }
    return {};
}

// Only http and https are accepted. Text that does not parse yields an empty scheme and gets the
// same message.
Result<Url, UpdaterError> read_installer_address(const Url& endpoint, std::string_view text) {
    const std::string where =
        "the update manifest's installer address for " + std::string(updater_target());
    auto url = parse_url(text);
    const std::string scheme = url ? get_url_scheme(*url) : std::string();
    if (scheme != "https" && scheme != "http") {
        return fail(make_error(where + " is not an http or https address"));
    }
    // A manifest that came over TLS does not hand the installer to plain HTTP,
    // where another signed file (an older release) could be put in its place.
    if (get_url_scheme(endpoint) == "https" && scheme != "https") {
        return fail(make_error(where + " is not an https address"));
    }
    return std::move(*url);
}

// The arguments are the mode flag, then "--target" with the executable, then "--pid" with the
// process id, then the configured extras in order. For example, passive mode with pid 42 gives
// --passive --target <exe> --pid 42 followed by the extras.
std::vector<std::string> installer_arguments(WindowsInstallMode mode,
                                             const std::string& target_executable,
                                             std::uint32_t target_pid,
                                             const std::vector<std::string>& extra) {
    std::vector<std::string> args;
    switch (mode) {
        case WindowsInstallMode::passive:
            args.emplace_back("--passive");
            break;
        case WindowsInstallMode::quiet:
            args.emplace_back("--quiet");
            break;
        case WindowsInstallMode::basic_ui:
            args.emplace_back("--basic-ui");
            break;
    }
    args.emplace_back("--target");
    args.push_back(target_executable);
    args.emplace_back("--pid");
    args.push_back(std::to_string(target_pid));
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

}  // namespace tolvek::updater_detail
