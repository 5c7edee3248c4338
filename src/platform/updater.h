#pragma once

// The updater: checks the configured update manifest, downloads the installer
// and verifies it against the configured minisign public key before handing
// the bytes on, and starts a verified installer in the configured install
// mode. The settings come from the configuration's "updater" block.
//
// The manifest is JSON: "version" (a semantic version, one leading "v"
// allowed), optional "notes" and "pub_date" (RFC 3339), and "platforms" keyed
// "<os>-<arch>" ("linux-x86_64"), each with "url" and "signature" (Base64 of
// the whole minisign signature file). A release is offered only when its
// version is above the running one by semantic-versioning precedence (any
// other version when the block sets "allowDowngrades"); the rest of the
// manifest is read only then. A manifest that came over https may name only an
// https installer; redirects are not followed.
//
// The signature's trusted comment may name the release's version among its
// words ("version:0.2.15 file:..."): a named version must equal the
// manifest's, or the release is refused before its download, so that an older
// signed installer cannot be offered as a newer release. With the block's
// "requireSignedVersion" a comment that names no version is refused too.
//
// The installer is started as
//     <installer> --passive --target <running executable> --pid <its process id>
//                 [installerArgs...]
// ("--quiet" or "--basic-ui" in place of "--passive" for those install
// modes), from a private folder (mode 0700) of its own under $XDG_RUNTIME_DIR,
// or /tmp without one, which it removes with itself. It waits for that
// process to end before it replaces the program.
//
// The installer replaces only the per-user install that it makes under the
// XDG data folder (packaging/installer.sh): tolvek-desktop/<version>/ trees and
// tolvek-desktop/current, a link to the tree in use. A copy of that install
// takes the install's lock (tolvek-desktop/.install.lock, flock) shared when it
// launches and keeps it for its life; an installer holds it exclusively while
// it changes the install. So a start during an update waits until the new
// version is in use (and starts that one in its own place), and no installer
// changes the install while a copy of it runs. The running copy takes the lock
// exclusively for a moment to start the installer, which inherits it as
// descriptor 3, so that no start can come between the two.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async_runtime.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace tolvek {

struct UpdaterError {
    enum class Kind {
        failed,
        // The release's installer is past the download limit: the same
        // release is refused again at every try.
        installer_too_large,
    };
    std::string message;
    Kind kind = Kind::failed;
    // The version of the release that the error concerns, when it is known.
    std::string release_version = {};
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

// Registers the updater with the application. When the application starts
// the plugin, the updater reads the configuration's "updater" block into its
// settings (start_updater_plugin); a block it cannot read stops the start.
Plugin init_updater();

// The plugin's start hook: the error is the text that the framework's
// plugin-initialisation error carries.
Result<void, ShellError> start_updater_plugin(const AppHandle& app);

// A builder with the settings read at start; an error when the updater
// plugin has not started.
Result<UpdaterBuilder, UpdaterError> create_updater_builder(const AppHandle& app);
// The time limit of each request (the manifest, the installer); 30 s unless set.
void set_updater_timeout(UpdaterBuilder& builder, std::chrono::nanoseconds timeout);
// The largest installer taken; a bigger one is refused while it comes in.
// 256 MiB unless set.
void set_updater_download_limit(UpdaterBuilder& builder, std::uint64_t bytes);
Result<Updater, UpdaterError> build_updater(UpdaterBuilder builder);
// Nothing when the manifest offers no newer release.
Future<Result<std::optional<Update>, UpdaterError>> check_for_update(const Updater& updater);
// The installer's bytes, only after they verified.
Future<Result<std::string, UpdaterError>> download_update(const Update& update,
                                                          DownloadChunkHandler on_chunk,
                                                          DownloadFinishHandler on_finish);
// Starts the verified installer; on success it ends the application with exit
// code 0 (exit_app) and returns. An error leaves the program running.
Result<void, UpdaterError> install_update(const AppHandle& app, const Update& update,
                                          const std::string& installer_bytes);
std::string format_updater_error(const UpdaterError& error);

// Whether the installer can put a release in the place of the running
// program: only the per-user install's copy in use can be replaced. The error
// says why not (a package's /usr/bin/tolvek, a build folder's program).
Result<void, UpdaterError> can_install_update();

// One path that an interrupted update left behind, removed or not.
struct UpdateLeftover {
    std::string path;
    std::optional<std::string> error;  // why it is still there
};
// Removes what an interrupted update left: trees of the per-user install that
// are not in use, half-unpacked ones, and installers' folders that no process
// holds open. Only a copy of the per-user install that holds the install's
// lock looks; for any other copy there is nothing.
std::vector<UpdateLeftover> clear_update_leftovers();

}  // namespace tolvek
