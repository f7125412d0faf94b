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
DecodedChar decode_char(std::string_view text, std::size_t offset);

// The character that ends right before `offset` (which must be a boundary).
DecodedChar decode_char_before(std::string_view text, std::size_t offset);

// Unicode White_Space.
bool is_white_space(char32_t ch);

// ASCII digits and letters, Unicode Alphabetic, and the number categories
// Nd, Nl and No.
bool is_alphanumeric(char32_t ch);

// Full Unicode lower-casing (root locale, context-sensitive mappings
// included), so the result may be longer or shorter than the input.
std::string to_lower(std::string_view text);

// The non-empty runs between Unicode white space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

// True when the text is empty or only Unicode white space.
bool is_blank(std::string_view text);

// Number of characters (code points) of the text.
std::size_t char_count(std::string_view text);

// The English stop words, lower case, compared byte for byte.
extern const std::array<std::string_view, 139> STOP_WORDS;
bool is_stop_word(std::string_view word);

// Removes the first suffix of a fixed list that the word ends with and whose
// removal leaves more than two characters; at most one suffix goes.
std::string_view stem_term(std::string_view word);

}  // namespace orvik::core
