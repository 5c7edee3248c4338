// UTF-8, the percent-encode sets and application/x-www-form-urlencoded.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/url.h"
#include "url_internal.h"

namespace tolvek::url_detail {

// Decodes a sequence led by a byte of 0x80 or more. The lead fixes how many continuation bytes
// follow and its value bits; lower and upper narrow only the first continuation byte, so E0 needs
// A0–BF (no overlong forms), ED needs 80–9F (no surrogates), F0 needs 90–BF and F4 needs 80–8F
// (nothing above U+10FFFF). Any other lead (a stray continuation byte, C0, C1, F5–FF) is one
// replacement of one byte.
CodePoint read_multibyte(std::string_view bytes, std::size_t at) {
    constexpr CodePoint REPLACEMENT{0xFFFD, 1};
    const unsigned lead = static_cast<unsigned char>(bytes[at]);
    std::uint32_t needed = 0;
    char32_t value = 0;
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;
        needed = 2;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
        needed = 3;
        value = lead & 0x07;
    } else {
        return REPLACEMENT;
    }
    // seen is the index of the byte under test, so a failure returns the bytes accepted so far as
    // the length: "E2 41" gives U+FFFD of length 1 and "A" is read next; "E2 82" at the end of the
    // text gives length 2.
    for (std::uint32_t seen = 1; seen <= needed; ++seen) {
        // A byte that does not continue the sequence ends it; it is read
        // again as the start of the next one.
        if (at + seen >= bytes.size()) return {0xFFFD, seen};
        const unsigned byte = static_cast<unsigned char>(bytes[at + seen]);
        if (byte < lower || byte > upper) return {0xFFFD, seen};
        lower = 0x80;
        upper = 0xBF;
        // Six value bits per continuation byte: E2 82 AC builds 0x2, then 0x82, then 0x20AC.
        value = (value << 6) | (byte & 0x3F);
    }
    return {value, needed + 1};
}

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    // Each code point takes at least one byte, so the byte count bounds the output; every length
    // is at least 1, so the loop always advances.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const CodePoint c = read_code_point(bytes, i);
        out.push_back(c.value);
        i += c.length;
    }
    return out;
}

namespace {

// The code point's UTF-8 bytes; how many.
std::size_t utf8_bytes(char32_t c, char (&bytes)[4]) {
    // The byte count is chosen by the code point's range; U+00E9 gives C3 A9.
    std::size_t length = 0;
    if (c < 0x80) {
        bytes[length++] = static_cast<char>(c);
    } else if (c < 0x800) {
        bytes[length++] = static_cast<char>(0xC0 | (c >> 6));
        bytes[length++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        bytes[length++] = static_cast<char>(0xE0 | (c >> 12));
        bytes[length++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[length++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        bytes[length++] = static_cast<char>(0xF0 | (c >> 18));
        bytes[length++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes[length++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[length++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    return length;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        return;
    }
    char bytes[4];
    out.append(bytes, utf8_bytes(c, bytes));
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) append_utf8(out, c);
    return out;
}

namespace {

// Escapes are written with upper-case hex digits.
constexpr char HEX[] = "0123456789ABCDEF";

void append_percent_byte(std::string& out, unsigned char byte) {
    const char escaped[3] = {'%', HEX[byte >> 4], HEX[byte & 0x0F]};
    out.append(escaped, 3);
}

}  // namespace

// in_encode_set is true for everything outside 0x20–0x7E, so only printable ASCII reaches the
// single-byte push; anything else goes out byte by byte, U+00E9 as "%C3%A9".
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
    if (!in_encode_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    char bytes[4];
    const std::size_t length = utf8_bytes(c, bytes);
    for (std::size_t i = 0; i < length; ++i) {
        append_percent_byte(out, static_cast<unsigned char>(bytes[i]));
    }
}

void percent_encode(std::string& out, std::string_view utf8, EncodeSet set) {
    for (std::size_t i = 0; i < utf8.size();) {
        // A run that needs no encoding goes over at once.
        std::size_t end = i;
        // Every byte of 0x80 or more is in each set, so a run stops at any multibyte lead; the
        // whole code point is then read, and an invalid sequence comes out as U+FFFD, "%EF%BF%BD".
        while (end < utf8.size() && !in_encode_set(static_cast<unsigned char>(utf8[end]), set)) {
            ++end;
        }
        out.append(utf8.substr(i, end - i));
        if (end == utf8.size()) return;
        const CodePoint c = read_code_point(utf8, end);
        percent_encode(out, c.value, set);
        i = end + c.length;
    }
}

std::string percent_decode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char byte = bytes[i];
        if (byte == '%' && i + 2 < bytes.size() &&
            is_ascii_hex_digit(static_cast<unsigned char>(bytes[i + 1])) &&
            is_ascii_hex_digit(static_cast<unsigned char>(bytes[i + 2]))) {
            out.push_back(
                static_cast<char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                                  hex_value(static_cast<unsigned char>(bytes[i + 2]))));
            // Skips the two hex digits; the loop's increment skips past the third byte. "%4a"
            // gives 'J', "%G1" keeps all three bytes. The output may be invalid UTF-8.
            i += 2;
        } else {
            out.push_back(byte);
        }
    }
    return out;
}

}  // namespace tolvek::url_detail

namespace tolvek {

using url_detail::decode_utf8;
using url_detail::EncodeSet;

QueryPairs parse_query_pairs(std::string_view query) {
    QueryPairs pairs;
    // '+' becomes a space before percent-decoding, so "%2B" still decodes to '+'.
    auto decode = [](std::string_view text) {
        std::string plus_as_space(text);
        for (char& c : plus_as_space) {
            if (c == '+') c = ' ';
        }
        // Back through code points so that the text is valid UTF-8.
        return url_detail::encode_utf8(decode_utf8(url_detail::percent_decode(plus_as_space)));
    };
    std::size_t start = 0;
    // start runs up to size so the text after the last '&' is read; empty sequences, as in "a&&b"
    // or an empty query, give no pair. Only the first '=' splits: "a=b=c" gives ("a", "b=c"), "a"
    // gives ("a", "").
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view sequence = query.substr(start, end - start);
        if (!sequence.empty()) {
            const std::size_t equals = sequence.find('=');
            if (equals == std::string_view::npos) {
                pairs.emplace_back(decode(sequence), std::string());
            } else {
                pairs.emplace_back(decode(sequence.substr(0, equals)),
                                   decode(sequence.substr(equals + 1)));
            }
        }
        start = end + 1;
    }
    return pairs;
}

std::string write_query_pairs(const QueryPairs& pairs) {
    auto write = [](std::string& out, std::string_view text) {
        // Going through code points turns invalid UTF-8 into U+FFFD; a space becomes '+', and only
        // alphanumerics and "*-._" pass unescaped in the form set.
        for (char32_t c : decode_utf8(text)) {
            if (c == ' ') {
                out.push_back('+');
            } else {
                url_detail::percent_encode(out, c, EncodeSet::FormUrlencoded);
            }
        }
    };
    std::string out;
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!first) out.push_back('&');
        first = false;
        write(out, name);
        // Every pair gets its '=', so ("a", "") writes "a=".
        out.push_back('=');
        write(out, value);
    }
    return out;
}

}  // namespace tolvek
