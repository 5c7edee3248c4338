#include "update/pending_update.h"

#include <chrono>
#include <utility>

#include "update/update_memory.h"

namespace tolvek {

// Leaked: the install thread may still put an update back while the process ends.
PendingUpdateSlot& PENDING_UPDATE = *new PendingUpdateSlot;

std::optional<std::string> read_pending_version(PendingUpdateSlot& slot) {
    auto lock = lock_mutex(slot);
    if (lock.broken() || !lock->has_value()) return std::nullopt;
    return (*lock)->update.version;
}

void store_pending_update(PendingUpdate update, PendingUpdateSlot& slot) {
    std::optional<PendingUpdate> replaced;
    {
        auto lock = lock_mutex(slot);
        if (lock.broken()) return;  // the given update is dropped on return
        replaced = std::exchange(*lock, std::move(update));
    }
    // The older installer is freed outside the lock.
}

std::optional<PendingUpdate> take_pending_update(PendingUpdateSlot& slot) {
    auto lock = lock_mutex(slot);
    if (lock.broken()) return std::nullopt;
    return std::exchange(*lock, std::nullopt);
}

void put_back_pending_update(PendingUpdate update, PendingUpdateSlot& slot) {
    store_pending_update(std::move(update), slot);
}

Future<UpdateCheckResult> check_and_download(const AppHandle& app) {
    return Future<UpdateCheckResult>([app]() -> UpdateCheckResult {
        auto builder = create_updater_builder(app);
        if (!builder) return fail(std::move(builder.error()));
        set_updater_timeout(*builder, std::chrono::seconds(300));
        auto updater = build_updater(std::move(*builder));
        if (!updater) return fail(std::move(updater.error()));

        auto found = block_on(check_for_update(*updater));
        if (!found) return fail(std::move(found.error()));
        if (!found->has_value()) return std::optional<FoundRelease>();
        Update update = std::move(**found);

        // Byte for byte: a release that already waits is not fetched again.
        if (read_pending_version() == update.version) return std::optional<FoundRelease>();
        // Its update failed lately: trying again at once would fail the same way.
        if (is_held_back(app, update.version)) return std::optional<FoundRelease>();
        // Only the per-user install takes the installer; any other copy is
        // updated by whatever installed it.
        if (auto installable = can_install_update(); !installable) {
            return std::optional<FoundRelease>(
                FoundRelease{std::move(update.version), format_updater_error(installable.error())});
        }

        auto bytes = block_on(download_update(
            update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {}));
        if (!bytes) {
            if (bytes.error().kind == UpdaterError::Kind::installer_too_large) {
                hold_back_release(app, update.version);
            }
            return fail(std::move(bytes.error()));
        }

        std::string version = update.version;
        store_pending_update(PendingUpdate{std::move(update), std::move(*bytes)});
        return std::optional<FoundRelease>(FoundRelease{std::move(version), std::nullopt});
    });
}

}  // namespace tolvek
