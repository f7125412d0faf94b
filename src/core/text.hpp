#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Text helpers shared by search, fusion and local files. All texts are UTF-8;
// character classes and case mapping come from ICU, never from <cctype>.
namespace orvik::core {

// One decoded character and its length in bytes. Ill-formed bytes decode one
// at a time as U+FFFD, so a walk over any byte string always advances.
struct DecodedChar {
    char32_t ch;
    std::size_t size;
};

namespace detail {
DecodedChar decode_multibyte(std::string_view text, std::size_t offset);
bool is_white_space_above_ascii(char32_t ch);
bool is_alphanumeric_above_ascii(char32_t ch);
}  // namespace detail

// ASCII is decided inline: these run once per byte over large texts.
inline DecodedChar decode_char(std::string_view text, std::size_t offset) {
    const auto byte = static_cast<unsigned char>(text[offset]);
    if (byte < 0x80) return {byte, 1};
    return detail::decode_multibyte(text, offset);
}

// The character that ends right before `offset` (which must be a boundary).
DecodedChar decode_char_before(std::string_view text, std::size_t offset);

// Unicode White_Space.
inline bool is_white_space(char32_t ch) {
    if (ch < 0x80) return ch == ' ' || (ch >= 0x09 && ch <= 0x0D);
    return detail::is_white_space_above_ascii(ch);
}

// ASCII digits and letters, Unicode Alphabetic, and the number categories
// Nd, Nl and No.
inline bool is_alphanumeric(char32_t ch) {
    if (ch < 0x80) return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    return detail::is_alphanumeric_above_ascii(ch);
}

// Full Unicode lower-casing (root locale, context-sensitive mappings
// included), so the result may be longer or shorter than the input.
std::string to_lower(std::string_view text);

// The non-empty runs between Unicode white space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

// True when the text is empty or only Unicode white space.
bool is_blank(std::string_view text);

// Number of characters (code points) of the text.
std::size_t char_count(std::string_view text);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The English stop words, lower case, compared byte for byte.
extern const std::array<std::string_view, 139> STOP_WORDS;
bool is_stop_word(std::string_view word);

// Removes the first suffix of a fixed list that the word ends with and whose
// removal leaves more than two characters; at most one suffix goes.
std::string_view stem_term(std::string_view word);

}  // namespace orvik::core
