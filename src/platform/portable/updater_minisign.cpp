// minisign keys and signatures, checked with libsodium. A signature file is
// four lines: an untrusted comment, the Base64 of the algorithm ("Ed": the
// file itself is signed, "ED": its BLAKE2b-512 is), the key id and the
// signature, the trusted comment, and the Base64 of the global signature over
// the signature and the trusted comment's text.
//
// The build compiles this file on its own, with the URL library, into the
// tool that checks the update key setting; it needs nothing else of the
// updater.

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/portable/updater_internal.h"

namespace tolvek::updater_detail {

namespace {

// The untrusted prefix is matched without a trailing space, but the trusted one includes its
// space, which is cut off so that the stored comment is just the text the global signature covers.
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// Decoded sizes of the key and signature lines: two algorithm bytes, the eight-byte key id, then
// the Ed25519 key (32 bytes, so 42 in all) or the signature (64 bytes, so 74 in all).
constexpr std::size_t KEY_BYTES = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t SIGNATURE_BYTES = 2 + 8 + crypto_sign_BYTES;

// sodium_init runs once even when several threads arrive together; its result is cached, so a
// failed start stays failed for the whole process. Every public entry below checks this before
// touching libsodium.
bool start_sodium() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    return ready;
}

// An all-blank or empty text gives an empty view, which is how only_blank_after spots blank lines.
std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// The lines of a file, a final line feed ending the last line, CR LF taken
// as a line end too.
std::vector<std::string_view> lines_of(std::string_view text) {
    // For example "a\r\nb\n" gives {"a", "b"} and "a\n\nb" gives {"a", "", "b"}: a final line feed
    // adds no empty line, because the loop stops once the text is used up, and an empty text gives
    // no lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Nothing but blank lines may follow the lines that count.
bool only_blank_after(const std::vector<std::string_view>& lines, std::size_t count) {
    // Callers check lines.size() against count first; if count is past the end the loop does not
    // run and the answer is true.
    for (std::size_t i = count; i < lines.size(); ++i) {
        if (!trim(lines[i]).empty()) return false;
    }
    return true;
}

// substr clamps to the text's length, so a text shorter than the prefix just compares unequal
// instead of throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// libsodium takes unsigned char pointers; the pointer is only good while the viewed text lives.
const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

UpdaterError make_error(std::string message) { return UpdaterError{std::move(message)}; }

// Whitespace is dropped only at the ends; interior whitespace fails, since no characters are
// passed to be ignored.
std::optional<std::string> decode_base64(std::string_view text) {
    if (!start_sodium()) return std::nullopt;
    text = trim(text);
    // Each four Base64 characters give at most three bytes, plus three bytes of slack: 56
    // characters get a 45-byte buffer for at most 42 bytes.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // The decoder may stop early at a character it cannot read, so the end pointer must reach the
    // end of the text or trailing junk would pass.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// Bytes are written last to first, two upper-case hex digits each, so the id is always 16
// characters: {0x01, 0x02, ..., 0x08} prints as "0807060504030201".
std::string format_key_id(const KeyId& id) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // minisign prints the id as a little-endian number.
    for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
        out += HEX[*byte >> 4];
        out += HEX[*byte & 0xf];
    }
    return out;
}

// The setting is Base64 of the whole key file, so it is decoded twice: the outer text into the two
// lines, then the second line into the key bytes.
Result<MinisignPublicKey, UpdaterError> parse_minisign_public_key(std::string_view base64_file) {
    if (!start_sodium()) return fail(make_error("the signature library could not start"));
    const auto file = decode_base64(base64_file);
    if (!file) return fail(make_error("the update public key is not Base64 text"));
    const auto lines = lines_of(*file);
    // Extra lines are allowed only if blank, so a file with a trailing newline or empty lines
    // still parses.
    if (lines.size() < 2 || !only_blank_after(lines, 2)) {
        return fail(make_error("the update public key is not a two-line minisign key file"));
    }
    if (!starts_with(lines[0], UNTRUSTED_PREFIX)) {
        return fail(
            make_error("the update public key's first line is not an \"untrusted comment:\" line"));
    }
    const auto key = decode_base64(lines[1]);
    if (!key) return fail(make_error("the update public key's key line is not Base64 text"));
    if (key->size() != KEY_BYTES) {
        return fail(make_error("the update public key's key line is not a minisign key: it holds " +
                               std::to_string(key->size()) + " bytes, not " +
                               std::to_string(KEY_BYTES) + " (\"Ed\", the key id, the key)"));
    }
    // Keys accept only "Ed"; the pre-hashed "ED" form exists only for signatures, which
    // read_signature_file accepts in either form.
    if (key->compare(0, 2, "Ed") != 0) {
        return fail(make_error(
            "the update public key is not an Ed25519 minisign key: its algorithm is not \"Ed\""));
    }
    MinisignPublicKey parsed;
    // Bytes 2 to 9 are the key id and bytes 10 to 41 the Ed25519 key, matching KEY_BYTES.
    std::memcpy(parsed.key_id.data(), key->data() + 2, parsed.key_id.size());
    std::memcpy(parsed.key.data(), key->data() + 10, parsed.key.size());
    return parsed;
}

namespace {

// A signature file taken apart; nothing in it is trusted yet.
struct SignatureFile {
    // algorithm is a view onto the first two bytes of signature, not a copy of its own.
    std::string signature;  // "Ed" or "ED", the key id, the signature
    std::string_view algorithm;
    KeyId signer{};
    std::string trusted_comment;
    std::string global_signature;
};

// Checks only the file's shape and sizes; no signature is verified here, so the result is used
// only after check_signer and the libsodium checks below.
Result<SignatureFile, UpdaterError> read_signature_file(std::string_view base64_signature_file) {
    if (!start_sodium()) return fail(make_error("the signature library could not start"));
    const auto file = decode_base64(base64_signature_file);
    if (!file) return fail(make_error("the installer's signature is not Base64 text"));
    const auto lines = lines_of(*file);
    if (lines.size() < 4 || !only_blank_after(lines, 4)) {
        return fail(make_error("the installer's signature is not a four-line minisign file"));
    }
    if (!starts_with(lines[0], UNTRUSTED_PREFIX)) {
        return fail(make_error(
            "the installer's signature does not start with an \"untrusted comment:\" line"));
    }
    SignatureFile parsed;
    auto signature = decode_base64(lines[1]);
    if (!signature || signature->size() != SIGNATURE_BYTES) {
        return fail(make_error("the installer's signature line is not a minisign signature"));
    }
    parsed.signature = std::move(*signature);
    parsed.algorithm = std::string_view(parsed.signature).substr(0, 2);
    if (parsed.algorithm != "Ed" && parsed.algorithm != "ED") {
        return fail(make_error("the installer's signature uses an unknown algorithm"));
    }
    if (!starts_with(lines[2], TRUSTED_PREFIX)) {
        return fail(make_error("the installer's signature has no \"trusted comment: \" line"));
    }
    // The comment is kept exactly as written after the prefix; any change to it would break the
    // global signature check.
    parsed.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    auto global_signature = decode_base64(lines[3]);
    // The global signature is a bare Ed25519 signature: exactly 64 bytes, with no algorithm or key
    // id in front.
    if (!global_signature || global_signature->size() != crypto_sign_BYTES) {
        return fail(make_error("the installer's signature has no valid global signature line"));
    }
    parsed.global_signature = std::move(*global_signature);
    // Bytes 2 to 9 of the signature line name the signing key's id.
    std::memcpy(parsed.signer.data(), parsed.signature.data() + 2, parsed.signer.size());
    return parsed;
}

// Run before any signature check, so a file made with another key reports both key ids instead of
// a plain failed verification.
Result<void, UpdaterError> check_signer(const MinisignPublicKey& key, const SignatureFile& file) {
    if (file.signer != key.key_id) {
        return fail(make_error("the installer is signed with another key (key id " +
                               format_key_id(file.signer) + ", expected " +
                               format_key_id(key.key_id) + ")"));
    }
    return {};
}

// The global signature binds the trusted comment to this signature.
Result<void, UpdaterError> check_trusted_comment(const MinisignPublicKey& key,
                                                 const SignatureFile& file) {
    // The signed message is the 64 signature bytes (offsets 10 to 73 of the signature line)
    // followed by the comment text, so the comment cannot be moved onto another signature.
    std::string signed_comment(file.signature.data() + 10, crypto_sign_BYTES);
    signed_comment.append(file.trusted_comment);
    if (crypto_sign_verify_detached(bytes_of(file.global_signature), bytes_of(signed_comment),
                                    signed_comment.size(), key.key.data()) != 0) {
        return fail(make_error("the signature of the trusted comment does not verify"));
    }
    return {};
}

}  // namespace

// The same order as verify_minisign_signature (shape, signer, global signature), minus the check
// of the data.
Result<std::string, UpdaterError> read_trusted_comment(const MinisignPublicKey& key,
                                                       std::string_view base64_signature_file) {
    auto file = read_signature_file(base64_signature_file);
    if (!file) return fail(std::move(file.error()));
    if (auto signer = check_signer(key, *file); !signer) return fail(std::move(signer.error()));
    if (auto comment = check_trusted_comment(key, *file); !comment) {
        return fail(std::move(comment.error()));
    }
    return std::move(file->trusted_comment);
}

Result<std::string, UpdaterError> verify_minisign_signature(const MinisignPublicKey& key,
                                                            std::string_view base64_signature_file,
                                                            std::string_view data) {
    auto file = read_signature_file(base64_signature_file);
    if (!file) return fail(std::move(file.error()));
    if (auto signer = check_signer(key, *file); !signer) return fail(std::move(signer.error()));

    const auto* signature_bytes = bytes_of(file->signature) + 10;
    bool verified = false;
    // "ED" signs the 64-byte unkeyed BLAKE2b-512 digest of the data; any other algorithm reaching
    // here is "Ed", since read_signature_file refused all others, and signs the data itself.
    if (file->algorithm == "ED") {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        static_assert(crypto_generichash_BYTES_MAX == 64, "BLAKE2b-512");
        if (crypto_generichash(digest, sizeof digest, bytes_of(data), data.size(), nullptr, 0) !=
            0) {
            return fail(make_error("the installer could not be hashed"));
        }
        verified = crypto_sign_verify_detached(signature_bytes, digest, sizeof digest,
                                               key.key.data()) == 0;
    } else {
        verified = crypto_sign_verify_detached(signature_bytes, bytes_of(data), data.size(),
                                               key.key.data()) == 0;
    }
    // The data's signature is checked first, and the comment is given back only once both it and
    // the global signature verify.
    if (!verified) return fail(make_error("the installer's signature does not verify"));
    if (auto comment = check_trusted_comment(key, *file); !comment) {
        return fail(std::move(comment.error()));
    }
    return std::move(file->trusted_comment);
}

}  // namespace tolvek::updater_detail
