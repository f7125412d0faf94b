/*
 * UTF-8 helpers built on ICU: decoding with U+FFFD for ill-formed bytes, Unicode white-space and
 * alphanumeric tests, lower-casing, splitting, counting, byte repair, stop-word lookup and a
 * suffix stemmer. The inline header functions settle ASCII themselves and call the detail
 * functions here only for bytes of 0x80 and up. Every walker advances by decode_char's size, which
 * is at least 1.
 */
#include "core/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace orvik::core {

namespace {

// U+FFFD, the Unicode replacement character.
constexpr char32_t kReplacement = 0xFFFD;

// Gates to_lower's byte-wise fast path.
bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Tried in order and the first match wins, so longer endings such as "ations" and "ies" come
// before shorter tails such as "ation", "es" and "s".
constexpr std::array<std::string_view, 15> kStemSuffixes = {
    "ations", "ation", "ments", "ment", "ions", "ion", "ing", "ies", "ate", "ed", "es", "ly", "s", "y", "e",
};

constexpr std::array<std::string_view, 139> kStopWords = {
    "a",     "about",   "above",    "after",      "again",   "all",     "also",      "am",         "an",
    "and",   "any",     "are",      "as",         "at",      "be",      "been",      "before",     "being",
    "below", "between", "both",     "but",        "by",      "can",     "could",     "dare",       "did",
    "do",    "does",    "during",   "each",       "either",  "every",   "few",       "find",       "for",
    "from",  "further", "get",      "give",       "had",     "has",     "have",      "he",         "her",
    "here",  "hers",    "herself",  "him",        "himself", "his",     "how",       "i",          "if",
    "in",    "into",    "is",       "it",         "its",     "itself",  "just",      "let",        "list",
    "make",  "may",     "me",       "might",      "more",    "most",    "must",      "my",         "myself",
    "need",  "neither", "no",       "nor",        "not",     "of",      "off",       "on",         "once",
    "only",  "or",      "other",    "ought",      "our",     "ours",    "ourselves", "out",        "over",
    "own",   "same",    "shall",    "she",        "should",  "show",    "so",        "some",       "such",
    "tell",  "than",    "that",     "the",        "their",   "theirs",  "them",      "themselves", "then",
    "there", "these",   "they",     "this",       "those",   "through", "to",        "too",        "under",
    "upon",  "us",      "very",     "was",        "we",      "were",    "what",      "when",       "where",
    "which", "who",     "whom",     "why",        "will",    "with",    "would",     "yet",        "you",
    "your",  "yours",   "yourself", "yourselves",
};
// Looked up by binary search.
static_assert(std::ranges::is_sorted(kStopWords));

}  // namespace

// An exported copy of the table the static_assert checks, which is the array is_stop_word
// searches.
const std::array<std::string_view, 139> STOP_WORDS = kStopWords;

// U8_NEXT stops at the string's end, so a sequence cut off by the end also gives U+FFFD with size
// 1, and its remaining bytes are decoded again from the next byte.
DecodedChar detail::decode_multibyte(std::string_view text, std::size_t offset) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    auto i = static_cast<int32_t>(offset);
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return {kReplacement, 1};
    return {static_cast<char32_t>(c), static_cast<std::size_t>(i) - offset};
}

// Steps back with U8_PREV, which stops at byte 0; an ill-formed ending steps back one byte.
DecodedChar decode_char_before(std::string_view text, std::size_t offset) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    auto i = static_cast<int32_t>(offset);
    UChar32 c = 0;
    U8_PREV(bytes, 0, i, c);
    if (c < 0) return {kReplacement, 1};
    return {static_cast<char32_t>(c), offset - static_cast<std::size_t>(i)};
}

bool detail::is_white_space_above_ascii(char32_t ch) {
    return u_isUWhiteSpace(static_cast<UChar32>(ch)) != 0;
}

bool detail::is_alphanumeric_above_ascii(char32_t ch) {
    const auto c = static_cast<UChar32>(ch);
    if (u_isUAlphabetic(c)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// ASCII-only text is lowered byte by byte. Other text goes through ICU's UTF-8 mapping with the
// empty (root) locale ID, appending to out.
std::string to_lower(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                              nullptr, status);
    // On an ICU error the input comes back unchanged rather than partly lowered.
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    // npos means between words; otherwise it holds the byte offset where the current word began.
    // Example: " ab  c" yields "ab" then "c".
    std::size_t start = std::string_view::npos;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [ch, size] = decode_char(text, i);
        if (is_white_space(ch)) {
            if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += size;
    }
    // Keeps a word that runs to the end without trailing space.
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

bool is_blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto [ch, size] = decode_char(text, i);
        if (!is_white_space(ch)) return false;
        i += size;
    }
    return true;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    // Counts one per decoded character: "é" (two bytes) counts 1, and each ill-formed byte counts
    // 1.
    for (std::size_t i = 0; i < text.size(); ++count) i += decode_char(text, i).size;
    return count;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto decoded = decode_char(bytes, i);
        // A real U+FFFD decodes as the three bytes EF BF BD and is copied as it is. Any other
        // U+FFFD result stands for one ill-formed byte, which is replaced and stepped over.
        if (decoded.ch == 0xFFFD && !(decoded.size == 3 && bytes.substr(i, 3) == "\xEF\xBF\xBD")) {
            out += "\xEF\xBF\xBD";
            i += 1;
            continue;
        }
        out.append(bytes, i, decoded.size);
        i += decoded.size;
    }
    return out;
}

// Compares bytes, so the word must already be lower case to match.
bool is_stop_word(std::string_view word) { return std::ranges::binary_search(STOP_WORDS, word); }

std::string_view stem_term(std::string_view word) {
    // When the word ends with an ASCII suffix, chars is at least the suffix length, so the
    // subtraction stays at or above zero. Example: "running" (7) loses "ing" and becomes "runn",
    // while "ring" (4) would leave 1 and keeps every letter.
    const std::size_t chars = char_count(word);
    for (std::string_view suffix : kStemSuffixes) {
        // Suffixes are ASCII, so their byte length is their character count.
        if (word.ends_with(suffix) && chars - suffix.size() > 2)
            return word.substr(0, word.size() - suffix.size());
    }
    return word;
}

}  // namespace orvik::core
