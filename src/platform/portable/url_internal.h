#pragma once

// Pieces shared by the URL parser (url.cpp), the host parser (url_host.cpp)
// and the percent-encoding helpers (url_percent.cpp). Not part of the
// platform interface.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/url.h"

namespace tolvek::url_detail {

// Stands for the end of the input in the parser's state machine.
inline constexpr char32_t END_OF_INPUT = 0xFFFFFFFF;

inline bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex_digit(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool is_ascii_alphanumeric(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
inline int hex_value(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    return static_cast<int>(c - 'A' + 10);
}

// UTF-8 to code points; every invalid sequence becomes one U+FFFD per
// maximal subpart, as browsers decode it. A BOM is kept.
std::u32string decode_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t code_point);
std::string encode_utf8(std::u32string_view code_points);

enum class EncodeSet {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,
};

bool in_encode_set(char32_t code_point, EncodeSet set);
// UTF-8 percent-encodes one code point into out.
void percent_encode(std::string& out, char32_t code_point, EncodeSet set);
void percent_encode(std::string& out, std::u32string_view code_points, EncodeSet set);
// "%XX" with two hex digits becomes the byte; anything else is kept as is.
std::string percent_decode(std::string_view bytes);

bool is_forbidden_host_code_point(char32_t c);
bool is_forbidden_domain_code_point(char32_t c);

// The host parser: the serialised host (a domain, "1.2.3.4", "[::1]", an
// opaque host, or "" for the empty host), or a failure.
Result<std::string, UrlError> parse_host(std::u32string_view input, bool is_opaque);

// Domain to ASCII on code points, with the forbidden domain code point and
// empty result checks of the host parser folded in.
Result<std::string, UrlError> domain_to_ascii_code_points(std::u32string_view domain);

std::optional<std::string> punycode_encode(std::u32string_view input);
std::optional<std::u32string> punycode_decode(std::string_view input);

}  // namespace tolvek::url_detail
