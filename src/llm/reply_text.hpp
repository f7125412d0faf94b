#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvik::llm {

// Removes every "<think>…</think>" block with the white space after it, then
// trims Unicode white space at both ends. An unclosed block stays in place.
std::string strip_think_blocks(std::string_view text);

// The longest prefix holding at most `count` characters (Unicode scalar values).
std::string_view truncate_chars(std::string_view text, std::size_t count);

// Trims Unicode white space (the White_Space property) at both ends.
std::string_view trim_white_space(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_chars(std::string_view text);

}  // namespace orvik::llm
