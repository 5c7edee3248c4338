#pragma once

// The updater's inner pieces, shared by its files and read by its tests: the
// release version rules, the manifest's date form, minisign keys and
// signatures, and the records behind the updater's handles.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "platform/semver.h"
#include "platform/updater.h"
#include "platform/updater_settings.h"
#include "platform/url.h"

namespace tolvek::updater_detail {

// Installers past this size are refused while they come in.
inline constexpr std::uint64_t DEFAULT_DOWNLOAD_LIMIT = 256ull * 1024 * 1024;
// Until the builder is told otherwise.
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{30};

UpdaterError make_error(std::string message);

// "<os>-<arch>" of the running build: the key of the manifest's platforms.
std::string_view updater_target();

// A release version: a semantic version, with one leading "v" allowed.
Result<SemanticVersion, UpdaterError> parse_release_version(std::string_view text);
// Semantic-versioning precedence: negative, zero or positive as a is below,
// equal to or above b. Build metadata is ignored.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// RFC 3339 date-time: "1985-04-12T23:20:50.52Z", "1996-12-19T16:39:57-08:00".
bool is_rfc3339_date_time(std::string_view text);

// ---- minisign ---------------------------------------------------------------

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

// From the Base64 text of the whole two-line public-key file.
Result<MinisignPublicKey, UpdaterError> parse_minisign_public_key(std::string_view base64_file);
// Checks data against the Base64 text of the whole signature file: the key
// id, the signature over the data (plain, or over its BLAKE2b-512 for the
// pre-hashed form) and the global signature over the trusted comment, which
// it gives back.
Result<std::string, UpdaterError> verify_minisign_signature(const MinisignPublicKey& key,
                                                            std::string_view base64_signature_file,
                                                            std::string_view data);
// The trusted comment of a signature file made with the key, once its global
// signature verified; the data is not looked at.
Result<std::string, UpdaterError> read_trusted_comment(const MinisignPublicKey& key,
                                                       std::string_view base64_signature_file);
// The key id as minisign prints it.
std::string format_key_id(const KeyId& id);

// Base64 (standard alphabet, padded); surrounding whitespace is dropped.
std::optional<std::string> decode_base64(std::string_view text);

// ---- Records ----------------------------------------------------------------

// What a release needs of the updater's settings to be downloaded and run.
struct ReleaseSettings {
    MinisignPublicKey public_key;
    std::chrono::nanoseconds timeout{DEFAULT_TIMEOUT};
    std::uint64_t download_limit = DEFAULT_DOWNLOAD_LIMIT;
    WindowsInstallMode install_mode = WindowsInstallMode::passive;
    std::vector<std::string> installer_args;
    bool require_signed_version = false;
};

// A manifest's answer for this platform, before it is compared with the
// running version.
struct ManifestRelease {
    SemanticVersion version;
    std::string version_text;  // as written, without its leading "v"
    std::string url;
    std::string signature;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

// Whether a release of the version is offered to the running one: above it,
// or any other version when downgrades are allowed.
bool is_offered(const SemanticVersion& release, const SemanticVersion& running,
                bool allow_downgrades);

// The manifest's release for this platform; nothing when its version is not
// offered, in which case nothing but the version is read.
Result<std::optional<ManifestRelease>, UpdaterError> read_manifest(std::string_view text,
                                                                   const SemanticVersion& running,
                                                                   bool allow_downgrades);

// A signed version: when the verified trusted comment of a signature names a
// version ("version:<semver>" among its words, split at spaces and tabs), it
// must be the manifest's; a comment without one is refused only when the
// updater's settings require it (requireSignedVersion).
Result<void, UpdaterError> check_signed_version(std::string_view trusted_comment,
                                                const SemanticVersion& offered, bool required);

// The installer's address as the manifest gives it: http or https, and https
// when the manifest itself came over https.
Result<Url, UpdaterError> read_installer_address(const Url& endpoint, std::string_view text);

// The installer's arguments for an install mode.
std::vector<std::string> installer_arguments(WindowsInstallMode mode,
                                             const std::string& target_executable,
                                             std::uint32_t target_pid,
                                             const std::vector<std::string>& extra);

// Writes the verified installer into a private folder of its own and starts
// it there in the release's install mode, naming the running program and
// its process id. Nothing is left behind when it cannot be started.
Result<void, UpdaterError> start_installer(const Update& update,
                                           const std::string& installer_bytes);

// ---- The per-user install ------------------------------------------------------

// The per-user install's folder: $XDG_DATA_HOME when it is absolute, else
// ~/.local/share, joined with "tolvek-desktop", as the installer finds it.
// Nothing when neither names a folder.
std::optional<std::string> per_user_install_folder();

// Where a program file stands in the per-user install at prefix.
enum class CopyKind {
    elsewhere,   // not a program of the install
    current,     // the file that prefix/current/bin/tolvek names
    older_tree,  // prefix/<name>/bin/tolvek of a tree no longer in use
};
CopyKind locate_copy(const std::string& program, const std::string& prefix);

// The paths that the processes of this user run, map, hold open or work in,
// as /proc shows them: a snapshot.
std::vector<std::string> paths_in_use();
// What an interrupted update can leave in the install at prefix and below the
// installers' folders' bases, minus what in_use (paths_in_use) touches: trees
// other than the one in use, ".unpacking-*" and ".current-new", and this
// user's "tolvek-update-XXXXXX" folders. Sorted.
std::vector<std::string> find_update_leftovers(const std::string& prefix,
                                               const std::vector<std::string>& runtime_bases,
                                               const std::vector<std::string>& in_use);

// Whether an installer is at work: a process holds one of this user's
// "tolvek-update-XXXXXX" folders below the bases open (in_use, paths_in_use).
bool installer_at_work(const std::vector<std::string>& runtime_bases,
                       const std::vector<std::string>& in_use);

// The launch of a copy of the per-user install (the updater plugin's launch
// hook): takes the install's lock shared, waiting while an installer holds it,
// and then, when an update has put another tree in use, starts the install's
// current program in place of this one (exec). Nothing for any other copy.
void join_per_user_install();
// Whether this process holds the install's lock (join_per_user_install).
bool holds_install_lock();
// For the installer's start: the lock exclusive, once the starts that hold it
// too have ended; false when they did not within the patience (the lock is
// then held shared again). The descriptor to pass on, or -1 when this process
// holds no lock.
Result<int, UpdaterError> make_install_lock_exclusive(std::chrono::milliseconds patience);
// Back to shared, when no installer took the lock over.
void make_install_lock_shared();

}  // namespace tolvek::updater_detail

namespace tolvek {

struct UpdaterBuilder::Impl {
    UpdaterSettings settings;
    SemanticVersion running_version;
    std::chrono::nanoseconds timeout{updater_detail::DEFAULT_TIMEOUT};
    std::uint64_t download_limit = updater_detail::DEFAULT_DOWNLOAD_LIMIT;
};

struct Updater::Impl {
    UpdaterSettings settings;
    updater_detail::MinisignPublicKey public_key;
    SemanticVersion running_version;
    std::chrono::nanoseconds timeout{updater_detail::DEFAULT_TIMEOUT};
    std::uint64_t download_limit = updater_detail::DEFAULT_DOWNLOAD_LIMIT;
};

struct Update::Impl {
    updater_detail::ReleaseSettings settings;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

}  // namespace tolvek
