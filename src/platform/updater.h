#pragma once

// The updater: checks the configured update manifest, downloads the installer
// and verifies it against the configured minisign public key before handing
// the bytes on, and starts a verified installer in the configured install
// mode. The settings come from the configuration's "updater" block.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/async_runtime.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace tolvek {

struct UpdaterError {
    std::string message;
};

class UpdaterBuilder {
public:
    struct Impl;
    std::shared_ptr<Impl> impl;
};

class Updater {
public:
    struct Impl;
    std::shared_ptr<Impl> impl;
};

// One release that the manifest offers: its version text and what the
// updater needs to download, verify and install it.
struct Update {
    std::string version;
    std::string download_url;
    std::string signature;  // Base64 of the minisign signature file
    struct Impl;
    std::shared_ptr<Impl> impl;
};

using DownloadChunkHandler =
    std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total)>;
using DownloadFinishHandler = std::function<void()>;

// Registers the updater with the application, reading the configuration's
// "updater" block.
Plugin init_updater();

Result<UpdaterBuilder, UpdaterError> create_updater_builder(const AppHandle& app);
void set_updater_timeout(UpdaterBuilder& builder, std::chrono::nanoseconds timeout);
Result<Updater, UpdaterError> build_updater(UpdaterBuilder builder);
// Nothing when the manifest offers no newer release.
Future<Result<std::optional<Update>, UpdaterError>> check_for_update(const Updater& updater);
// The installer's bytes, only after they verified.
Future<Result<std::string, UpdaterError>> download_update(const Update& update,
                                                         DownloadChunkHandler on_chunk,
                                                         DownloadFinishHandler on_finish);
// Starts the verified installer; on success the process ends with exit code 0.
Result<void, UpdaterError> install_update(const AppHandle& app, const Update& update,
                                          const std::string& installer_bytes);
std::string format_updater_error(const UpdaterError& error);

}  // namespace tolvek
