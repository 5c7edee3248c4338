#pragma once

// Pieces shared by the URL parser (url.cpp), the host parser (url_host.cpp)
// and the percent-encoding helpers (url_percent.cpp). Not part of the
// platform interface.

#include <array>
#include <cstdint>
#include <iterator>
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

// One code point of UTF-8 text and the bytes it takes.
struct CodePoint {
    char32_t value;
    std::uint32_t length;
};

// The code point that starts at `at` (before the end of the text). An invalid
// sequence reads as one U+FFFD per maximal subpart, as browsers decode it.
CodePoint read_multibyte(std::string_view bytes, std::size_t at);
inline CodePoint read_code_point(std::string_view bytes, std::size_t at) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte < 0x80) return {byte, 1};
    return read_multibyte(bytes, at);
}

// UTF-8 to code points, invalid sequences as read_code_point reads them. A
// BOM is kept.
std::u32string decode_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t code_point);
std::string encode_utf8(std::u32string_view code_points);

enum class EncodeSet : std::uint8_t {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,
};

// The printable ASCII that each set holds besides the C0 controls and
// everything above U+007E, in the order of EncodeSet.
inline constexpr std::string_view ENCODE_SET_MEMBERS[] = {
    "",
    " \"<>`",
    " \"#<>",
    " \"#<>'",
    " \"#<>?^`{}",
    " \"#<>?^`{}/:;=@[\\]|",
    " \"#<>?^`{}/:;=@[\\]|$%&+,",
    " \"#<>?^`{}/:;=@[\\]|$%&+,!'()~",
};

// For each ASCII byte, one bit per encode set that holds it.
inline constexpr std::array<std::uint8_t, 128> ENCODE_SET_BITS = [] {
    std::array<std::uint8_t, 128> bits{};
    for (unsigned set = 0; set < std::size(ENCODE_SET_MEMBERS); ++set) {
        for (char c : ENCODE_SET_MEMBERS[set]) bits[static_cast<unsigned char>(c)] |= 1u << set;
    }
    return bits;
}();

constexpr bool in_encode_set(char32_t c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    return (ENCODE_SET_BITS[c] >> static_cast<unsigned>(set)) & 1u;
}
// UTF-8 percent-encodes one code point into out.
void percent_encode(std::string& out, char32_t code_point, EncodeSet set);
// The same for each code point of UTF-8 text.
void percent_encode(std::string& out, std::string_view utf8, EncodeSet set);
// "%XX" with two hex digits becomes the byte; anything else is kept as is.
std::string percent_decode(std::string_view bytes);

constexpr bool is_forbidden_host_code_point(char32_t c) {
    constexpr std::string_view FORBIDDEN = "\t\n\r #/:<>?@[\\]^|";
    return c == 0 || (c < 0x80 && FORBIDDEN.find(static_cast<char>(c)) != std::string_view::npos);
}
constexpr bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The host parser on valid UTF-8: the serialised host (a domain, "1.2.3.4",
// "[::1]", an opaque host, or "" for the empty host) into out, which must not
// be the input; or a failure, out then left unspecified.
Result<void, UrlError> parse_host(std::string_view input, bool is_opaque, std::string& out);

// Domain to ASCII on code points, with the forbidden domain code point and
// empty result checks of the host parser folded in.
Result<std::string, UrlError> domain_to_ascii_code_points(std::u32string_view domain);

std::optional<std::string> punycode_encode(std::u32string_view input);
std::optional<std::u32string> punycode_decode(std::string_view input);

}  // namespace tolvek::url_detail
