/*
 * Unicode-aware helpers over UTF-8 text, built on ICU's decoding macros: trimming White_Space
 * characters, removing closed think blocks from model replies, and counting or truncating by code
 * point. The two local helpers decode one character forward or backward and report its byte length
 * only when it is white space. The trimming loops use that length to step through the text.
 */
#include "llm/reply_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace orvik::llm {
namespace {

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";

// Length in bytes of the white-space character starting at `pos`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
    auto length = static_cast<int32_t>(text.size());
    auto i = static_cast<int32_t>(pos);
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
    // A malformed sequence decodes to a negative value and counts as non-white space, so trimming
    // stops there.
    if (c < 0 || !u_isUWhiteSpace(c)) return 0;
    return static_cast<std::size_t>(i) - pos;
}

// Length in bytes of the white-space character ending just before `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
    auto i = static_cast<int32_t>(end);
    UChar32 c = 0;
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return 0;
    return end - static_cast<std::size_t>(i);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto n = white_space_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = text.size();
    // Stopping at begin means an all-white-space string is not scanned a second time; it trims to
    // empty.
    while (end > begin) {
        auto n = white_space_before(text, end);
        if (n == 0) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

std::string strip_think_blocks(std::string_view text) {
    // Same result as replacing "(?s)<think>.*?</think>\s*" (Unicode \s) leftmost-first.
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto open = text.find(kOpenTag, pos);
        if (open == std::string_view::npos) break;
        auto close = text.find(kCloseTag, open + kOpenTag.size());
        // An open tag with no close tag ends the search, leaving that tag and everything after it
        // in place.
        if (close == std::string_view::npos) break;
        out.append(text.substr(pos, open - pos));
        pos = close + kCloseTag.size();
        while (pos < text.size()) {
            auto n = white_space_at(text, pos);
            if (n == 0) break;
            pos += n;
        }
    }
    // pos is still zero only when no block was removed, so out is empty and the input is trimmed
    // directly.
    if (pos == 0) return std::string(trim_white_space(text));
    out.append(text.substr(pos));
    return std::string(trim_white_space(out));
}

std::string_view truncate_chars(std::string_view text, std::size_t count) {
    auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    // Each step advances i past one character. For "héllo" and count 2, i passes 'h' (1 byte) and
    // 'é' (2 bytes), so the first 3 bytes are returned.
    for (std::size_t n = 0; n < count && i < length; ++n) U8_FWD_1(text.data(), i, length);
    return text.substr(0, static_cast<std::size_t>(i));
}

std::size_t count_chars(std::string_view text) {
    auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    std::size_t n = 0;
    while (i < length) {
        U8_FWD_1(text.data(), i, length);
        ++n;
    }
    return n;
}

}  // namespace orvik::llm
