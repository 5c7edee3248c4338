/*
 * Checks quote_outside_text and bounded_outside_text over one table of texts. The quoted form
 * wraps the bounded form in double quotes. Each control character, C1 control or invalid UTF-8
 * byte becomes '?'. A text longer than OUTSIDE_TEXT_SHOWN bytes is cut to at most that many bytes
 * without splitting a character, and "..." is appended.
 */
#include "platform/outside_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvek {
namespace {

using namespace std::string_literals;

// quoted is the expected quote_outside_text result. The bounded result is taken from it by
// dropping the outer quotes.
struct QuotedCase {
    const char* name;
    std::string text;
    std::string quoted;
};

class QuoteOutsideTextTest : public ::testing::TestWithParam<QuotedCase> {};

// The cases show invalid bytes one '?' each. A cut that would split a two-byte character falls
// before it: OUTSIDE_TEXT_SHOWN - 1 x's plus the first Ж would need one byte more than allowed.
TEST_P(QuoteOutsideTextTest, KeepsAShortPrintableQuote) {
    EXPECT_EQ(quote_outside_text(GetParam().text), GetParam().quoted);
    // substr(1, size - 2) strips the opening and closing quote characters.
    EXPECT_EQ(bounded_outside_text(GetParam().text),
              GetParam().quoted.substr(1, GetParam().quoted.size() - 2));
}

// The "s" literal keeps the embedded \0 in the controls case. A ten-mebibyte text is cut to the
// same length as a text just one byte over the limit.
INSTANTIATE_TEST_SUITE_P(
    Texts, QuoteOutsideTextTest,
    ::testing::Values(QuotedCase{"plain", "Ctrl+Alt+S", R"("Ctrl+Alt+S")"},
                      QuotedCase{"empty", "", R"("")"},
                      QuotedCase{"non_ascii", "Ctrl+Ж — ok", R"("Ctrl+Ж — ok")"},
                      QuotedCase{"controls", "a\nb\r\0c\x1b[2J\x7f"s, R"("a?b??c?[2J?")"},
                      QuotedCase{"c1", "a\u0085b\u009bc", R"("a?b?c")"},
                      QuotedCase{"invalid_bytes", "a\xc3\x28\xff\xed\xa0\x80", R"("a?(????")"},
                      QuotedCase{"exactly_shown", std::string(OUTSIDE_TEXT_SHOWN, 'x'),
                                 "\"" + std::string(OUTSIDE_TEXT_SHOWN, 'x') + "\""},
                      QuotedCase{"one_byte_more", std::string(OUTSIDE_TEXT_SHOWN + 1, 'x'),
                                 "\"" + std::string(OUTSIDE_TEXT_SHOWN, 'x') + "...\""},
                      QuotedCase{"cut_between_characters",
                                 std::string(OUTSIDE_TEXT_SHOWN - 1, 'x') + "ЖЖ",
                                 "\"" + std::string(OUTSIDE_TEXT_SHOWN - 1, 'x') + "...\""},
                      QuotedCase{"ten_mebibytes", std::string(10 * 1024 * 1024, 'x'),
                                 "\"" + std::string(OUTSIDE_TEXT_SHOWN, 'x') + "...\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvek
