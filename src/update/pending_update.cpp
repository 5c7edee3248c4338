#include "update/pending_update.h"

#include <chrono>
#include <utility>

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
        if (!found->has_value()) return std::optional<std::string>();
        Update update = std::move(**found);

        // Byte for byte: a release that already waits is not fetched again.
        if (read_pending_version() == update.version) return std::optional<std::string>();

        auto bytes = block_on(download_update(
            update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {}));
        if (!bytes) return fail(std::move(bytes.error()));

        std::string version = update.version;
        store_pending_update(PendingUpdate{std::move(update), std::move(*bytes)});
        return std::optional<std::string>(std::move(version));
    });
}

}  // namespace tolvek
