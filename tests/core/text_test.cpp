/*
 * Checks the Unicode text helpers. It covers suffix stemming counted in characters, byte-exact
 * stop words, and full Unicode lower-casing. It also covers splitting on White_Space, alphanumeric
 * classification, and UTF-8 decoding that steps past broken bytes. Across the ASCII range the
 * helpers are compared against ICU directly, so any ASCII fast path must give ICU's answers.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

namespace orvik::core {
namespace {

TEST(Text, StemTermRemovesFirstQualifyingSuffix) {
    struct Case {
        const char* word;
        const char* stem;
        const char* why;
    };
    const Case cases[] = {
        {"presentations", "present", "longest suffix first"},
        {"running", "runn", "ing"},
        {"cities", "cit", "ies before es and s"},
        {"notes", "not", "es"},
        {"yes", "yes", "es would leave one character"},
        {"uses", "use", "s after es was refused"},
        {"ties", "tie", "ies and es refused, s leaves three"},
        {"bus", "bus", "s would leave two"},
        {"runs", "run", "s"},
        {"cats", "cat", "s"},
        {"quickly", "quick", "ly"},
        {"statement", "state", "ment"},
        {"create", "cre", "ate leaves three"},
        {"ées", "ées", "characters are counted, not bytes"},
        {"caféing", "café", "multi-byte stem kept whole"},
        {"", "", "empty word"},
    };
    // Only the first suffix, in the order tried, that leaves a long enough stem is removed. For
    // example, in "ties" both "ies" (leaving "t") and "es" (leaving "ti") are refused, so "s"
    // gives "tie". The cases imply a stem must keep at least three characters.
    for (const auto& c : cases) EXPECT_EQ(stem_term(c.word), c.stem) << c.word << ": " << c.why;
}

TEST(Text, StopWordsCompareByteForByte) {
    for (const char* word : {"a", "the", "yourselves", "find", "list", "show", "dare"})
        EXPECT_TRUE(is_stop_word(word)) << word;
    // "The" fails because matching is case-sensitive, and "yourselve" and "thee" show there is no
    // prefix or near matching.
    for (const char* word : {"The", "cat", "", "yourselve", "thee"}) EXPECT_FALSE(is_stop_word(word)) << word;
}

TEST(Text, LowerCasingIsFullUnicode) {
    struct Case {
        const char* text;
        const char* lower;
    };
    const Case cases[] = {
        {"Hello World", "hello world"},
        {"ÀÉÎ Über", "àéî über"},
        {"ΟΔΟΣ", "οδος"},                // final sigma in context
        {"İstanbul", "i\u0307stanbul"},  // one character becomes two
        {"ǅ", "ǆ"},
    };
    // Full case mapping can change the length of the text, as İ lowering to two characters shows.
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
}

TEST(Text, SplitsOnUnicodeWhiteSpace) {
    using Words = std::vector<std::string_view>;
    // No-break space, ideographic space, tab and newline all separate words. Runs of separators,
    // and leading or trailing ones, produce no empty words.
    EXPECT_EQ(split_white_space("  a\u00A0b\u3000c\t\nd  "), (Words{"a", "b", "c", "d"}));
    EXPECT_EQ(split_white_space(""), Words{});
    EXPECT_EQ(split_white_space(" \u2003 "), Words{});
    // Zero-width space is not White_Space.
    EXPECT_EQ(split_white_space("a\u200Bb"), Words{"a\u200Bb"});
    // is_blank is true only when every character is white space, no-break space included.
    EXPECT_TRUE(is_blank(" \t\u00A0"));
    EXPECT_FALSE(is_blank(" x "));
}

TEST(Text, AlphanumericCoversLettersAndNumbersOfEveryScript) {
    // Letters and numbers of every kind count, including letter numbers such as Ⅻ and other
    // numbers such as ½.
    for (char32_t ch : {U'a', U'Z', U'7', U'é', U'中', U'\u0663' /* Arabic-Indic 3 */, U'Ⅻ', U'½'})
        EXPECT_TRUE(is_alphanumeric(ch)) << static_cast<unsigned>(ch);
    // Punctuation, the connector underscore, spaces, currency signs and the replacement character
    // are not alphanumeric.
    for (char32_t ch : {U'-', U' ', U'_', U'\u00A0', U'€', U'\uFFFD'})
        EXPECT_FALSE(is_alphanumeric(ch)) << static_cast<unsigned>(ch);
}

TEST(Text, AsciiShortcutsAgreeWithIcu) {
    for (char32_t ch = 0; ch < 0x80; ++ch) {
        const auto c = static_cast<UChar32>(ch);
        EXPECT_EQ(is_white_space(ch), u_isUWhiteSpace(c) != 0) << static_cast<unsigned>(ch);
        EXPECT_EQ(is_alphanumeric(ch), u_isUAlphabetic(c) != 0 || u_charType(c) == U_DECIMAL_DIGIT_NUMBER)
            << static_cast<unsigned>(ch);
    }
}

TEST(Text, DecodingNeverStallsOnBrokenBytes) {
    const std::string text = "a\xC3\xA9\xFF\xE2\x82";
    // The count of 5 shows each broken piece counts as one character each: the stray byte, and
    // each byte of the cut-off sequence.
    EXPECT_EQ(char_count(text), 5u);
    EXPECT_EQ(decode_char(text, 1).ch, U'é');
    // Offset 3 is the invalid byte; it decodes to U+FFFD with a nonzero size, so a decoding loop
    // always moves forward.
    EXPECT_EQ(decode_char(text, 3).ch, U'\uFFFD');
    // Stepping back from offset 3 finds é starting at offset 1, two bytes long.
    EXPECT_EQ(decode_char_before(text, 3).ch, U'é');
    EXPECT_EQ(decode_char_before(text, 3).size, 2u);
}

}  // namespace
}  // namespace orvik::core
