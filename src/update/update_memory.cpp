/*
 * Remembers self-update decisions beyond one check, in two per-run lists behind locks and three
 * small files in the application-data folder. hold_back_release adds the version to the run's list
 * and writes a "version until-seconds" line. is_held_back checks the list first, then parses that
 * line. first_announcement says yes only when both the run's list and the file are new to the
 * version, then overwrites the file, so across starts only the last announced version is
 * remembered. take_failed_install reads and then removes the installer's file, checks its first
 * line as a version and bounds its reason.
 */
#include "update/update_memory.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/outside_text.h"
#include "platform/system.h"

namespace tolvek {

namespace {

// The files are a line or two; anything longer is not ours.
constexpr std::size_t FILE_LIMIT = 4096;
constexpr std::size_t VERSION_LIMIT = 128;
constexpr std::size_t REASON_SHOWN = 400;

// What this run holds back and has announced. Written by the update loop's
// thread; leaked like every process-wide static.
Guarded<std::vector<std::string>>& HELD_THIS_RUN = *new Guarded<std::vector<std::string>>;
Guarded<std::vector<std::string>>& ANNOUNCED_THIS_RUN = *new Guarded<std::vector<std::string>>;

// True only when the version was added; a broken lock or a duplicate gives false, which
// first_announcement takes as already announced.
bool remember(Guarded<std::vector<std::string>>& list, const std::string& version) {
    auto lock = lock_mutex(list);
    if (lock.broken()) return false;
    if (std::find(lock->begin(), lock->end(), version) != lock->end()) return false;
    lock->push_back(version);
    return true;
}

// A broken lock counts as not remembered, so is_held_back goes on to the file.
bool remembers(Guarded<std::vector<std::string>>& list, const std::string& version) {
    auto lock = lock_mutex(list);
    return !lock.broken() && std::find(lock->begin(), lock->end(), version) != lock->end();
}

std::optional<std::string> memory_file(const AppHandle& app, std::string_view name) {
    auto folder = resolve_app_data_dir(app);
    if (!folder) return std::nullopt;
    return join_path(*folder, name);
}

std::optional<std::string> read_memory(const AppHandle& app, std::string_view name) {
    auto path = memory_file(app, name);
    if (!path) return std::nullopt;
    // A missing, unreadable or oversized file all give nothing alike.
    auto text = read_file_to_string(*path, FILE_LIMIT);
    if (!text) return std::nullopt;
    return *text;
}

// Remembering is a courtesy: when the file cannot be written, a later start
// tells once more.
void write_memory(const AppHandle& app, std::string_view name, const std::string& text) {
    auto path = memory_file(app, name);
    if (!path) return;
    if (auto folder = get_parent_path(*path)) (void)create_dir_all(*folder);
    (void)write_file(*path, text);
}

// Without a newline, find gives npos and the whole text is kept: "1.2.0\nx" and "1.2.0" both give
// "1.2.0".
std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// A release's version as the manifest gives it: a semantic version's characters.
bool is_version_text(std::string_view text) {
    return !text.empty() && text.size() <= VERSION_LIMIT &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '.' || c == '-' || c == '+';
           });
}

std::int64_t now_in_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(get_system_time().since_epoch).count();
}

}  // namespace

void hold_back_release(const AppHandle& app, const std::string& version) {
    (void)remember(HELD_THIS_RUN, version);
    // With now at 1,000,000 seconds the line ends in 1021600.
    const auto until = now_in_seconds() + static_cast<std::int64_t>(HOLD_BACK_SECONDS);
    write_memory(app, "update-held-back", version + " " + std::to_string(until) + "\n");
}

bool is_held_back(const AppHandle& app, const std::string& version) {
    if (remembers(HELD_THIS_RUN, version)) return true;
    auto text = read_memory(app, "update-held-back");
    if (!text) return false;
    const std::string_view line = first_line(*text);
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.substr(0, space) != version) return false;
    std::int64_t until = 0;
    for (char c : line.substr(space + 1)) {
        // The bound keeps until * 10 + 9 within int64. Any character other than a digit, as in
        // "1.2.0 12a", means not held back.
        if (c < '0' || c > '9' || until > (INT64_MAX - 9) / 10) return false;
        until = until * 10 + (c - '0');
    }
    return now_in_seconds() < until;
}

bool first_announcement(const AppHandle& app, const std::string& version) {
    if (!remember(ANNOUNCED_THIS_RUN, version)) return false;
    auto text = read_memory(app, "update-announced");
    // The file holds one version, so after announcing 1.3 the earlier 1.2 is forgotten across
    // starts.
    if (text && first_line(*text) == version) return false;
    write_memory(app, "update-announced", version + "\n");
    return true;
}

std::optional<FailedInstall> take_failed_install(const AppHandle& app) {
    auto path = memory_file(app, "update-failed");
    if (!path || !get_file_metadata(*path)) return std::nullopt;
    auto text = read_file_to_string(*path, FILE_LIMIT);
    // Told once: whatever stood there goes.
    (void)remove_file(*path);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    const std::string_view version = first_line(rest);
    if (!is_version_text(version)) return std::nullopt;
    // Skips the version and its newline. min keeps the prefix in range when no newline follows,
    // and the empty rest then gives the fallback reason.
    rest.remove_prefix(std::min(rest.size(), version.size() + 1));
    std::string reason = bounded_outside_text(first_line(rest), REASON_SHOWN);
    if (reason.empty()) reason = "the installer gave no reason";
    return FailedInstall{std::string(version), std::move(reason)};
}

}  // namespace tolvek
