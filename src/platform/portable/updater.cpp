// The updater on the portable HTTP client: the manifest check, the download
// that hands bytes on only once they verified, and the start of the
// installer from a private folder. What needs the running application is
// the plugin's (updater_plugin.cpp).

#include "platform/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/portable/system_internal.h"
#include "platform/portable/updater_internal.h"
#include "platform/system.h"
#include "platform/url.h"

namespace tolvek {

namespace {

using updater_detail::make_error;

// The status of an answer below 400 that still is not the document asked for;
// nothing for 200. Redirects are not followed.
std::optional<std::string> unexpected_status(int status) {
    // 302 gives "status 302 (redirects are not followed)"; 404 gives "status 404".
    if (status == 200) return std::nullopt;
    std::string text = "status " + std::to_string(status);
    if (status >= 300 && status < 400) text += " (redirects are not followed)";
    return text;
}

// Sends a GET with the updater's timeout and turns a transport failure, any status but 200, or an
// unreadable body into an UpdaterError. Parsing and the comparison with the running version are
// left to read_manifest, whose empty optional means there is no release to offer.
Result<std::optional<updater_detail::ManifestRelease>, UpdaterError> fetch_manifest(
    const Updater::Impl& updater, const Url& endpoint) {
    HttpRequest request =
        create_get_request(create_http_agent(updater.timeout), serialize_url(endpoint));
    (void)set_request_header(request, "Accept", "application/json");
    auto response = send_request(std::move(request));
    if (!response) {
        return fail(make_error("the update manifest could not be fetched: " +
                               format_http_error(response.error())));
    }
    if (auto status = unexpected_status(response->status)) {
        return fail(make_error("the update manifest answered with " + *status));
    }
    auto text = read_response_text(std::move(*response));
    if (!text) {
        return fail(make_error("the update manifest could not be read: " +
                               format_http_error(text.error())));
    }
    return updater_detail::read_manifest(*text, updater.running_version,
                                         updater.settings.allow_downgrades);
}

// Turns the manifest's release into an Update, or an empty optional when there is none. The
// installer address is read together with the endpoint it came from.
Result<std::optional<Update>, UpdaterError> check_endpoint(const Updater::Impl& updater,
                                                           const Url& endpoint) {
    auto fetched = fetch_manifest(updater, endpoint);
    if (!fetched) return fail(std::move(fetched.error()));
    // No release is a success, not an error, so check_for_update stops at this endpoint.
    if (!fetched->has_value()) return std::optional<Update>();
    updater_detail::ManifestRelease& release = **fetched;

    auto url = updater_detail::read_installer_address(endpoint, release.url);
    if (!url) return fail(std::move(url.error()));
    // An older signed installer offered under a newer version is refused
    // before anything is downloaded. A signature that does not verify is
    // told by the download, which checks it whole.
    if (auto comment =
            updater_detail::read_trusted_comment(updater.public_key, release.signature)) {
        auto signed_version = updater_detail::check_signed_version(
            *comment, release.version, updater.settings.require_signed_version);
        if (!signed_version) return fail(std::move(signed_version.error()));
    }

    // The Update gets its own copy of the key, limits and install settings, so downloading and
    // installing need nothing more from the Updater.
    Update update;
    update.version = std::move(release.version_text);
    update.download_url = serialize_url(*url);
    update.signature = std::move(release.signature);
    update.impl = std::make_shared<Update::Impl>();
    update.impl->settings.public_key = updater.public_key;
    update.impl->settings.timeout = updater.timeout;
    update.impl->settings.download_limit = updater.download_limit;
    update.impl->settings.install_mode = updater.settings.windows.install_mode;
    update.impl->settings.installer_args = updater.settings.windows.installer_args;
    update.impl->settings.require_signed_version = updater.settings.require_signed_version;
    update.impl->notes = std::move(release.notes);
    update.impl->pub_date = std::move(release.pub_date);
    return std::optional<Update>(std::move(update));
}

// Downloads the whole installer into memory, capped at download_limit, reporting each piece to
// on_chunk and the end to on_finish. The signature is then checked over all the bytes, and the
// bytes are returned only when it and the signed version both hold. on_finish fires before that
// check, so it also fires for a download that is refused afterwards.
Result<std::string, UpdaterError> download_and_verify(const Update& update,
                                                      const DownloadChunkHandler& on_chunk,
                                                      const DownloadFinishHandler& on_finish) {
    if (!update.impl) return fail(make_error("the update record carries no updater settings"));
    const auto& settings = update.impl->settings;

    HttpRequest request =
        create_get_request(create_http_agent(settings.timeout), update.download_url);
    (void)set_request_header(request, "Accept", "application/octet-stream");
    request.body_limit = settings.download_limit;
    // An empty on_chunk is skipped, so a caller may pass no progress handler.
    request.on_body_piece = [&on_chunk](std::size_t length, std::optional<std::uint64_t> total) {
        if (on_chunk) on_chunk(length, total);
    };
    auto response = send_request(std::move(request));
    if (!response) {
        return fail(make_error("the installer could not be downloaded: " +
                               format_http_error(response.error())));
    }
    if (auto status = unexpected_status(response->status)) {
        return fail(make_error("the installer download answered with " + *status));
    }
    auto bytes = read_response_bytes(std::move(*response));
    if (!bytes) {
        // A size refusal gets its own kind and the offered version, so a caller can tell it from a
        // broken transfer; for example, a 60 MB installer against a 50 MB limit lands here.
        if (bytes.error().kind == HttpError::Kind::too_large) {
            UpdaterError error = make_error("the installer is larger than " +
                                            std::to_string(settings.download_limit) + " bytes");
            error.kind = UpdaterError::Kind::installer_too_large;
            error.release_version = update.version;
            return fail(std::move(error));
        }
        return fail(
            make_error("the installer download broke off: " + format_http_error(bytes.error())));
    }
    if (on_finish) on_finish();

    auto comment =
        updater_detail::verify_minisign_signature(settings.public_key, update.signature, *bytes);
    if (!comment) return fail(std::move(comment.error()));
    // The record's fields are open to change after the check: its version is
    // held to the signature again.
    auto version = updater_detail::parse_release_version(update.version);
    if (!version) return fail(std::move(version.error()));
    auto signed_version =
        updater_detail::check_signed_version(*comment, *version, settings.require_signed_version);
    if (!signed_version) return fail(std::move(signed_version.error()));
    return std::move(*bytes);
}

// ---- Installing ---------------------------------------------------------------

// A later start holds the install's lock only while it hands its arguments over.
constexpr std::chrono::seconds INSTALL_LOCK_PATIENCE{10};

// Formats an errno code with no path attached.
std::string errno_text(int code) { return format_io_error(IoError{code, ""}); }

// A folder of our own: mkdtemp makes it 0700, and no one else can have made it.
Result<std::string, UpdaterError> make_private_folder() {
    // /tmp is used unless XDG_RUNTIME_DIR is set to an absolute path that names a directory; a
    // relative or missing value falls back to /tmp.
    std::string base = "/tmp";
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        auto metadata = get_file_metadata(runtime);
        if (metadata && metadata->is_directory) base = runtime;
    }
    // mkdtemp rewrites the six X's in place, so on success pattern holds the created folder's
    // path.
    std::string pattern = join_path(base, "tolvek-update-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail(make_error("the installer's folder could not be made: " + errno_text(errno)));
    }
    return pattern;
}

// O_EXCL with O_NOFOLLOW makes the open fail if anything, a link included, already has the name,
// so the bytes only reach a file this call created. The first failure wins: fchmod, then the
// write, then close, whose error counts only when nothing failed before it.
Result<void, UpdaterError> write_installer(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0) {
        return fail(make_error("the installer could not be written: " + errno_text(errno)));
    }
    int failure = 0;
    // The umask may have taken the owner's execute bit.
    if (::fchmod(fd, 0700) != 0) failure = errno;
    if (failure == 0) failure = posix::write_all(fd, bytes);
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) {
        return fail(make_error("the installer could not be written: " + errno_text(failure)));
    }
    return {};
}

}  // namespace

// The builder must carry an impl; it is written without a check.
void set_updater_timeout(UpdaterBuilder& builder, std::chrono::nanoseconds timeout) {
    builder.impl->timeout = timeout;
}

void set_updater_download_limit(UpdaterBuilder& builder, std::uint64_t bytes) {
    builder.impl->download_limit = bytes;
}

// Refuses an empty builder, a list with no endpoints, or a public key that does not parse. The
// settings and the parsed key go into a new shared Impl, so later changes to the builder do not
// reach the Updater.
Result<Updater, UpdaterError> build_updater(UpdaterBuilder builder) {
    if (!builder.impl) return fail(make_error("the updater builder is empty"));
    const UpdaterSettings& settings = builder.impl->settings;
    if (settings.endpoints.empty()) return fail(make_error("the updater has no endpoint"));
    auto key = updater_detail::parse_minisign_public_key(settings.pubkey);
    if (!key) return fail(std::move(key.error()));

    Updater updater;
    updater.impl = std::make_shared<Updater::Impl>();
    updater.impl->settings = settings;
    updater.impl->public_key = *key;
    updater.impl->running_version = builder.impl->running_version;
    updater.impl->timeout = builder.impl->timeout;
    updater.impl->download_limit = builder.impl->download_limit;
    return updater;
}

// The task holds a shared pointer to the Impl, which keeps it alive while the check runs. An
// endpoint that fails passes the turn on: if A times out and B reports no release, the result is
// B's empty optional. If every endpoint fails, the last error is returned.
Future<Result<std::optional<Update>, UpdaterError>> check_for_update(const Updater& updater) {
    return Future<Result<std::optional<Update>, UpdaterError>>(
        [impl = updater.impl]() -> Result<std::optional<Update>, UpdaterError> {
            if (!impl) return fail(make_error("the updater was not built"));
            // The endpoints in order: the first that answers decides.
            UpdaterError last_error = make_error("the updater has no endpoint");
            for (const Url& endpoint : impl->settings.endpoints) {
                auto found = check_endpoint(*impl, endpoint);
                if (found) return found;
                last_error = std::move(found.error());
            }
            return fail(std::move(last_error));
        });
}

// The Update is copied into the task and the handlers are moved there, so the future needs nothing
// from the caller.
Future<Result<std::string, UpdaterError>> download_update(const Update& update,
                                                          DownloadChunkHandler on_chunk,
                                                          DownloadFinishHandler on_finish) {
    return Future<Result<std::string, UpdaterError>>(
        [update, on_chunk = std::move(on_chunk), on_finish = std::move(on_finish)] {
            return download_and_verify(update, on_chunk, on_finish);
        });
}

namespace updater_detail {

// Gets the program's path, writes the installer into a private folder under a fixed name, takes
// the install lock exclusively, and starts the installer with the target path and this process's
// id. After the folder exists, any failure removes the file and then the folder. On success both
// are left for the installer.
Result<void, UpdaterError> start_installer(const Update& update,
                                           const std::string& installer_bytes) {
    // Without an impl the installer runs in passive mode with no extra arguments.
    const WindowsInstallMode mode =
        update.impl ? update.impl->settings.install_mode : WindowsInstallMode::passive;
    const std::vector<std::string> extra =
        update.impl ? update.impl->settings.installer_args : std::vector<std::string>();

    // Asked first, so that a failure here leaves nothing to clean up.
    auto target = get_current_exe_path();
    if (!target) {
        return fail(
            make_error("the program's own path is unknown: " + format_io_error(target.error())));
    }
    auto folder = make_private_folder();
    if (!folder) return fail(std::move(folder.error()));
    // A fixed name: nothing from the server becomes part of a path.
    const std::string installer = join_path(*folder, "installer");
    // Removing the file first lets rmdir find the folder empty.
    auto cleanup = [&] {
        (void)remove_file(installer);
        ::rmdir(folder->c_str());
    };

    if (auto written = write_installer(installer, installer_bytes); !written) {
        cleanup();
        return fail(written.error());
    }
    // The installer takes the install's lock over from this copy, so that no
    // start comes between this copy's end and the installer's work.
    auto lock = make_install_lock_exclusive(INSTALL_LOCK_PATIENCE);
    if (!lock) {
        cleanup();
        return fail(std::move(lock.error()));
    }
    const auto args = installer_arguments(mode, *target, get_current_process_id(), extra);
    // A negative lock is no descriptor to hand over, so the installer gets only 0-2. Otherwise the
    // lock's descriptor becomes its descriptor 3.
    auto started =
        *lock < 0 ? spawn_process(installer, args) : posix::spawn_passing(installer, args, *lock);
    if (!started) {
        // This copy keeps running, so it takes the lock back as shared before it reports the
        // failure.
        make_install_lock_shared();
        cleanup();
        return fail(
            make_error("the installer could not be started: " + format_io_error(started.error())));
    }
    return {};
}

}  // namespace updater_detail

// Only the message is shown; kind and release_version are left out.
std::string format_updater_error(const UpdaterError& error) { return error.message; }

}  // namespace tolvek
