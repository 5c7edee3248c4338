// The URL parser's state machine, the serialiser and the URL operations.

#include "platform/url.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "url_internal.h"

namespace tolvek {

namespace {

using url_detail::EncodeSet;
using url_detail::END_OF_INPUT;
using url_detail::is_ascii_alpha;
using url_detail::is_ascii_alphanumeric;
using url_detail::is_ascii_digit;
using url_detail::percent_encode;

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
    Hostname,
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

bool is_special_scheme(std::string_view scheme) {
    return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
           scheme == "ws" || scheme == "wss";
}

bool is_special(const Url& url) { return is_special_scheme(url.scheme); }

bool includes_credentials(const Url& url) { return !url.username.empty() || !url.password.empty(); }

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

// Whether the code points from `at` on start with a Windows drive letter.
bool starts_with_windows_drive_letter(std::u32string_view input, std::size_t at) {
    if (at >= input.size() || input.size() - at < 2) return false;
    if (!is_windows_drive_letter(input[at], input[at + 1])) return false;
    if (input.size() - at == 2) return true;
    const char32_t third = input[at + 2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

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

bool is_single_dot_segment(std::string_view segment) {
    return segment == "." || equals_ignoring_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
    return segment == ".." || equals_ignoring_case(segment, ".%2e") ||
           equals_ignoring_case(segment, "%2e.") || equals_ignoring_case(segment, "%2e%2e");
}

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 &&
        is_normalized_windows_drive_letter(url.path[0])) {
        return;
    }
    if (!url.path.empty()) url.path.pop_back();
}

void set_opaque_path(Url& url, std::string path) {
    url.opaque_path = true;
    url.path_opaque = std::move(path);
    url.path.clear();
}

std::string ascii_of(std::u32string_view code_points) {
    // Only called on buffers of ASCII code points.
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) out.push_back(static_cast<char>(c));
    return out;
}

std::u32string remove_tab_and_newline(std::u32string_view input) {
    std::u32string out;
    out.reserve(input.size());
    for (char32_t c : input) {
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

UrlError error(const char* message) { return UrlError{message}; }

// The basic URL parser. With a state override, `url` is changed in place and
// an early return leaves it as far as it got, like the setters expect.
Result<void, UrlError> basic_parse(std::u32string_view input, const Url* base, Url& url,
                                   std::optional<State> state_override) {
    State state = state_override.value_or(State::SchemeStart);
    std::u32string buffer;
    // The path state's buffer, already percent-encoded.
    std::string segment;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    const std::ptrdiff_t length = static_cast<std::ptrdiff_t>(input.size());
    std::ptrdiff_t pointer = 0;

    auto code_point_at = [&](std::ptrdiff_t i) {
        return (i >= 0 && i < length) ? input[static_cast<std::size_t>(i)] : END_OF_INPUT;
    };
    auto remaining_starts_with = [&](char32_t c) { return code_point_at(pointer + 1) == c; };

    for (;; ++pointer) {
        const char32_t c = code_point_at(pointer);
        switch (state) {
            case State::SchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer.push_back(url_detail::ascii_lower(c));
                    state = State::Scheme;
                } else if (!state_override) {
                    state = State::NoScheme;
                    --pointer;
                } else {
                    return fail(error("the scheme does not start with a letter"));
                }
                break;

            case State::Scheme:
                if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(url_detail::ascii_lower(c));
                } else if (c == ':') {
                    const std::string scheme = ascii_of(buffer);
                    if (state_override) {
                        if (is_special(url) != is_special_scheme(scheme)) return {};
                        if ((includes_credentials(url) || url.port) && scheme == "file") return {};
                        if (url.scheme == "file" && url.host && url.host->empty()) return {};
                    }
                    url.scheme = scheme;
                    if (state_override) {
                        if (url.port && url.port == default_port_for_scheme(url.scheme)) {
                            url.port.reset();
                        }
                        return {};
                    }
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (is_special(url) && base && base->scheme == url.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (is_special(url)) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with('/')) {
                        state = State::PathOrAuthority;
                        ++pointer;
                    } else {
                        set_opaque_path(url, std::string());
                        state = State::OpaquePath;
                    }
                } else if (!state_override) {
                    buffer.clear();
                    state = State::NoScheme;
                    pointer = -1;
                } else {
                    return fail(error("the scheme contains a code point that is not allowed"));
                }
                break;

            case State::NoScheme:
                if (!base || (base->opaque_path && c != '#')) {
                    return fail(
                        error("the address is relative and has no base to resolve against"));
                }
                if (base->opaque_path && c == '#') {
                    url.scheme = base->scheme;
                    url.opaque_path = true;
                    url.path_opaque = base->path_opaque;
                    url.path.clear();
                    url.query = base->query;
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (base->scheme != "file") {
                    state = State::Relative;
                    --pointer;
                } else {
                    state = State::File;
                    --pointer;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && remaining_starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer;
                } else {
                    state = State::Relative;
                    --pointer;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --pointer;
                }
                break;

            case State::Relative:
                url.scheme = base->scheme;
                if (c == '/') {
                    state = State::RelativeSlash;
                } else if (is_special(url) && c == '\\') {
                    state = State::RelativeSlash;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.opaque_path = base->opaque_path;
                    url.path_opaque = base->path_opaque;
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
                        shorten_path(url);
                        state = State::Path;
                        --pointer;
                    }
                }
                break;

            case State::RelativeSlash:
                if (is_special(url) && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::Path;
                    --pointer;
                }
                break;

            case State::SpecialAuthoritySlashes:
                if (c == '/' && remaining_starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --pointer;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --pointer;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, U"%40");
                    at_sign_seen = true;
                    for (char32_t code_point : buffer) {
                        if (code_point == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(password_token_seen ? url.password : url.username,
                                       code_point, EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == END_OF_INPUT || c == '/' || c == '?' || c == '#' ||
                           (is_special(url) && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) {
                        return fail(error("the address has credentials but no host"));
                    }
                    pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::Host:
            case State::Hostname:
                if (state_override && url.scheme == "file") {
                    --pointer;
                    state = State::FileHost;
                } else if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail(error("the address has a port but no host"));
                    if (state_override == State::Hostname) return {};
                    auto host = url_detail::parse_host(buffer, !is_special(url));
                    if (!host) return fail(host.error());
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == END_OF_INPUT || c == '/' || c == '?' || c == '#' ||
                           (is_special(url) && c == '\\')) {
                    --pointer;
                    if (is_special(url) && buffer.empty()) {
                        return fail(error("the address has no host"));
                    }
                    if (state_override && buffer.empty() &&
                        (includes_credentials(url) || url.port)) {
                        return {};
                    }
                    auto host = url_detail::parse_host(buffer, !is_special(url));
                    if (!host) return fail(host.error());
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                    if (state_override) return {};
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(c);
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    buffer.push_back(c);
                } else if (c == END_OF_INPUT || c == '/' || c == '?' || c == '#' ||
                           (is_special(url) && c == '\\') || state_override) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char32_t digit : buffer) {
                            port = port * 10 + (digit - '0');
                            if (port > 65535) return fail(error("the port is above 65535"));
                        }
                        if (default_port_for_scheme(url.scheme) == port) {
                            url.port.reset();
                        } else {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                        if (state_override) return {};
                    }
                    if (state_override) return fail(error("the port is not a number"));
                    state = State::PathStart;
                    --pointer;
                } else {
                    return fail(error("the port is not a number"));
                }
                break;

            case State::File:
                url.scheme = "file";
                url.host = std::string();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base && base->scheme == "file") {
                    url.host = base->host;
                    url.opaque_path = base->opaque_path;
                    url.path_opaque = base->path_opaque;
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
                        if (!starts_with_windows_drive_letter(input,
                                                              static_cast<std::size_t>(pointer))) {
                            shorten_path(url);
                        } else {
                            url.path.clear();
                        }
                        state = State::Path;
                        --pointer;
                    }
                } else {
                    state = State::Path;
                    --pointer;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base && base->scheme == "file") {
                        url.host = base->host;
                        if (!starts_with_windows_drive_letter(input,
                                                              static_cast<std::size_t>(pointer)) &&
                            !base->opaque_path && !base->path.empty() &&
                            is_normalized_windows_drive_letter(base->path[0])) {
                            url.path.push_back(base->path[0]);
                        }
                    }
                    state = State::Path;
                    --pointer;
                }
                break;

            case State::FileHost:
                if (c == END_OF_INPUT || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer;
                    if (!state_override && buffer.size() == 2 &&
                        is_windows_drive_letter(buffer[0], buffer[1])) {
                        // The drive letter is the first path segment, not a host.
                        segment = ascii_of(buffer);
                        buffer.clear();
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host = std::string();
                        if (state_override) return {};
                        state = State::PathStart;
                    } else {
                        auto host = url_detail::parse_host(buffer, !is_special(url));
                        if (!host) return fail(host.error());
                        if (*host == "localhost") host->clear();
                        url.host = std::move(*host);
                        if (state_override) return {};
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::PathStart:
                if (is_special(url)) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --pointer;
                } else if (!state_override && c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (!state_override && c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c != END_OF_INPUT) {
                    state = State::Path;
                    if (c != '/') --pointer;
                } else if (state_override && !url.host) {
                    url.path.emplace_back();
                }
                break;

            case State::Path: {
                const bool slash = c == '/' || (is_special(url) && c == '\\');
                if (c == END_OF_INPUT || slash || (!state_override && (c == '?' || c == '#'))) {
                    if (is_double_dot_segment(segment)) {
                        shorten_path(url);
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot_segment(segment) && !slash) {
                        url.path.emplace_back();
                    } else if (!is_single_dot_segment(segment)) {
                        if (url.scheme == "file" && url.path.empty() &&
                            is_windows_drive_letter(segment)) {
                            segment[1] = ':';
                        }
                        url.path.push_back(std::move(segment));
                    }
                    segment.clear();
                    if (c == '?') {
                        url.query = std::string();
                        state = State::Query;
                    }
                    if (c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    }
                } else {
                    percent_encode(segment, c, EncodeSet::Path);
                }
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
                    const char32_t next = code_point_at(pointer + 1);
                    url.path_opaque += (next == '?' || next == '#') ? "%20" : " ";
                } else if (c != END_OF_INPUT) {
                    percent_encode(url.path_opaque, c, EncodeSet::C0Control);
                }
                break;

            case State::Query:
                if ((!state_override && c == '#') || c == END_OF_INPUT) {
                    if (!url.query) url.query = std::string();
                    percent_encode(*url.query, buffer,
                                   is_special(url) ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    }
                } else if (c != END_OF_INPUT) {
                    buffer.push_back(c);
                }
                break;

            case State::Fragment:
                if (c != END_OF_INPUT) {
                    if (!url.fragment) url.fragment = std::string();
                    percent_encode(*url.fragment, c, EncodeSet::Fragment);
                }
                break;
        }
        if (pointer >= length) break;
    }
    return {};
}

std::u32string trim_c0_control_and_space(std::u32string_view input) {
    std::size_t start = 0;
    std::size_t end = input.size();
    while (start < end && input[start] <= 0x20) ++start;
    while (end > start && input[end - 1] <= 0x20) --end;
    return std::u32string(input.substr(start, end - start));
}

}  // namespace

Result<Url, UrlError> parse_url(std::string_view input, const Url* base) {
    const std::u32string code_points =
        remove_tab_and_newline(trim_c0_control_and_space(url_detail::decode_utf8(input)));
    Url url;
    auto parsed = basic_parse(code_points, base, url, std::nullopt);
    if (!parsed) return fail(parsed.error());
    return url;
}

std::string serialize_url(const Url& url, bool exclude_fragment) {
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
    if (!url.host && !url.opaque_path && url.path.size() > 1 && url.path[0].empty()) out += "/.";
    out += get_url_path(url);
    if (url.query) out += "?" + *url.query;
    if (!exclude_fragment && url.fragment) out += "#" + *url.fragment;
    return out;
}

std::string address_for_log(const Url& url) {
    Url shown = url;
    shown.username.clear();
    shown.password.clear();
    return serialize_url(shown);
}

std::string address_for_log(std::string_view text) {
    auto parsed = parse_url(text);
    return parsed ? address_for_log(*parsed) : std::string("(an address that cannot be read)");
}

bool is_local_host_of(std::string_view host, std::string_view name) {
    constexpr std::string_view SUFFIX = ".localhost";
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return !name.empty() && host.size() == name.size() + SUFFIX.size() &&
           host.substr(0, name.size()) == name && host.substr(name.size()) == SUFFIX;
}

std::string get_url_scheme(const Url& url) { return url.scheme; }

std::optional<std::string> get_url_host(const Url& url) { return url.host; }

std::optional<std::uint16_t> get_url_port_or_default(const Url& url) {
    if (url.port) return url.port;
    return default_port_for_scheme(url.scheme);
}

std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::string get_url_path(const Url& url) {
    if (url.opaque_path) return url.path_opaque;
    std::string out;
    for (const std::string& segment : url.path) {
        out += "/";
        out += segment;
    }
    return out;
}

std::optional<std::string> get_url_query(const Url& url) { return url.query; }

std::optional<std::string> get_url_fragment(const Url& url) { return url.fragment; }

std::string get_url_origin(const Url& url) {
    if (url.scheme == "blob") {
        auto inner = parse_url(get_url_path(url));
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) {
            return get_url_origin(*inner);
        }
        return "null";
    }
    if (url.scheme == "ftp" || url.scheme == "http" || url.scheme == "https" ||
        url.scheme == "ws" || url.scheme == "wss") {
        std::string out = url.scheme + "://" + url.host.value_or(std::string());
        if (url.port) out += ":" + std::to_string(*url.port);
        return out;
    }
    return "null";
}

void set_url_path(Url& url, std::string_view path) {
    if (url.opaque_path) return;
    Url changed = url;
    changed.path.clear();
    const std::u32string input = remove_tab_and_newline(url_detail::decode_utf8(path));
    if (basic_parse(input, nullptr, changed, State::PathStart)) url = std::move(changed);
}

void set_url_query(Url& url, std::optional<std::string_view> query) {
    if (!query) {
        url.query.reset();
        return;
    }
    std::string encoded;
    percent_encode(encoded, url_detail::decode_utf8(*query),
                   is_special(url) ? EncodeSet::SpecialQuery : EncodeSet::Query);
    url.query = std::move(encoded);
}

void set_url_fragment(Url& url, std::optional<std::string_view> fragment) {
    if (!fragment) {
        url.fragment.reset();
        return;
    }
    std::string encoded;
    percent_encode(encoded, url_detail::decode_utf8(*fragment), EncodeSet::Fragment);
    url.fragment = std::move(encoded);
}

void set_url_search(Url& url, std::string_view search) {
    if (search.empty()) {
        url.query.reset();
        return;
    }
    if (search.front() == '?') search.remove_prefix(1);
    Url changed = url;
    changed.query = std::string();
    const std::u32string input = remove_tab_and_newline(url_detail::decode_utf8(search));
    if (basic_parse(input, nullptr, changed, State::Query)) url = std::move(changed);
}

void set_url_hash(Url& url, std::string_view hash) {
    if (hash.empty()) {
        url.fragment.reset();
        return;
    }
    if (hash.front() == '#') hash.remove_prefix(1);
    Url changed = url;
    changed.fragment = std::string();
    const std::u32string input = remove_tab_and_newline(url_detail::decode_utf8(hash));
    if (basic_parse(input, nullptr, changed, State::Fragment)) url = std::move(changed);
}

}  // namespace tolvek
