#pragma once

// What the self-update keeps in mind beyond one check, so that nothing is
// offered or told twice: a release whose update failed (its install, or its
// installer's size) is held back for the rest of the run and, across starts,
// for one check period; a release that this copy leaves to its package
// manager is announced once. Both are one-line files beside the marker files
// in the roaming application-data folder ("update-held-back",
// "update-announced"), and the installer leaves its account of a failed
// install there ("update-failed").

#include <cstdint>
#include <optional>
#include <string>

#include "platform/shell.h"

namespace tolvek {

// A check period: a held-back release is offered again after it.
inline constexpr std::uint64_t HOLD_BACK_SECONDS = 21'600;

// From now on the release is not offered: for the rest of this run, and to
// later starts until HOLD_BACK_SECONDS have passed.
void hold_back_release(const AppHandle& app, const std::string& version);
bool is_held_back(const AppHandle& app, const std::string& version);

// True the first time a release is announced to this copy (at this or an
// earlier start), and marks it announced.
bool first_announcement(const AppHandle& app, const std::string& version);

// The installer's account of the install that failed last: which release, and
// why. Taken: the file is removed. Its text is bounded and cleaned.
struct FailedInstall {
    std::string version;
    std::string reason;
};
std::optional<FailedInstall> take_failed_install(const AppHandle& app);

}  // namespace tolvek
