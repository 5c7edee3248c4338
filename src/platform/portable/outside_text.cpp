/*
 * Checks and shows text that came from outside the program. read_utf8 decodes one UTF-8 sequence
 * and rejects overlong forms, surrogates and values above U+10FFFF; is_utf8 steps through the
 * whole text with it. bounded_outside_text copies up to a byte limit, puts '?' in place of bad
 * sequences and control characters, and adds "..." when it stops early; quote_outside_text puts
 * the result in double quotes.
 */
#include "platform/outside_text.h"

namespace tolvek {

bool is_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Step step = read_utf8(text, at);
        if (!step.valid) return false;
        at += step.length;
    }
    return true;
}

Utf8Step read_utf8(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // A byte below 0x80 is a whole ASCII character and needs no more checks.
    if (lead < 0x80) return Utf8Step{lead, 1, true};
    std::size_t length = 0;
    char32_t code = 0;
    char32_t least = 0;
    // The lead byte's high bits give the sequence length. least is the smallest code that needs
    // this length, so the overlong C0 80 decodes to 0, which is below 0x80, and is rejected at the
    // range check below.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return Utf8Step{};
    }
    if (at + length > text.size()) return Utf8Step{};
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return Utf8Step{};
        code = (code << 6) | (next & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return Utf8Step{};
    return Utf8Step{code, length, true};
}

std::string bounded_outside_text(std::string_view text) {
    return bounded_outside_text(text, OUTSIDE_TEXT_SHOWN);
}

std::string bounded_outside_text(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const Utf8Step step = read_utf8(text, at);
        // Stops before a character that would end past the limit, so a sequence is never split.
        // With limit 5 and "abcdé", where é takes bytes 4 and 5, the result is "abcd...".
        if (at + step.length > limit) break;
        if (!step.valid || is_control_character(step.code)) {
            out += '?';
        } else {
            out.append(text.substr(at, step.length));
        }
        at += step.length;
    }
    if (at < text.size()) out += "...";
    return out;
}

std::string quote_outside_text(std::string_view text) {
    return "\"" + bounded_outside_text(text) + "\"";
}

}  // namespace tolvek
