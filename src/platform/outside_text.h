#pragma once

// Text that comes from outside (a server, a page, a local client) on its way
// into a message of the program's own: bounded, and without the characters
// that could split a log line, drive a terminal or cut a C string short.

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvek {

// One step through UTF-8 text: the code point at a position and its length in
// bytes. An invalid byte (a stray continuation, an overlong or cut-off
// sequence, a surrogate, a value past U+10FFFF) is a step of one byte.
struct Utf8Step {
    char32_t code = 0;
    std::size_t length = 1;
    bool valid = false;
};
Utf8Step read_utf8(std::string_view text, std::size_t at);
// Every byte is part of a valid UTF-8 sequence.
bool is_utf8(std::string_view text);

// C0 (U+0000..U+001F), DEL and C1 (U+0080..U+009F).
constexpr bool is_control_character(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Characters that change how the text around them shows without showing
// themselves: the bidirectional marks, embeddings, overrides and isolates
// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and the invisible
// format characters (U+200B-U+200D, U+2060-U+2064, U+FEFF). A reader of a log
// or a notice would see text reversed, or two texts that differ as one.
constexpr bool is_invisible_format_character(char32_t c) {
    return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// How many bytes of a quoted text are kept.
inline constexpr std::size_t OUTSIDE_TEXT_SHOWN = 64;

// At most OUTSIDE_TEXT_SHOWN bytes of the text, cut between two characters
// and followed by "..." when cut; control characters and invalid bytes
// become "?".
std::string bounded_outside_text(std::string_view text);
// The same with another bound, in bytes.
std::string bounded_outside_text(std::string_view text, std::size_t limit);
// The same in double quotes.
std::string quote_outside_text(std::string_view text);

}  // namespace tolvek
