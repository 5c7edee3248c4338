// The URL parser's state machine, the serialiser and the URL operations.

#include "platform/url.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/outside_text.h"
#include "url_internal.h"

namespace tolvek {

namespace {

using url_detail::CodePoint;
using url_detail::EncodeSet;
using url_detail::END_OF_INPUT;
using url_detail::in_encode_set;
using url_detail::is_ascii_alpha;
using url_detail::is_ascii_alphanumeric;
using url_detail::is_ascii_digit;
using url_detail::percent_encode;

// These are the parser's states. basic_parse starts at SchemeStart, while set_url_path,
// set_url_search and set_url_hash enter at PathStart, Query and Fragment.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// What the parser needs to know of a scheme, decided once when it is set.
enum class SchemeKind : std::uint8_t { other, file, http, https, ws, wss, ftp };

// Only exact lower-case names match. The parser lowercases the scheme before it calls here.
SchemeKind scheme_kind(std::string_view scheme) {
    if (scheme == "http") return SchemeKind::http;
    if (scheme == "https") return SchemeKind::https;
    if (scheme == "file") return SchemeKind::file;
    if (scheme == "ws") return SchemeKind::ws;
    if (scheme == "wss") return SchemeKind::wss;
    if (scheme == "ftp") return SchemeKind::ftp;
    return SchemeKind::other;
}

std::optional<std::uint16_t> default_port(SchemeKind kind) {
    switch (kind) {
        case SchemeKind::http:
        case SchemeKind::ws:
            return 80;
        case SchemeKind::https:
        case SchemeKind::wss:
            return 443;
        case SchemeKind::ftp:
            return 21;
        default:
            return std::nullopt;
    }
}

bool includes_credentials(const Url& url) { return !url.username.empty() || !url.password.empty(); }

// The second code point may be ':' or '|', so "C|" counts as a drive letter. Only "C:" counts as
// normalized.
bool is_windows_drive_letter(char32_t first, char32_t second) {
    return is_ascii_alpha(first) && (second == ':' || second == '|');
}

bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_windows_drive_letter(static_cast<unsigned char>(text[0]),
                                                       static_cast<unsigned char>(text[1]));
}

bool is_normalized_windows_drive_letter(std::string_view text) {
    return is_windows_drive_letter(text) && text[1] == ':';
}

// `lower` must already be lower case. Only ASCII letters in `text` are folded.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (url_detail::ascii_lower(static_cast<unsigned char>(text[i])) !=
            static_cast<unsigned char>(lower[i])) {
            return false;
        }
    }
    return true;
}

// Either kind of dot segment starts with "." or "%" and has at most six bytes.
bool may_be_dot_segment(std::string_view segment) {
    // This is a cheap filter that lets most segments skip the full comparisons. The six accepted
    // spellings are ".", "..", "%2e", ".%2e", "%2e." and "%2e%2e".
    return !segment.empty() && segment.size() <= 6 && (segment[0] == '.' || segment[0] == '%');
}

bool is_single_dot_segment(std::string_view segment) {
    return segment == "." || equals_ignoring_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
    return segment == ".." || equals_ignoring_case(segment, ".%2e") ||
           equals_ignoring_case(segment, "%2e.") || equals_ignoring_case(segment, "%2e%2e");
}

// The first segment of a path that is not opaque ("" for no segment).
std::string_view first_segment(std::string_view path) {
    if (path.empty()) return path;
    // A path that is not opaque starts with '/'. "/C:/x" gives "C:". For "/a" there is no second
    // slash, and npos - 1 as the length takes the rest, giving "a".
    return path.substr(1, path.find('/', 1) - 1);
}

void shorten_path(Url& url, SchemeKind kind) {
    // This drops the last segment, so "/a/b" becomes "/a". For file URLs a path of just "/C:" is
    // kept, so ".." cannot climb above the drive.
    const std::size_t last = url.path.rfind('/');
    if (last == std::string::npos) return;
    if (kind == SchemeKind::file && last == 0 &&
        is_normalized_windows_drive_letter(first_segment(url.path))) {
        return;
    }
    url.path.resize(last);
}

void set_opaque_path(Url& url) {
    // The path string is emptied and reused to hold the opaque text as it is read.
    url.opaque_path = true;
    url.path.clear();
}

bool is_scheme_code_point(char32_t c) {
    return is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.';
}

bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Long runs of bytes are scanned sixteen at a time, the rest one by one.
using Chunk = unsigned char __attribute__((vector_size(16)));

Chunk load_chunk(const char* bytes) {
    Chunk chunk;
    // memcpy reads sixteen bytes from any address, whatever its alignment. Callers load only where
    // at least sixteen bytes remain.
    std::memcpy(&chunk, bytes, sizeof chunk);
    return chunk;
}

// Where the first matching byte of a chunk is, if any: a comparison gives
// 0xFF for each byte that matches.
template <class Mask>
std::optional<std::size_t> first_set(Mask mask) {
    // For example, on a little-endian machine a match at byte 10 leaves halves[0] zero. halves[1]
    // then has its lowest set bit at 16, giving 8 + 16 / 8 = 10.
    std::uint64_t halves[2];
    std::memcpy(halves, &mask, sizeof halves);
    for (std::size_t half = 0; half < 2; ++half) {
        if (halves[half] == 0) continue;
        const int bit = std::endian::native == std::endian::little ? std::countr_zero(halves[half])
                                                                   : std::countl_zero(halves[half]);
        return half * 8 + static_cast<std::size_t>(bit) / 8;
    }
    return std::nullopt;
}

template <unsigned char... Bytes>
bool is_one_of(unsigned char byte) {
    // This is a fold over the template pack: the byte matches if it equals any of Bytes.
    return ((byte == Bytes) || ...);
}

// The first position from `from` on whose byte is one of Bytes, or the end.
template <unsigned char... Bytes>
std::size_t find_first_of(std::string_view text, std::size_t from) {
    // Whole chunks are scanned while sixteen bytes remain, then the tail byte by byte. The result
    // is text.size() when no byte matches.
    for (; from + sizeof(Chunk) <= text.size(); from += sizeof(Chunk)) {
        const Chunk chunk = load_chunk(text.data() + from);
        if (auto found = first_set(((chunk == Bytes) | ...))) return from + *found;
    }
    while (from < text.size() && !is_one_of<Bytes...>(static_cast<unsigned char>(text[from]))) {
        ++from;
    }
    return from;
}

// The end of the run from `from` on of bytes that a path segment, a query or
// a fragment takes as they are: printable ASCII, less the Stops (its encode
// set's and the code points that end it). Tabs and newlines end a run too.
template <unsigned char... Stops>
std::size_t skip_plain(std::string_view text, std::size_t from) {
    for (; from + sizeof(Chunk) <= text.size(); from += sizeof(Chunk)) {
        const Chunk chunk = load_chunk(text.data() + from);
        // Bytes below '!' stop the run, as do bytes above '~', which covers DEL and every
        // non-ASCII byte. This sends spaces, tabs, newlines, controls and UTF-8 sequences to the
        // per-code-point path, where they are skipped or percent-encoded.
        if (auto found = first_set((chunk < 0x21) | (chunk > 0x7E) | ((chunk == Stops) | ...))) {
            return from + *found;
        }
    }
    while (from < text.size()) {
        const auto byte = static_cast<unsigned char>(text[from]);
        if (byte < 0x21 || byte > 0x7E || is_one_of<Stops...>(byte)) break;
        ++from;
    }
    return from;
}

std::size_t skip_plain_path(std::string_view text, std::size_t from) {
    // '/' and '\\' stop a path run so the Path state can end a segment and judge it, as a dot
    // segment or a drive letter.
    return skip_plain<'"', '#', '<', '>', '?', '^', '`', '{', '}', '/', '\\'>(text, from);
}
std::size_t skip_plain_query(std::string_view text, std::size_t from, bool special) {
    // Special schemes also stop at the apostrophe, which their query encode set includes.
    return special ? skip_plain<'"', '#', '<', '>', '\''>(text, from)
                   : skip_plain<'"', '#', '<', '>'>(text, from);
}
std::size_t skip_plain_fragment(std::string_view text, std::size_t from) {
    return skip_plain<'"', '<', '>', '`'>(text, from);
}

UrlError error(const char* message) { return UrlError{message}; }

// The input as the standard reads it: code points of UTF-8 text, decoded
// where they are looked at, with ASCII tabs and newlines passed over.
class Input {
public:
    // Only a view is kept, so the text must outlive the Input. basic_parse's argument does.
    explicit Input(std::string_view text) : text_(text) {}

    std::size_t size() const { return text_.size(); }
    std::string_view text() const { return text_; }

    // The first position at or after `at` that is no tab or newline.
    std::size_t skip(std::size_t at) const {
        while (at < text_.size() && is_tab_or_newline(text_[at])) ++at;
        // Both the start and each step go through skip(), so parser positions never rest on a tab
        // or newline.
        return at;
    }
    // The code point at a position that skip() gave; the end reads as
    // END_OF_INPUT, taking no bytes.
    CodePoint at(std::size_t at) const {
        // read_code_point decodes the UTF-8 at `at`. The returned length is how far past() and
        // after() advance.
        if (at >= text_.size()) return {END_OF_INPUT, 0};
        return url_detail::read_code_point(text_, at);
    }
    // The code point after the one at `at`.
    CodePoint after(std::size_t at) const { return this->at(skip(at + this->at(at).length)); }
    // The position after the code point at `at`, tabs and newlines passed.
    std::size_t past(std::size_t at) const { return skip(at + this->at(at).length); }

    // The bytes from `from` to `to` without tabs and newlines: a view of the
    // input, or of `storage` when there were some to leave out.
    std::string_view piece(std::size_t from, std::size_t to, std::string& storage) const {
        // For example, bytes "a\tb" return a view of "ab" held in storage. Input without tabs or
        // newlines returns a plain view and leaves storage unused.
        std::string_view bytes = text_.substr(from, to - from);
        bool clean = true;
        for (char c : bytes) clean = clean && !is_tab_or_newline(c);
        if (clean) return bytes;
        storage.clear();
        for (char c : bytes) {
            if (!is_tab_or_newline(c)) storage.push_back(c);
        }
        return storage;
    }

    // Whether the code points from `at` on start with a Windows drive letter.
    bool starts_with_windows_drive_letter(std::size_t at) const {
        // This is used for the file scheme. "C:/x", "C:" and "C|#f" qualify; "C:x" and "C" do not.
        const CodePoint first = this->at(at);
        const std::size_t second_at = past(at);
        const CodePoint second = this->at(second_at);
        if (first.value == END_OF_INPUT || second.value == END_OF_INPUT) return false;
        if (!is_windows_drive_letter(first.value, second.value)) return false;
        const char32_t third = after(second_at).value;
        return third == END_OF_INPUT || third == '/' || third == '\\' || third == '?' ||
               third == '#';
    }

private:
    std::string_view text_;
};

// A host's bytes as the host parser takes them: valid UTF-8, every invalid
// sequence as U+FFFD. The host is written straight into the record.
Result<void, UrlError> parse_host_bytes(std::string_view bytes, bool is_opaque,
                                        std::optional<std::string>& host) {
    // An absent host is first made an empty string, so parse_host always writes into a string.
    if (!host) host.emplace();
    if (is_utf8(bytes)) return url_detail::parse_host(bytes, is_opaque, *host);
    // Invalid UTF-8 is decoded and re-encoded, which replaces each bad sequence before the host
    // parser sees the bytes.
    return url_detail::parse_host(url_detail::encode_utf8(url_detail::decode_utf8(bytes)),
                                  is_opaque, *host);
}

// The basic URL parser, in one pass over the UTF-8 input. With a state
// override (only the path, query and fragment setters use one), `url` is
// changed in place and an early return leaves it as far as it got, like the
// setters expect.
Result<void, UrlError> basic_parse(std::string_view text, const Url* base, Url& url,
                                   std::optional<State> state_override) {
    const Input input(text);
    State state = state_override.value_or(State::SchemeStart);
    // kind and special start from url.scheme, so a setter's state override works with the scheme
    // the record already has.
    SchemeKind kind = scheme_kind(url.scheme);
    bool special = kind != SchemeKind::other;
    auto set_scheme = [&](std::string_view scheme, std::optional<SchemeKind> known = std::nullopt) {
        kind = known ? *known : scheme_kind(scheme);
        special = kind != SchemeKind::other;
        url.scheme.assign(scheme);
    };

    // The authority's, host's and file host's buffer: the input from
    // buffer_start up to the current code point, once something is in it.
    bool buffering = false;
    std::size_t buffer_start = 0;
    // storage backs the views that input.piece() returns when tabs or newlines had to be left out.
    std::string storage;
    // The port's digits, read as they come; anything above 65535 stays above.
    std::uint32_t port = 0;
    // port_digits tells "h:" from "h:0". With no digits, url.port is left as it was.
    bool port_digits = false;
    // Where the path segment being read starts in the path (at its "/").
    std::size_t segment_start = 0;
    bool segment_open = false;
    // at_sign_seen, inside_brackets and password_token_seen carry the authority and host states
    // across code points, as the credentials and any bracketed host are read.
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;

    bool path_reserved = false;
    auto open_segment = [&](std::size_t at) {
        if (segment_open) return;
        // Room for the path's bytes as they stand, so that it grows once.
        if (!path_reserved) {
            // This reserves space for the rest up to the first '?' or '#', plus one, so the path
            // grows once for the common case.
            url.path.reserve(url.path.size() + find_first_of<'?', '#'>(text, at) - at + 1);
            path_reserved = true;
        }
        segment_open = true;
        segment_start = url.path.size();
        url.path += '/';
    };
    // The segment is written into the path as it is read; here it is judged,
    // and a dot segment leaves again.
    auto end_segment = [&](bool slash) {
        // No open segment means an empty one, as at the end of "/a/" or between "//". Its '/' is
        // added here so it is judged like any other.
        if (!segment_open) {
            segment_start = url.path.size();
            url.path += '/';
        }
        segment_open = false;
        const std::string_view segment = std::string_view(url.path).substr(segment_start + 1);
        const bool dots = may_be_dot_segment(segment);
        if (dots && is_double_dot_segment(segment)) {
            // For example, "/a/b/.." drops "/..", shortens to "/a", and, not being followed by a
            // slash, appends '/' to end as "/a/".
            url.path.resize(segment_start);
            shorten_path(url, kind);
            if (!slash) url.path += '/';
        } else if (dots && is_single_dot_segment(segment)) {
            url.path.resize(segment_start);
            if (!slash) url.path += '/';
        } else if (kind == SchemeKind::file && segment_start == 0 &&
                   is_windows_drive_letter(segment)) {
            // In "/C|" index 2 is the '|', so a file path's first drive letter becomes "/C:".
            url.path[2] = ':';
        }
    };

    // Each pass reads the code point at pointer. jump moves back to an earlier position, again
    // re-reads the same code point in the new state, and otherwise pointer moves to next. The loop
    // ends only on END_OF_INPUT without again.
    for (std::size_t pointer = input.skip(0);;) {
        const CodePoint current = input.at(pointer);
        const char32_t c = current.value;
        std::size_t next = input.skip(pointer + current.length);
        // The standard's "decrease pointer by 1": this code point once more,
        // in the new state; or a move back to an earlier code point.
        bool again = false;
        std::optional<std::size_t> jump;
        switch (state) {
            case State::SchemeStart:
                // Only here without a state override, so the scheme is still
                // empty and is read straight into the record.
                if (is_ascii_alpha(c)) {
                    url.scheme.push_back(static_cast<char>(url_detail::ascii_lower(c)));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    again = true;
                }
                break;

            case State::Scheme:
                if (is_scheme_code_point(c)) {
                    // The run of them up to a tab, a newline or anything else
                    // goes over at once.
                    std::size_t end = pointer;
                    // The run is read from raw bytes. A tab or newline ends it, and
                    // input.skip(end) then passes over them, so the next pass continues the
                    // scheme.
                    while (end < text.size() &&
                           is_scheme_code_point(static_cast<unsigned char>(text[end]))) {
                        ++end;
                    }
                    const std::size_t from = url.scheme.size();
                    url.scheme.append(text.substr(pointer, end - pointer));
                    for (std::size_t i = from; i < url.scheme.size(); ++i) {
                        url.scheme[i] = static_cast<char>(
                            url_detail::ascii_lower(static_cast<unsigned char>(url.scheme[i])));
                    }
                    next = input.skip(end);
                } else if (c == ':') {
                    kind = scheme_kind(url.scheme);
                    special = kind != SchemeKind::other;
                    if (kind == SchemeKind::file) {
                        state = State::File;
                    } else if (special && base && base->scheme == url.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (input.at(next).value == '/') {
                        state = State::PathOrAuthority;
                        next = input.past(next);
                    } else {
                        set_opaque_path(url);
                        state = State::OpaquePath;
                    }
                } else {
                    // No scheme after all: start over from the beginning.
                    url.scheme.clear();
                    state = State::NoScheme;
                    // For example, "a/b" reads "a" as a scheme, meets '/', clears the scheme and
                    // re-reads from the first code point as a relative reference.
                    jump = input.skip(0);
                }
                break;

            case State::NoScheme:
                // Without a base, or against an opaque-path base, only a bare fragment can be
                // resolved.
                if (!base || (base->opaque_path && c != '#')) {
                    return fail(
                        error("the address is relative and has no base to resolve against"));
                }
                if (base->opaque_path && c == '#') {
                    set_scheme(base->scheme);
                    url.opaque_path = true;
                    url.path = base->path;
                    url.query = base->query;
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (base->scheme != "file") {
                    state = State::Relative;
                    again = true;
                } else {
                    state = State::File;
                    again = true;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && input.at(next).value == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    next = input.past(next);
                } else {
                    state = State::Relative;
                    again = true;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    again = true;
                }
                break;

            case State::Relative:
                set_scheme(base->scheme);
                if (c == '/' || (special && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    // With no path, query or fragment in the input, this copies the whole base
                    // except its fragment.
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.opaque_path = base->opaque_path;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = std::string();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    } else if (c != END_OF_INPUT) {
                        // Any other code point starts a relative path. The base's last segment is
                        // dropped first, so "c" against "/a/b" gives "/a/c".
                        url.query.reset();
                        shorten_path(url, kind);
                        state = State::Path;
                        again = true;
                    }
                }
                break;

            case State::RelativeSlash:
                if (special && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::Path;
                    again = true;
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && input.at(next).value == '/') {
                    next = input.past(next);
                } else {
                    again = true;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    again = true;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // A second '@' belongs to the credentials. For "a@b@h", the username is "a"
                    // after the first '@', and "%40b" is added at the second, giving "a%40b".
                    if (at_sign_seen) (password_token_seen ? url.password : url.username) += "%40";
                    at_sign_seen = true;
                    if (buffering) {
                        // Each buffered code point is percent-encoded into the username, or, after
                        // the first ':', into the password. The ':' itself is dropped.
                        for (std::size_t at = buffer_start; at < pointer; at = input.past(at)) {
                            const char32_t code_point = input.at(at).value;
                            if (code_point == ':' && !password_token_seen) {
                                password_token_seen = true;
                                continue;
                            }
                            percent_encode(password_token_seen ? url.password : url.username,
                                           code_point, EncodeSet::Userinfo);
                        }
                    }
                    buffering = false;
                } else if (c == END_OF_INPUT || c == '/' || c == '?' || c == '#' ||
                           (special && c == '\\')) {
                    if (at_sign_seen && !buffering) {
                        return fail(error("the address has credentials but no host"));
                    }
                    // The host starts where the buffer did.
                    if (buffering) {
                        // Going back to buffer_start makes the Host state re-read the same bytes
                        // as the host.
                        jump = buffer_start;
                    } else {
                        again = true;
                    }
                    buffering = false;
                    state = State::Host;
                } else {
                    if (!buffering) {
                        buffering = true;
                        buffer_start = pointer;
                    }
                    // Nothing up to the next delimiter changes the state.
                    next = find_first_of<'@', '/', '\\', '?', '#'>(text, pointer + current.length);
                }
                break;

            case State::Host:
                // Colons between '[' and ']' belong to an IPv6 address and do not start a port.
                if (c == ':' && !inside_brackets) {
                    if (!buffering) return fail(error("the address has a port but no host"));
                    auto host = parse_host_bytes(input.piece(buffer_start, pointer, storage),
                                                 !special, url.host);
                    if (!host) return host;
                    buffering = false;
                    state = State::Port;
                } else if (c == END_OF_INPUT || c == '/' || c == '?' || c == '#' ||
                           (special && c == '\\')) {
                    again = true;
                    if (special && !buffering) return fail(error("the address has no host"));
                    auto host =
                        parse_host_bytes(buffering ? input.piece(buffer_start, pointer, storage)
                                                   : std::string_view(),
                                         !special, url.host);
                    if (!host) return host;
                    buffering = false;
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    if (!buffering) {
                        buffering = true;
                        buffer_start = pointer;
                    }
                    next = find_first_of<':', '[', ']', '/', '\\', '?', '#'>(
                        text, pointer + current.length);
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    port_digits = true;
                    // Digits stop accumulating once the value exceeds 65535, so "70000" reaches
                    // 70000 and stays there. The largest value ever held is 655359, which fits in
                    // 32 bits.
                    if (port <= 65535) port = port * 10 + (c - '0');
                } else if (c == END_OF_INPUT || c == '/' || c == '?' || c == '#' ||
                           (special && c == '\\')) {
                    if (port_digits) {
                        if (port > 65535) return fail(error("the port is above 65535"));
                        if (default_port(kind) == port) {
                            url.port.reset();
                        } else {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                    }
                    state = State::PathStart;
                    again = true;
                } else {
                    return fail(error("the port is not a number"));
                }
                break;

            case State::File:
                set_scheme("file", SchemeKind::file);
                // The host starts empty and is replaced below when a base or an authority supplies
                // one.
                url.host = std::string();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base && base->scheme == "file") {
                    url.host = base->host;
                    url.opaque_path = base->opaque_path;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = std::string();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    } else if (c != END_OF_INPUT) {
                        url.query.reset();
                        // A drive letter in the input, as in "C:/x", replaces the base path
                        // instead of resolving against it.
                        if (!input.starts_with_windows_drive_letter(pointer)) {
                            shorten_path(url, kind);
                        } else {
                            url.path.clear();
                        }
                        state = State::Path;
                        again = true;
                    }
                } else {
                    state = State::Path;
                    again = true;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base && base->scheme == "file") {
                        url.host = base->host;
                        if (!input.starts_with_windows_drive_letter(pointer) &&
                            !base->opaque_path &&
                            is_normalized_windows_drive_letter(first_segment(base->path))) {
                            url.path += '/';
                            url.path += first_segment(base->path);
                        }
                    }
                    state = State::Path;
                    again = true;
                }
                break;

            case State::FileHost:
                if (c == END_OF_INPUT || c == '/' || c == '\\' || c == '?' || c == '#') {
                    again = true;
                    const std::string_view buffer =
                        buffering ? input.piece(buffer_start, pointer, storage)
                                  : std::string_view();
                    buffering = false;
                    if (is_windows_drive_letter(buffer)) {
                        // The drive letter is the first path segment, not a host.
                        segment_start = url.path.size();
                        url.path += '/';
                        url.path += buffer;
                        segment_open = true;
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host = std::string();
                        state = State::PathStart;
                    } else {
                        auto host = parse_host_bytes(buffer, !special, url.host);
                        if (!host) return host;
                        // "localhost" is stored as the empty host.
                        if (*url.host == "localhost") url.host->clear();
                        state = State::PathStart;
                    }
                } else if (!buffering) {
                    buffering = true;
                    buffer_start = pointer;
                }
                break;

            case State::PathStart:
                if (special) {
                    state = State::Path;
                    // The slash itself is consumed, because open_segment writes each segment's
                    // leading '/'.
                    again = c != '/' && c != '\\';
                } else if (!state_override && c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (!state_override && c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c != END_OF_INPUT) {
                    state = State::Path;
                    again = c != '/';
                } else if (state_override && !url.host) {
                    // This adds an empty segment, which in this path string is a lone "/".
                    url.path += '/';
                }
                break;

            case State::Path: {
                const bool slash = c == '/' || (special && c == '\\');
                // Under a state override '?' and '#' are ordinary path code points, not
                // delimiters.
                if (c == END_OF_INPUT || slash || (!state_override && (c == '?' || c == '#'))) {
                    end_segment(slash);
                    if (c == '?') {
                        url.query = std::string();
                        state = State::Query;
                    }
                    if (c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    }
                    break;
                }
                open_segment(pointer);
                std::size_t at = pointer;
                std::size_t end = skip_plain_path(text, at);
                // A code point that is not plain is percent-encoded with the path set, one at a
                // time. Tabs and newlines never reach here, because positions come from
                // input.skip().
                if (end == at) {
                    percent_encode(url.path, c, EncodeSet::Path);
                    break;
                }
                // Runs of plain bytes go over at once, and so do the plain
                // slashes between them.
                for (;;) {
                    url.path.append(text.substr(at, end - at));
                    // A '\\' or any other stop ends the fast run. The outer loop handles it on the
                    // next pass.
                    if (end == text.size() || text[end] != '/') break;
                    end_segment(true);
                    at = end + 1;
                    open_segment(at);
                    end = skip_plain_path(text, at);
                }
                // skip() passes any tabs or newlines after the run, so pointer lands on the next
                // real code point.
                next = input.skip(end);
                break;
            }

            case State::OpaquePath:
                if (c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c == ' ') {
                    // An opaque path never ends in a bare space, so that it
                    // survives losing its query or fragment.
                    const char32_t following = input.at(next).value;
                    // For example, "a ?x" gives the path "a%20", and "a b" keeps its space.
                    url.path += (following == '?' || following == '#') ? "%20" : " ";
                } else if (c != END_OF_INPUT) {
                    percent_encode(url.path, c, EncodeSet::C0Control);
                }
                break;

            case State::Query: {
                if (!url.query) url.query = std::string();
                const EncodeSet set = special ? EncodeSet::SpecialQuery : EncodeSet::Query;
                // The plain run is measured before '#' is checked. skip_plain_query stops at '#',
                // so a '#' yields an empty run.
                const std::size_t end = skip_plain_query(text, pointer, special);
                if (!state_override && c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c == END_OF_INPUT) {
                } else if (end > pointer) {
                    if (url.query->empty()) {
                        // An empty query reserves space up to the next '#', so it grows once.
                        url.query->reserve(find_first_of<'#'>(text, pointer) - pointer);
                    }
                    url.query->append(text.substr(pointer, end - pointer));
                    next = input.skip(end);
                } else {
                    percent_encode(*url.query, c, set);
                }
                break;
            }

            case State::Fragment:
                if (c == END_OF_INPUT) break;
                if (!url.fragment) url.fragment = std::string();
                if (const std::size_t end = skip_plain_fragment(text, pointer); end > pointer) {
                    // The fragment runs to the end of the text, so the rest of the input is
                    // reserved.
                    if (url.fragment->empty()) url.fragment->reserve(text.size() - pointer);
                    url.fragment->append(text.substr(pointer, end - pointer));
                    next = input.skip(end);
                } else {
                    percent_encode(*url.fragment, c, EncodeSet::Fragment);
                }
                break;
        }
        if (jump) {
            pointer = *jump;
        } else if (!again) {
            if (c == END_OF_INPUT) break;
            pointer = next;
        }
    }
    return {};
}

// Leading and trailing C0 controls and spaces are not part of the address.
std::string_view trim_c0_control_and_space(std::string_view input) {
    std::size_t start = 0;
    std::size_t end = input.size();
    while (start < end && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
    while (end > start && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    return input.substr(start, end - start);
}

}  // namespace

Result<Url, UrlError> parse_url(std::string_view input, const Url* base) {
    // The record is built where it is returned, not moved there.
    Result<Url, UrlError> result = Url();
    // The record is filled in place through *result. On failure the error replaces it.
    auto parsed = basic_parse(trim_c0_control_and_space(input), base, *result, std::nullopt);
    if (!parsed) result = fail(parsed.error());
    return result;
}

std::string serialize_url(const Url& url, bool exclude_fragment) {
    // The serialized form is scheme ":", then "//", credentials, host and port when a host exists,
    // then the path, "?" query and "#" fragment.
    std::string out = url.scheme + ":";
    if (url.host) {
        out += "//";
        if (includes_credentials(url)) {
            out += url.username;
            if (!url.password.empty()) out += ":" + url.password;
            out += "@";
        }
        out += *url.host;
        if (url.port) out += ":" + std::to_string(*url.port);
    }
    // "/." keeps a path that starts with an empty segment from reading as a host.
    if (!url.host && !url.opaque_path && url.path.starts_with("//")) out += "/.";
    // For example, with no host and path "//x", the result is "scheme:/.//x", which a parse reads
    // back as the same path.
    out += url.path;
    if (url.query) out += "?" + *url.query;
    if (!exclude_fragment && url.fragment) out += "#" + *url.fragment;
    return out;
}

std::string address_for_log(const Url& url) {
    // The query and the fragment carry codes, tokens and passwords as often
    // as the user name and password do.
    Url shown = url;
    shown.username.clear();
    shown.password.clear();
    shown.query.reset();
    shown.fragment.reset();
    return serialize_url(shown);
}

std::string address_for_log(std::string_view text) {
    auto parsed = parse_url(text);
    // Text that does not parse is replaced by a fixed phrase, so raw input never reaches the log.
    return parsed ? address_for_log(*parsed) : std::string("(an address that cannot be read)");
}

bool is_local_host_of(std::string_view host, std::string_view name) {
    constexpr std::string_view SUFFIX = ".localhost";
    // One trailing dot is ignored. With name "app", "app.localhost" and "app.localhost." match,
    // while "x.app.localhost" does not. An empty name never matches.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return !name.empty() && host.size() == name.size() + SUFFIX.size() &&
           host.substr(0, name.size()) == name && host.substr(name.size()) == SUFFIX;
}

std::string get_url_scheme(const Url& url) { return url.scheme; }

std::optional<std::string> get_url_host(const Url& url) { return url.host; }

std::optional<std::uint16_t> get_url_port_or_default(const Url& url) {
    // An explicit port always wins. Because the parser drops default ports, the fallback fills in
    // 80, 443 or 21 for the known schemes.
    if (url.port) return url.port;
    return default_port_for_scheme(url.scheme);
}

std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) {
    return default_port(scheme_kind(scheme));
}

std::string get_url_path(const Url& url) { return url.path; }

std::optional<std::string> get_url_query(const Url& url) { return url.query; }

std::optional<std::string> get_url_fragment(const Url& url) { return url.fragment; }

std::string get_url_origin(const Url& url) {
    if (url.scheme == "blob") {
        // A blob URL's origin is that of the address in its path, if that address is http or
        // https. Anything else is "null".
        auto inner = parse_url(get_url_path(url));
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) {
            return get_url_origin(*inner);
        }
        return "null";
    }
    if (url.scheme == "ftp" || url.scheme == "http" || url.scheme == "https" ||
        url.scheme == "ws" || url.scheme == "wss") {
        // A port appears only when one is stored, that is, when it is not the scheme's default.
        std::string out = url.scheme + "://" + url.host.value_or(std::string());
        if (url.port) out += ":" + std::to_string(*url.port);
        return out;
    }
    return "null";
}

void set_url_path(Url& url, std::string_view path) {
    // Opaque paths cannot be replaced, and the call does nothing for them.
    if (url.opaque_path) return;
    Url changed = url;
    changed.path.clear();
    // Parsing works on a copy that is committed only on success, so a failed parse leaves `url` as
    // it was.
    if (basic_parse(path, nullptr, changed, State::PathStart)) url = std::move(changed);
}

void set_url_query(Url& url, std::optional<std::string_view> query) {
    if (!query) {
        url.query.reset();
        return;
    }
    std::string encoded;
    // The whole text is encoded at once, without passing through the parser, so tabs and newlines
    // are not removed here.
    percent_encode(
        encoded, *query,
        scheme_kind(url.scheme) != SchemeKind::other ? EncodeSet::SpecialQuery : EncodeSet::Query);
    url.query = std::move(encoded);
}

void set_url_fragment(Url& url, std::optional<std::string_view> fragment) {
    if (!fragment) {
        url.fragment.reset();
        return;
    }
    std::string encoded;
    percent_encode(encoded, *fragment, EncodeSet::Fragment);
    url.fragment = std::move(encoded);
}

void set_url_search(Url& url, std::string_view search) {
    // An empty text removes the query. "?" alone, once its leading '?' is dropped, leaves an empty
    // but present query.
    if (search.empty()) {
        url.query.reset();
        return;
    }
    if (search.front() == '?') search.remove_prefix(1);
    Url changed = url;
    changed.query = std::string();
    if (basic_parse(search, nullptr, changed, State::Query)) url = std::move(changed);
}

void set_url_hash(Url& url, std::string_view hash) {
    // An empty text removes the fragment. "#" alone leaves an empty but present fragment, and a
    // failed parse keeps the old one.
    if (hash.empty()) {
        url.fragment.reset();
        return;
    }
    if (hash.front() == '#') hash.remove_prefix(1);
    Url changed = url;
    changed.fragment = std::string();
    if (basic_parse(hash, nullptr, changed, State::Fragment)) url = std::move(changed);
}

}  // namespace tolvek
