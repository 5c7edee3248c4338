#pragma once

// What a later start sends the running instance over the single-instance
// socket, and the folder the socket lives in.
//
// A message is the magic "TLVK", the payload's length (32 bits, little
// endian) and the payload: the number of arguments, each argument, the
// working directory and the launch's id, each as a length and its bytes. The
// running instance answers "OK" once it has taken the message over.
//
// A later start that waits in vain for the answer tries again with the same
// id, so that the running instance, which serves a launch only while its
// sender waits and each id once, runs its handler once per start.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tolvek::desktop {

inline constexpr std::string_view LAUNCH_MAGIC = "TLVK";
inline constexpr std::size_t LAUNCH_HEADER_SIZE = 8;
// Far above any real command line; a peer cannot make the reader hold more.
inline constexpr std::size_t MAX_LAUNCH_PAYLOAD = 1024 * 1024;
inline constexpr std::uint32_t MAX_LAUNCH_ARGUMENTS = 4096;
inline constexpr std::string_view LAUNCH_ACK = "OK";
inline constexpr std::size_t MAX_LAUNCH_ID = 64;

struct LaunchMessage {
    std::vector<std::string> arguments;
    std::string working_directory;
    std::string id;  // random, the same in every try of one start
    friend bool operator==(const LaunchMessage&, const LaunchMessage&) = default;
};

// Nothing when the message would be larger than the reader accepts.
std::optional<std::string> encode_launch_message(const LaunchMessage& message);
// The payload length from a header, or nothing for a wrong magic or a length
// above the limit.
std::optional<std::size_t> read_launch_header(std::string_view header);
// Nothing unless the payload is exactly one well-formed message.
std::optional<LaunchMessage> decode_launch_payload(std::string_view payload);

struct PrivateFolderError {
    std::string message;
};

// The folder exists, is a directory (not a link to one), belongs to the user
// and is closed to everyone else.
Result<void, PrivateFolderError> check_private_folder(const std::string& path, uid_t owner);

// The folder, created with mode 0700 when it is missing (the user's own that
// others may use is closed to 0700), then checked as above.
Result<void, PrivateFolderError> make_private_folder(const std::string& path);

// The first of the places that is private and leaves room in a socket's
// address for a name of longest_name bytes: the runtime folder when it is an
// absolute path (the user's own that others may use is closed to 0700), else
// the first fallback that make_private_folder can make or finds private. A
// place too long for a socket's path is passed over as an unset one is. The
// error names each place and why it was not taken.
Result<std::string, PrivateFolderError> private_folder_among(
    const std::optional<std::string>& runtime_dir, const std::vector<std::string>& fallbacks,
    std::size_t longest_name);

// $XDG_RUNTIME_DIR when it is absolute, private and short enough, else
// /tmp/tolvek-<uid>, else (when another user holds that name, say) the
// folder "tolvek-runtime" in $XDG_CACHE_HOME or ~/.cache.
Result<std::string, PrivateFolderError> runtime_folder(std::size_t longest_name);

}  // namespace tolvek::desktop
