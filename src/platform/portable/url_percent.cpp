// UTF-8, the percent-encode sets and application/x-www-form-urlencoded.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/url.h"
#include "url_internal.h"

namespace tolvek::url_detail {

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    char32_t code_point = 0;
    int needed = 0;
    int seen = 0;
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned byte = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            ++i;
            if (byte <= 0x7F) {
                out.push_back(byte);
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                needed = 1;
                code_point = byte & 0x1F;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                if (byte == 0xE0) lower = 0xA0;
                if (byte == 0xED) upper = 0x9F;
                needed = 2;
                code_point = byte & 0x0F;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                if (byte == 0xF0) lower = 0x90;
                if (byte == 0xF4) upper = 0x8F;
                needed = 3;
                code_point = byte & 0x07;
            } else {
                out.push_back(0xFFFD);
            }
            continue;
        }
        if (byte < lower || byte > upper) {
            // The byte starts over; it is read again without advancing.
            code_point = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            out.push_back(0xFFFD);
            continue;
        }
        ++i;
        lower = 0x80;
        upper = 0xBF;
        code_point = (code_point << 6) | (byte & 0x3F);
        if (++seen == needed) {
            out.push_back(code_point);
            code_point = 0;
            needed = seen = 0;
        }
    }
    if (needed != 0) out.push_back(0xFFFD);
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) append_utf8(out, c);
    return out;
}

namespace {

bool in_ascii_list(char32_t c, std::string_view list) {
    return c < 0x80 && list.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool in_encode_set(char32_t c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return in_ascii_list(c, " \"<>`");
        case EncodeSet::Query:
            return in_ascii_list(c, " \"#<>");
        case EncodeSet::SpecialQuery:
            return in_ascii_list(c, " \"#<>'");
        case EncodeSet::Path:
            return in_ascii_list(c, " \"#<>?^`{}");
        case EncodeSet::Userinfo:
            return in_ascii_list(c, " \"#<>?^`{}/:;=@[\\]|");
        case EncodeSet::Component:
            return in_ascii_list(c, " \"#<>?^`{}/:;=@[\\]|$%&+,");
        case EncodeSet::FormUrlencoded:
            return in_ascii_list(c, " \"#<>?^`{}/:;=@[\\]|$%&+,!'()~");
    }
    return true;
}

void percent_encode(std::string& out, char32_t c, EncodeSet set) {
    if (!in_encode_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string bytes;
    append_utf8(bytes, c);
    for (unsigned char byte : bytes) {
        out.push_back('%');
        out.push_back(HEX[byte >> 4]);
        out.push_back(HEX[byte & 0x0F]);
    }
}

void percent_encode(std::string& out, std::u32string_view code_points, EncodeSet set) {
    for (char32_t c : code_points) percent_encode(out, c, set);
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
            i += 2;
        } else {
            out.push_back(byte);
        }
    }
    return out;
}

bool is_forbidden_host_code_point(char32_t c) {
    return c == 0 || in_ascii_list(c, "\t\n\r #/:<>?@[\\]^|");
}

bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

}  // namespace tolvek::url_detail

namespace tolvek {

using url_detail::decode_utf8;
using url_detail::EncodeSet;

QueryPairs parse_query_pairs(std::string_view query) {
    QueryPairs pairs;
    auto decode = [](std::string_view text) {
        std::string plus_as_space(text);
        for (char& c : plus_as_space) {
            if (c == '+') c = ' ';
        }
        // Back through code points so that the text is valid UTF-8.
        return url_detail::encode_utf8(decode_utf8(url_detail::percent_decode(plus_as_space)));
    };
    std::size_t start = 0;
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
        out.push_back('=');
        write(out, value);
    }
    return out;
}

}  // namespace tolvek
