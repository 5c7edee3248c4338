/*
 * Parses and formats semantic versions: MAJOR.MINOR.PATCH, then optional "-" pre-release
 * identifiers and "+" build metadata identifiers, each list separated by dots. Parser moves one
 * cursor, pos_, through text_. Each step returns an empty optional or the first error, and parse
 * returns that error at once. Every message quotes the whole input and gives the reason.
 * format_semantic_version builds the text again from the three numbers and the two identifier
 * lists.
 */
#include "platform/semver.h"

#include <limits>
#include <optional>

namespace tolvek {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view text) {
    for (char c : text) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// Printable ASCII is shown in quotes. Other bytes are shown in hex so that a control byte never
// reaches the message; a tab becomes "byte 0x09".
std::string describe(char c) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
        static constexpr char HEX[] = "0123456789abcdef";
        const auto byte = static_cast<unsigned char>(c);
        return std::string("byte 0x") + HEX[byte >> 4] + HEX[byte & 0xf];
    }
    return std::string("'") + c + "'";
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Result<SemanticVersion, SemverError> parse() {
        SemanticVersion version;
        if (auto failure = number("major", version.major)) return fail(std::move(*failure));
        if (auto failure = dot_then_number("minor", version.minor))
            return fail(std::move(*failure));
        if (auto failure = dot_then_number("patch", version.patch))
            return fail(std::move(*failure));
        // A bare "1.2.3" ends here, with both identifier lists empty.
        if (at_end()) return version;
        if (peek() == '-') {
            ++pos_;
            if (auto failure = identifiers("pre-release", true, version.pre_release)) {
                return fail(std::move(*failure));
            }
        }
        // Build metadata may follow the pre-release or come straight after the patch number.
        if (!at_end() && peek() == '+') {
            ++pos_;
            if (auto failure = identifiers("build metadata", false, version.build_metadata)) {
                return fail(std::move(*failure));
            }
        }
        // Something other than '-' or '+' is left over. For "1.2.3 x" the message is "unexpected '
        // ' after the patch number".
        if (!at_end()) {
            return fail(error("unexpected " + describe(peek()) + " after the " +
                              (version.build_metadata.empty() && version.pre_release.empty()
                                   ? std::string("patch number")
                                   : std::string("identifiers"))));
        }
        return version;
    }

private:
    using MaybeError = std::optional<SemverError>;

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    SemverError error(const std::string& reason) const {
        return SemverError{"\"" + std::string(text_) + "\" is not a semantic version: " + reason};
    }

    MaybeError dot_then_number(const char* what, std::uint64_t& out) {
        // Input that ends after "1.2" reports a missing patch number.
        if (at_end()) return error(std::string("the ") + what + " number is missing");
        if (peek() != '.') {
            return error("unexpected " + describe(peek()) + " before the " + what + " number");
        }
        ++pos_;
        return number(what, out);
    }

    MaybeError number(const char* what, std::uint64_t& out) {
        const std::size_t start = pos_;
        while (!at_end() && is_digit(peek())) ++pos_;
        const std::string_view digits = text_.substr(start, pos_ - start);
        if (digits.empty()) {
            if (at_end()) return error(std::string("the ") + what + " number is missing");
            return error("unexpected " + describe(peek()) + " in place of the " + what + " number");
        }
        // "0" is allowed but "01" is not.
        if (digits.size() > 1 && digits[0] == '0') {
            return error(std::string("the ") + what + " number has a leading zero");
        }
        std::uint64_t value = 0;
        for (char c : digits) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // The check keeps value * 10 + digit within 64 bits without overflowing. At the last
            // digit of 18446744073709551615, value 1844674407370955161 equals (max - 5) / 10 and
            // passes; a final 6 gives (max - 6) / 10 = 1844674407370955160, which fails.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                return error(std::string("the ") + what + " number does not fit 64 bits");
            }
            value = value * 10 + digit;
        }
        out = value;
        return std::nullopt;
    }

    // Dot-separated identifiers up to "+" (pre-release) or the end.
    MaybeError identifiers(const char* what, bool numeric_without_leading_zero,
                           std::vector<std::string>& out) {
        while (true) {
            const std::size_t start = pos_;
            while (!at_end() && is_identifier_char(peek())) ++pos_;
            const std::string_view identifier = text_.substr(start, pos_ - start);
            // An empty identifier means either a character outside [0-9A-Za-z-], as in "1.2.3-é",
            // or nothing between separators, as in "1.2.3-", "1.2.3-a..b" or "1.2.3-a.".
            if (identifier.empty()) {
                if (!at_end() && peek() != '.' && peek() != '+') {
                    return error("unexpected " + describe(peek()) + " in the " + what);
                }
                return error(std::string("an identifier of the ") + what + " is empty");
            }
            // Only identifiers made entirely of digits are checked. "0a" passes, "00" fails, and
            // build metadata skips the check.
            if (numeric_without_leading_zero && identifier.size() > 1 && identifier[0] == '0' &&
                is_numeric(identifier)) {
                return error("the " + std::string(what) + " identifier \"" +
                             std::string(identifier) + "\" has a leading zero");
            }
            out.emplace_back(identifier);
            if (at_end() || peek() != '.') break;
            ++pos_;
        }
        // The loop has stopped on a character that is neither an identifier character nor a dot.
        // In "1.2.3-a_b" this is '_'.
        if (!at_end() && peek() != '+') {
            return error("unexpected " + describe(peek()) + " in the " + what);
        }
        // The flag also tells the two lists apart: only the pre-release may be followed by '+', so
        // a second '+' inside build metadata is refused here.
        if (!at_end() && peek() == '+' && !numeric_without_leading_zero) {
            return error("unexpected '+' in the " + std::string(what));
        }
        return std::nullopt;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

void append_identifiers(std::string& out, char lead, const std::vector<std::string>& list) {
    // An empty list writes nothing, not even its '-' or '+', so the text round-trips through
    // parse.
    if (list.empty()) return;
    out += lead;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += '.';
        out += list[i];
    }
}

}  // namespace

Result<SemanticVersion, SemverError> parse_semantic_version(std::string_view text) {
    return Parser(text).parse();
}

std::string format_semantic_version(const SemanticVersion& version) {
    std::string out = std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' +
                      std::to_string(version.patch);
    append_identifiers(out, '-', version.pre_release);
    append_identifiers(out, '+', version.build_metadata);
    return out;
}

}  // namespace tolvek
