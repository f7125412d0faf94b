/*
 * Turns JSON text into a Document by recursive descent. A Parser keeps a byte cursor and a nesting
 * depth over a string_view, picks a reader from the first byte of each value, and writes into the
 * nlohmann::json it is handed. Beside the value it fills the Document's Detail. Repeated keys are
 * recorded for every object. With positions, it also records the offset of each value's last byte.
 * Both are keyed by addresses that survive later moves of the tree. Detail::where turns such an
 * offset into a line and column through the newline offsets that parse gathers first.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_map>

#include "json/document_detail.hpp"
#include "json/reader.hpp"

namespace orvik::json {

// These are defined here, where Detail is complete, because std::unique_ptr<Detail> needs the
// complete type to delete it. A move only moves the two pointers, so the tree keeps its addresses
// and Detail's keys stay valid.
Document::Document() : value_(std::make_unique<nlohmann::json>()), detail_(std::make_unique<Detail>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// Hands the tree to the caller, leaves null behind and clears Detail, whose keys point into the
// tree just handed out.
nlohmann::json Document::take() {
    nlohmann::json out = std::move(*value_);
    *value_ = nullptr;
    *detail_ = Detail{};
    return out;
}

std::string Document::Detail::where(std::size_t end) const {
    // Line and column of the last byte read, counting columns from 1.
    std::size_t consumed = end + 1;
    auto after = std::lower_bound(newlines.begin(), newlines.end(), consumed);
    std::size_t line = 1 + static_cast<std::size_t>(after - newlines.begin());
    std::size_t column = after == newlines.begin() ? consumed : consumed - *(after - 1) - 1;
    return fmt::format(" at line {} column {}", line, column);
}

namespace {

// Arrays and objects count together; the 129th open one fails.
constexpr int kMaxDepth = 128;

// Each reader starts with pos_ on its value's first byte and leaves it just past the last, so pos_
// - 1 right after a reader returns is that value's last byte.
class Parser {
public:
    Parser(std::string_view text, Document::Detail& detail) : text_(text), detail_(detail) {}

    // The root's end goes to root_end_ rather than Detail, because root is a local here and only
    // gets its lasting address once parse moves it into the Document.
    Result<nlohmann::json> document() {
        nlohmann::json root;
        ORVIK_TRY(value(root));
        const std::size_t end = pos_ - 1;
        skip_space();
        if (pos_ < text_.size()) return error("trailing characters");
        root_end_ = end;
        return root;
    }

private:
    std::unexpected<std::string> error(std::string_view what) const { return error_at(pos_, what); }

    // Line and column of the character at `at` (of the text's end when past it).
    std::unexpected<std::string> error_at(std::size_t at, std::string_view what) const {
        std::size_t end = std::min(at + 1, text_.size());
        std::size_t line = 1;
        std::size_t column = 0;
        for (std::size_t i = 0; i < end; ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return fail(fmt::format("{} at line {} column {}", what, line, column));
    }

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void skip_space() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    Status value(nlohmann::json& out) {
        skip_space();
        if (at_end()) return error("EOF while parsing a value");
        switch (peek()) {
            case 'n':
                return literal("null", out, nullptr);
            case 't':
                return literal("true", out, true);
            case 'f':
                return literal("false", out, false);
            case '"': {
                std::string s;
                ORVIK_TRY(string(s));
                out = std::move(s);
                return {};
            }
            case '[':
                return array(out);
            case '{':
                return object(out);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
                return error("expected value");
        }
    }

    // Matches byte by byte, so "nul" at the end is an EOF error and "nulx" fails at the x. Bytes
    // after the word are left to the caller.
    Status literal(std::string_view word, nlohmann::json& out, nlohmann::json v) {
        for (char c : word) {
            if (at_end()) return error("EOF while parsing a value");
            if (peek() != c) return error("expected ident");
            ++pos_;
        }
        out = std::move(v);
        return {};
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Checks the JSON grammar before converting: no leading zero such as 01, and at least one
    // digit after a point and in an exponent. Integers with neither become uint64 when
    // non-negative and int64 when negative; everything else becomes double.
    Status number(nlohmann::json& out) {
        const std::size_t start = pos_;
        const bool negative = peek() == '-';
        if (negative) ++pos_;
        if (at_end()) return error("EOF while parsing a value");
        if (!digit(peek())) return error("invalid number");
        if (peek() == '0') {
            ++pos_;
            if (!at_end() && digit(peek())) return error("invalid number");
        } else {
            while (!at_end() && digit(peek())) ++pos_;
        }
        const std::size_t int_end = pos_;
        bool is_float = false;
        bool negative_exponent = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++pos_;
            if (at_end()) return error("EOF while parsing a value");
            if (!digit(peek())) return error("invalid number");
            while (!at_end() && digit(peek())) ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) {
                negative_exponent = peek() == '-';
                ++pos_;
            }
            if (at_end()) return error("EOF while parsing a value");
            if (!digit(peek())) return error("invalid number");
            while (!at_end() && digit(peek())) ++pos_;
        }
        std::string_view token = text_.substr(start, pos_ - start);
        if (!is_float) {
            std::string_view magnitude =
                text_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));
            // Magnitudes of 2^64 and above fail here with result_out_of_range and fall through to
            // double, so 18446744073709551616 reads as 1.8446744073709552e19.
            std::uint64_t m = 0;
            auto r = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), m);
            if (r.ec == std::errc{}) {
                constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
                if (!negative) {
                    out = m;
                    return {};
                }
                // -0 and magnitudes beyond i64 read as floating point.
                if (m >= 1 && m <= kMinMagnitude) {
                    // -9223372036854775808 has magnitude 2^63, which no positive int64 holds, so
                    // it maps straight to the minimum instead of being negated.
                    out = m == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(m);
                    return {};
                }
            }
        }
        // On result_out_of_range, from_chars leaves d unchanged. A negative exponent is taken as
        // underflow and gives a zero of the number's sign: 1e-400 reads as 0.0. Otherwise, as in
        // 1e400, the number is refused at its first byte.
        double d = 0;
        auto r = std::from_chars(token.data(), token.data() + token.size(), d);
        if (r.ec == std::errc::result_out_of_range) {
            bool tiny = negative_exponent;
            if (!tiny) return error_at(start, "number out of range");
            d = negative ? -0.0 : 0.0;
        } else if (r.ec != std::errc{} || !std::isfinite(d)) {
            return error_at(start, "number out of range");
        }
        out = d;
        return {};
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    Status hex4(char32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return error("EOF while parsing a string");
            int h = hex_value(peek());
            if (h < 0) return error("invalid escape");
            out = out * 16 + static_cast<char32_t>(h);
            ++pos_;
        }
        return {};
    }

    // Picks 1 to 4 bytes by range; U+00E9 gives C3 A9. Inputs stay at or below U+10FFFF: hex4
    // yields at most 0xFFFF, and a surrogate pair tops out at 0x10FFFF.
    static void append_utf8(std::string& out, char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    // Length of the valid UTF-8 sequence at pos_, or 0.
    std::size_t utf8_length() const {
        // cont checks bounds before reading, so a sequence cut off by the end yields 0. Lead bytes
        // 80 to C1 and F5 to FF never match. The second-byte tests refuse overlong forms, encoded
        // surrogates and code points past U+10FFFF.
        auto b = [&](std::size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
        auto cont = [&](std::size_t i) { return pos_ + i < text_.size() && (b(i) & 0xC0) == 0x80; };
        unsigned char c = b(0);
        if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
        if (c >= 0xE0 && c <= 0xEF) {
            if (!cont(1) || !cont(2)) return 0;
            if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
            if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
            return 3;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            if (!cont(1) || !cont(2) || !cont(3)) return 0;
            if (c == 0xF0 && b(1) < 0x90) return 0;
            if (c == 0xF4 && b(1) >= 0x90) return 0;
            return 4;
        }
        return 0;
    }

    // Raw bytes below 0x20 are refused, and raw non-ASCII is copied only as whole valid UTF-8
    // sequences. out may hold a partial string on error.
    Status string(std::string& out) {
        ++pos_;  // opening quote
        while (true) {
            if (at_end()) return error("EOF while parsing a string");
            auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return {};
            }
            if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                std::size_t n = utf8_length();
                if (n == 0) return error("invalid unicode code point");
                out.append(text_.substr(pos_, n));
                pos_ += n;
                continue;
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                ++pos_;
                continue;
            }
            ++pos_;
            if (at_end()) return error("EOF while parsing a string");
            char e = peek();
            ++pos_;
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    char32_t cp = 0;
                    ORVIK_TRY(hex4(cp));
                    // A low surrogate with no high one before it is refused, reported at its last
                    // hex digit.
                    if (cp >= 0xDC00 && cp <= 0xDFFF)
                        return error_at(pos_ - 1, "lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (at_end()) return error("EOF while parsing a string");
                        if (text_.substr(pos_, 2) != "\\u") return error("unexpected end of hex escape");
                        pos_ += 2;
                        char32_t low = 0;
                        ORVIK_TRY(hex4(low));
                        if (low < 0xDC00 || low > 0xDFFF)
                            return error("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    // Steps back so the error points at the unknown escape letter.
                    --pos_;
                    return error("invalid escape");
            }
        }
    }

    Status array(nlohmann::json& out) {
        if (++depth_ > kMaxDepth) return error("recursion limit exceeded");
        ++pos_;
        out = nlohmann::json::array();
        // Ends wait in this local list until the closing bracket, because push_back can reallocate
        // the array while it grows and leave earlier element addresses stale.
        std::vector<std::size_t> ends;
        skip_space();
        if (!at_end() && peek() == ']') {
            ++pos_;
            --depth_;
            return {};
        }
        while (true) {
            nlohmann::json item;
            ORVIK_TRY(value(item));
            if (detail_.positions) ends.push_back(pos_ - 1);
            out.push_back(std::move(item));
            skip_space();
            if (at_end()) return error("EOF while parsing a list");
            if (peek() == ',') {
                ++pos_;
                skip_space();
                if (!at_end() && peek() == ']') return error("trailing comma");
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                --depth_;
                // Elements stay where they are from here on.
                for (std::size_t i = 0; i < ends.size(); ++i) detail_.ends[&out[i]] = ends[i];
                return {};
            }
            return error("expected `,` or `]`");
        }
    }

    // Entries go into the object's own map, whose nodes keep their addresses as keys are added.
    // Each value's end can therefore be recorded at once, unlike in array. The map orders keys
    // ascending, the order readers later visit them in.
    Status object(nlohmann::json& out) {
        if (++depth_ > kMaxDepth) return error("recursion limit exceeded");
        ++pos_;
        out = nlohmann::json::object();
        auto& entries = out.get_ref<nlohmann::json::object_t&>();
        skip_space();
        if (!at_end() && peek() == '}') {
            ++pos_;
            --depth_;
            return {};
        }
        while (true) {
            skip_space();
            if (at_end()) return error("EOF while parsing an object");
            if (peek() != '"') return error("key must be a string");
            std::string key;
            ORVIK_TRY(string(key));
            // The key's closing quote, where a duplicate-field message points.
            const std::size_t key_end = pos_ - 1;
            skip_space();
            if (at_end()) return error("EOF while parsing an object");
            if (peek() != ':') return error("expected `:`");
            ++pos_;
            nlohmann::json item;
            ORVIK_TRY(value(item));
            const std::size_t item_end = pos_ - 1;
            // A repeated key keeps its last value; records learn of the repeat.
            auto [it, inserted] = entries.try_emplace(key);
            // Recorded with or without positions, once per key. With three occurrences, key_end
            // stays at the second. The key is the address of entries, which stays put when the
            // owning json value or the Document moves.
            if (!inserted) {
                auto& repeated = detail_.repeats[&entries];
                if (std::none_of(repeated.begin(), repeated.end(),
                                 [&](const auto& r) { return r.key == key; }))
                    repeated.push_back({key, key_end});
            }
            it->second = std::move(item);
            if (detail_.positions) detail_.ends[&it->second] = item_end;
            skip_space();
            if (at_end()) return error("EOF while parsing an object");
            if (peek() == ',') {
                ++pos_;
                skip_space();
                if (!at_end() && peek() == '}') return error("trailing comma");
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                --depth_;
                return {};
            }
            return error("expected `,` or `}`");
        }
    }

    std::string_view text_;
    Document::Detail& detail_;
    std::size_t pos_ = 0;
    int depth_ = 0;

public:
    std::size_t root_end_ = 0;
};

}  // namespace

// Newline offsets are gathered in ascending order, as Detail::where's binary search needs.
Result<Document> parse(std::string_view text, Positions positions) {
    Document document;
    auto& detail = *document.detail_;
    detail.positions = positions == Positions::report;
    if (detail.positions)
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') detail.newlines.push_back(i);
    Parser parser(text, detail);
    auto value = parser.document();
    if (!value) return fail(std::move(value).error());
    *document.value_ = std::move(*value);
    // Recorded only now, once the root sits at its final address inside the Document.
    if (detail.positions) detail.ends[document.value_.get()] = parser.root_end_;
    return document;
}

}  // namespace orvik::json
