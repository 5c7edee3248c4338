// Hosts of URLs: IPv4 and IPv6 addresses, opaque hosts, and domains through
// UTS 46 with libidn2.
//
// libidn2 2.3 runs the stricter IDNA2008 label tests after its UTS 46
// mapping, with no flag to turn them off: it refuses hyphens in the third and
// fourth place or at either end of a label, labels longer than 63 octets, and
// symbols that UTS 46 allows (U+2665 and the like, "NV8"). Domain to ASCII asks
// for none of that, so a label libidn2 refuses as a whole is mapped in pieces
// and then checked by parts that libidn2 can judge without those rules.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <idn2.h>

#include "platform/url.h"
#include "url_internal.h"

namespace tolvek::url_detail {

namespace {

// ---- Punycode (RFC 3492) ----

constexpr std::uint64_t PUNY_BASE = 36;
constexpr std::uint64_t PUNY_TMIN = 1;
constexpr std::uint64_t PUNY_TMAX = 26;
constexpr std::uint64_t PUNY_SKEW = 38;
constexpr std::uint64_t PUNY_DAMP = 700;
constexpr std::uint64_t PUNY_INITIAL_BIAS = 72;
constexpr std::uint64_t PUNY_INITIAL_N = 128;
constexpr std::uint64_t PUNY_MAX = 0xFFFFFFFF;

std::uint64_t puny_adapt(std::uint64_t delta, std::uint64_t points, bool first) {
    delta = first ? delta / PUNY_DAMP : delta / 2;
    delta += delta / points;
    std::uint64_t k = 0;
    while (delta > ((PUNY_BASE - PUNY_TMIN) * PUNY_TMAX) / 2) {
        delta /= PUNY_BASE - PUNY_TMIN;
        k += PUNY_BASE;
    }
    return k + (PUNY_BASE - PUNY_TMIN + 1) * delta / (delta + PUNY_SKEW);
}

std::uint64_t puny_threshold(std::uint64_t k, std::uint64_t bias) {
    if (k <= bias) return PUNY_TMIN;
    if (k >= bias + PUNY_TMAX) return PUNY_TMAX;
    return k - bias;
}

char puny_digit(std::uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

}  // namespace

std::optional<std::string> punycode_encode(std::u32string_view input) {
    std::string out;
    for (char32_t c : input) {
        if (c < 0x80) out.push_back(static_cast<char>(c));
    }
    const std::uint64_t basic = out.size();
    std::uint64_t handled = basic;
    if (basic > 0) out.push_back('-');
    std::uint64_t n = PUNY_INITIAL_N;
    std::uint64_t delta = 0;
    std::uint64_t bias = PUNY_INITIAL_BIAS;
    while (handled < input.size()) {
        std::uint64_t m = PUNY_MAX + 1;
        for (char32_t c : input) {
            if (c >= n && c < m) m = c;
        }
        if ((m - n) > (PUNY_MAX - delta) / (handled + 1)) return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : input) {
            if (c < n && ++delta > PUNY_MAX) return std::nullopt;
            if (c != n) continue;
            std::uint64_t q = delta;
            for (std::uint64_t k = PUNY_BASE;; k += PUNY_BASE) {
                const std::uint64_t t = puny_threshold(k, bias);
                if (q < t) break;
                out.push_back(puny_digit(t + (q - t) % (PUNY_BASE - t)));
                q = (q - t) / (PUNY_BASE - t);
            }
            out.push_back(puny_digit(q));
            bias = puny_adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

std::optional<std::u32string> punycode_decode(std::string_view input) {
    std::u32string out;
    std::size_t basic_end = 0;
    const std::size_t delimiter = input.rfind('-');
    if (delimiter != std::string_view::npos) basic_end = delimiter;
    for (std::size_t j = 0; j < basic_end; ++j) {
        const auto c = static_cast<unsigned char>(input[j]);
        if (c >= 0x80) return std::nullopt;
        out.push_back(c);
    }
    std::uint64_t n = PUNY_INITIAL_N;
    std::uint64_t i = 0;
    std::uint64_t bias = PUNY_INITIAL_BIAS;
    std::size_t in = basic_end > 0 ? basic_end + 1 : 0;
    while (in < input.size()) {
        const std::uint64_t old_i = i;
        std::uint64_t w = 1;
        for (std::uint64_t k = PUNY_BASE;; k += PUNY_BASE) {
            if (in >= input.size()) return std::nullopt;
            const char c = input[in++];
            std::uint64_t digit;
            if (c >= 'a' && c <= 'z') {
                digit = static_cast<std::uint64_t>(c - 'a');
            } else if (c >= 'A' && c <= 'Z') {
                digit = static_cast<std::uint64_t>(c - 'A');
            } else if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint64_t>(c - '0') + 26;
            } else {
                return std::nullopt;
            }
            if (digit > (PUNY_MAX - i) / w) return std::nullopt;
            i += digit * w;
            const std::uint64_t t = puny_threshold(k, bias);
            if (digit < t) break;
            if (w > PUNY_MAX / (PUNY_BASE - t)) return std::nullopt;
            w *= PUNY_BASE - t;
        }
        const std::uint64_t length = out.size() + 1;
        bias = puny_adapt(i - old_i, length, old_i == 0);
        if (i / length > PUNY_MAX - n) return std::nullopt;
        n += i / length;
        i %= length;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

namespace {

// ---- Domains ----

// Punycode is quadratic in the length of a label; longer labels are refused.
constexpr std::size_t MAX_LABEL_CODE_POINTS = 1024;

// Mapping and IDNA2008 tests, A-labels in the input taken as they are.
constexpr int IDN2_MAP_FLAGS = IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP;
// For an A-label: only the UTS 46 validity tests of its decoded form.
constexpr int IDN2_ALABEL_FLAGS = IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP;
// Our own code for "the mapping gave more than one label".
constexpr int MAPPED_TO_DOTS = -1000;

// MODIFIER LETTER PRIME: valid in UTS 46 and IDNA2008, bidi class ON, no
// joining type, inert under NFC. It stands in for hyphens and UTS 46-only
// symbols while libidn2 checks the bidi and joiner rules, which treat ES
// (the hyphen's class) and ON alike.
constexpr char32_t STAND_IN = 0x02B9;
// HEBREW LETTER ALEF, class R: the stand-in for UTS 46-only symbols of the
// right-to-left scripts (U+05BE MAQAF and the like), so that a bidi label
// stays one.
constexpr char32_t RIGHT_TO_LEFT_STAND_IN = 0x05D0;

// The blocks whose code points are right-to-left by default in the UCD.
bool in_right_to_left_block(char32_t c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
           (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
           (c >= 0x1E800 && c <= 0x1EFFF);
}

bool is_ascii(std::u32string_view text) {
    for (char32_t c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

bool starts_with_ace_prefix(std::u32string_view label) {
    return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
           label[2] == '-' && label[3] == '-';
}

int idn2_query(const std::string& utf8, int flags, std::string& out) {
    uint8_t* result = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(utf8.c_str()), &result, flags);
    if (rc == IDN2_OK && result != nullptr) out = reinterpret_cast<const char*>(result);
    if (result != nullptr) idn2_free(result);
    return rc;
}

struct Mapping {
    int rc = IDN2_OK;
    std::u32string text;
};

// libidn2's UTS 46 mapping and normalisation of one label, with its tests.
Mapping idn2_map(std::u32string_view label) {
    std::string ace;
    const int rc = idn2_query(encode_utf8(label), IDN2_MAP_FLAGS, ace);
    if (rc != IDN2_OK) return {rc, {}};
    if (ace.find('.') != std::string::npos) return {MAPPED_TO_DOTS, {}};
    const std::u32string text(ace.begin(), ace.end());
    if (!starts_with_ace_prefix(text)) return {IDN2_OK, text};
    auto decoded = punycode_decode(std::string_view(ace).substr(4));
    if (!decoded) return {IDN2_PUNYCODE_BAD_INPUT, {}};
    return {IDN2_OK, std::move(*decoded)};
}

// Whether the UTS 46 validity tests pass on a label already mapped: its
// status (valid or deviation), NFC, no leading combining mark. libidn2 runs
// only these on the decoded form of an A-label.
bool idn2_valid_as_mapped(std::u32string_view label) {
    const auto encoded = punycode_encode(label);
    if (!encoded) return false;
    std::string ace;
    return idn2_query("xn--" + *encoded, IDN2_ALABEL_FLAGS, ace) == IDN2_OK;
}

// "0" never composes with what follows it, so a code point between two of
// them is mapped and tested on its own, even a combining mark.
std::u32string between_zeros(char32_t c) { return std::u32string{U'0', c, U'0'}; }

// The canonical compositions with U+0338 are the only ones whose result is a
// symbol IDNA2008 refuses, so libidn2 never hands them back composed.
constexpr std::pair<char32_t, char32_t> NEGATIONS[] = {
    {0x003C, 0x226E}, {0x003D, 0x2260}, {0x003E, 0x226F}, {0x2190, 0x219A}, {0x2192, 0x219B},
    {0x2194, 0x21AE}, {0x21D0, 0x21CD}, {0x21D2, 0x21CF}, {0x21D4, 0x21CE}, {0x2203, 0x2204},
    {0x2208, 0x2209}, {0x220B, 0x220C}, {0x2223, 0x2224}, {0x2225, 0x2226}, {0x223C, 0x2241},
    {0x2243, 0x2244}, {0x2245, 0x2247}, {0x2248, 0x2249}, {0x224D, 0x226D}, {0x2261, 0x2262},
    {0x2264, 0x2270}, {0x2265, 0x2271}, {0x2272, 0x2274}, {0x2273, 0x2275}, {0x2276, 0x2278},
    {0x2277, 0x2279}, {0x227A, 0x2280}, {0x227B, 0x2281}, {0x227C, 0x22E0}, {0x227D, 0x22E1},
    {0x2282, 0x2284}, {0x2283, 0x2285}, {0x2286, 0x2288}, {0x2287, 0x2289}, {0x2291, 0x22E2},
    {0x2292, 0x22E3}, {0x22A2, 0x22AC}, {0x22A8, 0x22AD}, {0x22A9, 0x22AE}, {0x22AB, 0x22AF},
    {0x22B2, 0x22EA}, {0x22B3, 0x22EB}, {0x22B4, 0x22EC}, {0x22B5, 0x22ED},
};

void compose_negations(std::u32string& text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i + 1 < text.size() && text[i + 1] == 0x0338) {
            bool composed = false;
            for (const auto& [base, negated] : NEGATIONS) {
                if (text[i] == base) {
                    out.push_back(negated);
                    composed = true;
                    break;
                }
            }
            if (composed) {
                ++i;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    text = std::move(out);
}

class DomainMapper {
public:
    // The mapping of one code point on its own.
    std::optional<std::u32string> map_code_point(char32_t c) {
        // Deviations that non-transitional processing keeps; the joiner rules
        // are checked on the whole label later.
        if (c == 0x200C || c == 0x200D) return std::u32string(1, c);
        Mapping alone = map(std::u32string(1, c));
        if (alone.rc == IDN2_OK) return alone.text;
        if (alone.rc == MAPPED_TO_DOTS) return std::nullopt;
        Mapping framed = map(between_zeros(c));
        if (framed.rc == IDN2_OK && framed.text.size() >= 2 && framed.text.front() == '0' &&
            framed.text.back() == '0') {
            return framed.text.substr(1, framed.text.size() - 2);
        }
        // Valid in UTS 46 but not in IDNA2008: it maps to itself.
        if (valid_as_mapped(std::u32string(1, c)) || valid_as_mapped(between_zeros(c))) {
            return std::u32string(1, c);
        }
        return std::nullopt;
    }

    // Mapping and NFC of a label, in pieces as large as libidn2 takes them.
    // `whole` says whether libidn2 took the label in one piece, and so also
    // passed it through its own validity tests, which are stricter.
    std::optional<std::u32string> map_label(std::u32string_view label, bool& whole_label) {
        Mapping whole = map(label);
        whole_label = whole.rc == IDN2_OK;
        if (whole.rc == IDN2_OK) return whole.text;
        if (whole.rc == MAPPED_TO_DOTS) return std::nullopt;

        std::u32string out;
        std::u32string group;
        std::u32string group_mapped;
        auto flush = [&] {
            out += group_mapped;
            group.clear();
            group_mapped.clear();
        };
        for (std::size_t i = 0; i < label.size(); ++i) {
            const char32_t c = label[i];
            if (c < 0x80) {
                // ASCII maps to itself and never composes with what precedes it.
                flush();
                group.push_back(c);
                group_mapped.push_back(ascii_lower(c));
                continue;
            }
            group.push_back(c);
            Mapping grown = map(group);
            if (grown.rc == IDN2_OK) {
                group_mapped = std::move(grown.text);
                continue;
            }
            // Some code points are only valid composed with what follows
            // them (a conjoining jamo starts a Hangul syllable).
            if (std::size_t taken = grow_ahead(label, i, group, group_mapped); taken > 0) {
                i += taken;
                continue;
            }
            group.pop_back();
            flush();
            Mapping alone = map(std::u32string(1, c));
            if (alone.rc == IDN2_OK) {
                group.push_back(c);
                group_mapped = std::move(alone.text);
                continue;
            }
            group.push_back(c);
            if (std::size_t taken = grow_ahead(label, i, group, group_mapped); taken > 0) {
                i += taken;
                continue;
            }
            group.pop_back();
            auto mapped = map_code_point(c);
            if (!mapped) return std::nullopt;
            out += *mapped;
        }
        flush();
        compose_negations(out);
        return out;
    }

private:
    // Grows the group (which ends with label[at]) by up to three more
    // non-ASCII code points of the label until libidn2 maps it; the number
    // taken, or 0 when none does. The group is left as it was then.
    std::size_t grow_ahead(std::u32string_view label, std::size_t at, std::u32string& group,
                           std::u32string& group_mapped) {
        constexpr std::size_t LOOK_AHEAD = 3;
        const std::size_t size = group.size();
        for (std::size_t taken = 1; taken <= LOOK_AHEAD && at + taken < label.size(); ++taken) {
            if (label[at + taken] < 0x80) break;
            group.push_back(label[at + taken]);
            Mapping grown = map(group);
            if (grown.rc == IDN2_OK) {
                group_mapped = std::move(grown.text);
                return taken;
            }
        }
        group.resize(size);
        return 0;
    }

public:
    // The UTS 46 validity criteria for a mapped label, with CheckHyphens
    // false and CheckBidi and CheckJoiners true.
    bool valid_label(std::u32string_view label) {
        if (label.empty()) return true;
        if (starts_with_ace_prefix(label)) return false;
        for (char32_t c : label) {
            if (c == '.' || (c >= 'A' && c <= 'Z')) return false;
        }
        // Status, NFC and the leading combining mark, run by run of non-ASCII
        // code points with the ASCII code point before each run, since NFC
        // could join the two.
        for (std::size_t i = 0; i < label.size();) {
            if (label[i] < 0x80) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < label.size() && label[end] >= 0x80) ++end;
            std::u32string piece;
            if (i > 0) piece.push_back(label[i - 1] == '-' ? U'0' : label[i - 1]);
            piece.append(label.substr(i, end - i));
            if (!valid_as_mapped(piece)) return false;
            i = end;
        }
        // Joiners and bidi: libidn2's own tests on the label with stand-ins
        // for what its IDNA2008 rules would refuse first.
        const int rc = map(stand_in_form(label)).rc;
        // Too long for libidn2 to judge: DNS length is not checked here.
        return rc == IDN2_OK || too_long_for_idn2(rc);
    }

    // The decoded form of an A-label, when it is a valid label.
    std::optional<std::u32string> decode_ace_label(std::u32string_view label) {
        auto decoded = punycode_decode(encode_utf8(label.substr(4)));
        if (!decoded || decoded->empty() || is_ascii(*decoded) || !valid_label(*decoded)) {
            return std::nullopt;
        }
        return decoded;
    }

    // Whether a valid label has a code point of bidi class R, AL or AN, which
    // makes the domain a bidi domain name.
    bool is_right_to_left(std::u32string_view label) {
        // Outside those blocks only U+200F RIGHT-TO-LEFT MARK has such a
        // class; a label with neither needs no asking.
        bool may_be = false;
        for (char32_t c : label) may_be = may_be || c == 0x200F || in_right_to_left_block(c);
        if (!may_be) return false;
        // libidn2 runs its bidi test only on such labels, and one that starts
        // with a stand-in (class ON) fails it.
        const int rc = map(STAND_IN + stand_in_form(label)).rc;
        if (rc == IDN2_BIDI) return true;
        if (rc == IDN2_OK) return false;
        for (char32_t c : label) {
            if (in_right_to_left_block(c)) return true;
        }
        return false;
    }

private:
    static bool too_long_for_idn2(int rc) {
        return rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN ||
               rc == IDN2_PUNYCODE_BIG_OUTPUT;
    }

    std::u32string stand_in_form(std::u32string_view label) {
        std::u32string form(label);
        for (char32_t& c : form) {
            if (c == '-') {
                c = STAND_IN;
            } else if (c >= 0x80 && is_uts46_only(c)) {
                c = in_right_to_left_block(c) ? RIGHT_TO_LEFT_STAND_IN : STAND_IN;
            }
        }
        return form;
    }

    // Valid in UTS 46, refused by IDNA2008.
    bool is_uts46_only(char32_t c) {
        auto found = uts46_only_.find(c);
        if (found != uts46_only_.end()) return found->second;
        int rc = map(std::u32string(1, c)).rc;
        if (rc == IDN2_LEADING_COMBINING) rc = map(between_zeros(c)).rc;
        const bool only = rc == IDN2_DISALLOWED;
        uts46_only_.emplace(c, only);
        return only;
    }

    // libidn2's answers for a piece, asked once per domain: a label that
    // libidn2 refuses asks about the same pieces again on the way to a result.
    template <class Answer, class Ask>
    static Answer remembered(std::unordered_map<std::u32string, Answer>& known,
                             std::u32string_view piece, Ask ask) {
        std::u32string key(piece);
        auto found = known.find(key);
        if (found == known.end()) found = known.emplace(std::move(key), ask(piece)).first;
        return found->second;
    }
    Mapping map(std::u32string_view piece) { return remembered(mapped_, piece, idn2_map); }
    bool valid_as_mapped(std::u32string_view piece) {
        return remembered(valid_, piece, idn2_valid_as_mapped);
    }

    std::unordered_map<char32_t, bool> uts46_only_;
    std::unordered_map<std::u32string, Mapping> mapped_;
    std::unordered_map<std::u32string, bool> valid_;
};

bool is_label_separator(char32_t c) {
    // FULL STOP and the three that UTS 46 maps to it.
    return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61;
}

UrlError invalid_domain() { return UrlError{"the host is not a valid domain name"}; }

// ---- IPv4 ----

// The IPv4 number parser; values above 2^32 are kept as "too big".
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : input) {
        unsigned digit;
        if (radix == 16 && is_ascii_hex_digit(static_cast<unsigned char>(c))) {
            digit = static_cast<unsigned>(hex_value(static_cast<unsigned char>(c)));
        } else if (c >= '0' && c <= '9' && static_cast<unsigned>(c - '0') < radix) {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
    }
    return value;
}

// The last part of a domain split on dots, a trailing empty part left out;
// nothing for a domain without a part to look at.
std::optional<std::string_view> last_part(std::string_view domain) {
    if (domain.empty()) return std::nullopt;
    if (domain.back() == '.') domain.remove_suffix(1);
    const std::size_t dot = domain.rfind('.');
    return dot == std::string_view::npos ? domain : domain.substr(dot + 1);
}

bool ends_in_a_number(std::string_view domain) {
    const auto last = last_part(domain);
    if (!last || last->empty()) return false;
    bool digits = true;
    for (char c : *last) digits = digits && c >= '0' && c <= '9';
    return digits || parse_ipv4_number(*last).has_value();
}

// The address as one number; the caller writes it out.
Result<std::uint32_t, UrlError> parse_ipv4(std::string_view domain) {
    if (domain.size() > 1 && domain.back() == '.') domain.remove_suffix(1);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const std::size_t dot = domain.find('.', start);
        const std::string_view part = domain.substr(start, dot - start);
        if (count == numbers.size()) {
            return fail(UrlError{"the IPv4 address has more than four parts"});
        }
        auto number = parse_ipv4_number(part);
        if (!number) return fail(UrlError{"the IPv4 address has a part that is not a number"});
        numbers[count++] = *number;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return fail(UrlError{"the IPv4 address has a part above 255"});
    }
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
    if (numbers[count - 1] >= limit) return fail(UrlError{"the IPv4 address is out of range"});
    std::uint64_t address = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(address);
}

void write_ipv4(std::uint32_t address, std::string& out) {
    out.clear();
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift != 24) out.push_back('.');
        const unsigned part = (address >> shift) & 0xFF;
        if (part >= 100) out.push_back(static_cast<char>('0' + part / 100));
        if (part >= 10) out.push_back(static_cast<char>('0' + part / 10 % 10));
        out.push_back(static_cast<char>('0' + part % 10));
    }
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    auto at = [&](std::size_t i) {
        return i < input.size() ? char32_t{static_cast<unsigned char>(input[i])} : END_OF_INPUT;
    };

    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') return std::nullopt;
        pointer += 2;
        ++piece;
        compress = piece;
    }
    while (at(pointer) != END_OF_INPUT) {
        if (piece == 8) return std::nullopt;
        if (at(pointer) == ':') {
            if (compress) return std::nullopt;
            ++pointer;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(at(pointer))) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0) return std::nullopt;
            pointer -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(pointer) != END_OF_INPUT) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(at(pointer))) return std::nullopt;
                while (is_ascii_digit(at(pointer))) {
                    const unsigned number = at(pointer) - '0';
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++pointer;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            if (at(pointer) == END_OF_INPUT) return std::nullopt;
        } else if (at(pointer) != END_OF_INPUT) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    std::optional<std::size_t> compress;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < 8 && address[end] == 0) ++end;
        if (end - i > best) {
            best = end - i;
            compress = i;
        }
        i = end;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress && *compress == i) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string hex;
        unsigned value = address[i];
        do {
            hex.insert(hex.begin(), HEX[value & 0xF]);
            value >>= 4;
        } while (value != 0);
        out += hex;
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

}  // namespace

Result<std::string, UrlError> domain_to_ascii_code_points(std::u32string_view domain) {
    std::string result;
    if (is_ascii(domain)) {
        result.reserve(domain.size());
        for (char32_t c : domain) result.push_back(static_cast<char>(ascii_lower(c)));
    } else {
        // ASCII survives the mapping, so a forbidden one fails now; this also
        // keeps NUL away from libidn2's C strings. "<" and ">" are spared:
        // NFC joins them with a following U+0338 into allowed symbols.
        for (char32_t c : domain) {
            if (c < 0x80 && c != '<' && c != '>' && is_forbidden_domain_code_point(c)) {
                return fail(UrlError{"the host contains a forbidden code point"});
            }
        }
        DomainMapper mapper;
        bool bidi_domain = false;
        // ASCII labels that are not A-labels, which the bidi rule checks too.
        std::vector<std::string> plain_labels;
        std::size_t start = 0;
        while (start <= domain.size()) {
            std::size_t end = start;
            while (end < domain.size() && !is_label_separator(domain[end])) ++end;
            std::u32string label(domain.substr(start, end - start));
            if (label.size() > MAX_LABEL_CODE_POINTS) {
                return fail(UrlError{"the host has a label that is too long"});
            }
            if (start > 0) result.push_back('.');
            bool checked_by_idn2 = false;
            if (!is_ascii(label)) {
                // UTS 46 now maps CAPITAL SHARP S to the deviation U+00DF, where
                // libidn2's older table still gives "ss".
                for (char32_t& c : label) {
                    if (c == 0x1E9E) c = 0x00DF;
                }
                auto mapped = mapper.map_label(label, checked_by_idn2);
                if (!mapped) return fail(invalid_domain());
                label = std::move(*mapped);
            }
            for (char32_t& c : label) c = ascii_lower(c);
            if (is_ascii(label)) {
                if (starts_with_ace_prefix(label)) {
                    auto decoded = mapper.decode_ace_label(label);
                    if (!decoded) return fail(invalid_domain());
                    bidi_domain = bidi_domain || mapper.is_right_to_left(*decoded);
                } else {
                    plain_labels.push_back(encode_utf8(label));
                }
                result += encode_utf8(label);
            } else {
                if (checked_by_idn2 ? starts_with_ace_prefix(label) : !mapper.valid_label(label)) {
                    return fail(invalid_domain());
                }
                bidi_domain = bidi_domain || mapper.is_right_to_left(label);
                auto encoded = punycode_encode(label);
                if (!encoded) return fail(invalid_domain());
                result += "xn--" + *encoded;
            }
            start = end + 1;
        }
        // In a bidi domain name every label keeps the bidi rule: for ASCII,
        // a letter first and a letter or digit last.
        if (bidi_domain) {
            for (const std::string& label : plain_labels) {
                if (!label.empty() &&
                    (!is_ascii_alpha(static_cast<unsigned char>(label.front())) ||
                     !is_ascii_alphanumeric(static_cast<unsigned char>(label.back())))) {
                    return fail(UrlError{"the host breaks the rules for right-to-left labels"});
                }
            }
        }
    }
    if (result.empty()) return fail(UrlError{"the host is empty"});
    for (char c : result) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return fail(UrlError{"the host contains a forbidden code point"});
        }
    }
    return result;
}

namespace {

// An all-ASCII domain is only lowercased and checked, into out.
Result<void, UrlError> ascii_domain_to_ascii(std::string_view domain, std::string& out) {
    static constexpr std::array<bool, 128> FORBIDDEN = [] {
        std::array<bool, 128> forbidden{};
        for (char32_t c = 0; c < 128; ++c) forbidden[c] = is_forbidden_domain_code_point(c);
        return forbidden;
    }();
    if (domain.empty()) return fail(UrlError{"the host is empty"});
    out.resize(domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) {
        const auto c = static_cast<unsigned char>(domain[i]);
        if (FORBIDDEN[c]) return fail(UrlError{"the host contains a forbidden code point"});
        out[i] = static_cast<char>(ascii_lower(c));
    }
    return {};
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

Result<void, UrlError> parse_host(std::string_view input, bool is_opaque, std::string& out) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) {
            return fail(UrlError{"the IPv6 address has no closing bracket"});
        }
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return fail(UrlError{"the IPv6 address is not valid"});
        out = serialize_ipv6(*address);
        return {};
    }
    if (is_opaque) {
        // The forbidden ones are ASCII, and no byte of a longer sequence is.
        for (char c : input) {
            if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
                return fail(UrlError{"the host contains a forbidden code point"});
            }
        }
        out.clear();
        percent_encode(out, input, EncodeSet::C0Control);
        return {};
    }
    std::string decoded;
    std::string_view domain = input;
    if (domain.find('%') != std::string_view::npos) {
        decoded = percent_decode(domain);
        domain = decoded;
    }
    if (is_ascii(domain)) {
        if (auto lowered = ascii_domain_to_ascii(domain, out); !lowered) return lowered;
    } else {
        auto ascii = domain_to_ascii_code_points(decode_utf8(domain));
        if (!ascii) return fail(std::move(ascii.error()));
        out = std::move(*ascii);
    }
    if (ends_in_a_number(out)) {
        auto address = parse_ipv4(out);
        if (!address) return fail(std::move(address.error()));
        write_ipv4(*address, out);
    }
    return {};
}

}  // namespace tolvek::url_detail

namespace tolvek {

Result<std::string, UrlError> domain_to_ascii(std::string_view domain) {
    return url_detail::domain_to_ascii_code_points(url_detail::decode_utf8(domain));
}

}  // namespace tolvek
