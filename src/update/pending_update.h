#pragma once

// The update task and the pending-update slot: one pass asks the updater for
// a newer release, downloads its verified installer unless that release
// already waits, and parks it in PENDING_UPDATE until the user installs it.

#include <optional>
#include <string>

#include "platform/async_runtime.h"
#include "platform/shell.h"
#include "platform/system.h"
#include "platform/updater.h"

namespace tolvek {

// One downloaded release, ready to install. Moved whole, never copied.
struct PendingUpdate {
    Update update;
    std::string installer_bytes;  // the whole installer, its signature verified
};

using PendingUpdateSlot = Guarded<std::optional<PendingUpdate>>;

// At most one pending update. Written by the update loop, taken by the tray's
// "Restart to update" on the main thread and put back by the install thread.
// A broken lock makes the slot unusable: reads and takes find nothing, stores
// and put-backs drop what they were given.
extern PendingUpdateSlot& PENDING_UPDATE;

// The version text of the waiting release, if any.
std::optional<std::string> read_pending_version(PendingUpdateSlot& slot = PENDING_UPDATE);
// Replaces whatever waits.
void store_pending_update(PendingUpdate update, PendingUpdateSlot& slot = PENDING_UPDATE);
// Moves the waiting release out, leaving the slot empty.
std::optional<PendingUpdate> take_pending_update(PendingUpdateSlot& slot = PENDING_UPDATE);
// After an installer that did not start; replaces whatever waits by then.
void put_back_pending_update(PendingUpdate update, PendingUpdateSlot& slot = PENDING_UPDATE);

// A newer release that one pass found.
struct FoundRelease {
    std::string version;
    // Why this copy cannot install it, so that nothing was downloaded; nothing
    // when it was downloaded and now waits in PENDING_UPDATE.
    std::optional<std::string> not_installable;
};

// One pass: an updater error; nothing (no newer release, it already waits,
// or it is held back after its update failed); or the release found.
using UpdateCheckResult = Result<std::optional<FoundRelease>, UpdaterError>;
Future<UpdateCheckResult> check_and_download(const AppHandle& app);

}  // namespace tolvek
