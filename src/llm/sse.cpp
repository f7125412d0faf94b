/*
 * Turns raw streamed bytes into SSE lines and accumulated answer text. Utf8StreamDecoder keeps the
 * state of a partly read character across calls, so SseLineBuffer can accept arbitrary chunks and
 * decode them into its buffer. The buffer hands out complete lines by moving start_ forward, and
 * consumed text is erased on the next push. StreamedAnswer keeps the raw fragments and strips
 * think blocks from the whole text each time, and sse_data_payload picks the payload out of a data
 * line.
 */
#include "llm/sse.hpp"

#include "llm/reply_text.hpp"

namespace orvik::llm {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Encodes a scalar value as 1 to 4 UTF-8 bytes; the decoder passes only values whose bytes it has
// range-checked. Example: U+00E9 gives 0xC3 0xA9.
void append_code_point(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

void Utf8StreamDecoder::decode(std::string_view bytes, std::string& out) {
    out.reserve(out.size() + bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto byte = static_cast<std::uint8_t>(bytes[i]);
        if (bytes_needed_ == 0) {
            // Runs of ASCII are the common case: copy them whole.
            if (byte < 0x80) {
                std::size_t j = i + 1;
                while (j < bytes.size() && static_cast<std::uint8_t>(bytes[j]) < 0x80) ++j;
                out.append(bytes.substr(i, j - i));
                i = j;
                continue;
            }
            // 0xC0 and 0xC1 could only start overlong forms, so two-byte leads begin at 0xC2.
            if (byte >= 0xC2 && byte <= 0xDF) {
                bytes_needed_ = 1;
                code_point_ = byte & 0x1F;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                // Narrowing the second byte's range rules out overlong three-byte forms after 0xE0
                // and the surrogate range after 0xED.
                if (byte == 0xE0) lower_ = 0xA0;
                if (byte == 0xED) upper_ = 0x9F;
                bytes_needed_ = 2;
                code_point_ = byte & 0x0F;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                // Likewise, after 0xF0 overlong four-byte forms are rejected, and after 0xF4
                // values above U+10FFFF are rejected.
                if (byte == 0xF0) lower_ = 0x90;
                if (byte == 0xF4) upper_ = 0x8F;
                bytes_needed_ = 3;
                code_point_ = byte & 0x07;
            } else {
                // A stray continuation byte or any other invalid lead becomes one replacement
                // character on its own.
                out.append(kReplacement);
            }
            ++i;
            continue;
        }
        if (byte < lower_ || byte > upper_) {
            // The broken sequence ends here; this byte starts afresh.
            code_point_ = 0;
            bytes_needed_ = 0;
            bytes_seen_ = 0;
            lower_ = 0x80;
            upper_ = 0xBF;
            out.append(kReplacement);
            // i is not advanced, so the offending byte is read again as a possible lead byte.
            continue;
        }
        // Only the first continuation byte uses the narrowed range; later ones accept any byte
        // from 0x80 to 0xBF.
        lower_ = 0x80;
        upper_ = 0xBF;
        code_point_ = (code_point_ << 6) | (byte & 0x3F);
        ++bytes_seen_;
        ++i;
        if (bytes_seen_ == bytes_needed_) {
            append_code_point(code_point_, out);
            code_point_ = 0;
            bytes_needed_ = 0;
            bytes_seen_ = 0;
        }
    }
}

void Utf8StreamDecoder::finish(std::string& out) {
    if (bytes_needed_ != 0) out.append(kReplacement);
    code_point_ = 0;
    bytes_needed_ = 0;
    bytes_seen_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
}

void SseLineBuffer::push(std::string_view bytes) {
    // Drop consumed lines before growing, so the buffer holds only what is pending.
    if (start_ > 0) {
        // next_line returns copies, so erasing consumed text affects no line already handed out.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    decoder_.decode(bytes, buffer_);
}

std::optional<std::string> SseLineBuffer::next_line() {
    // A line is complete only at a line feed; a preceding carriage return is removed by the trim.
    auto feed = buffer_.find('\n', start_);
    if (feed == std::string::npos) return std::nullopt;
    std::string_view line(buffer_.data() + start_, feed - start_);
    start_ = feed + 1;
    return std::string(trim_white_space(line));
}

void SseLineBuffer::finish() { decoder_.finish(buffer_); }

std::string SseLineBuffer::rest() const { return buffer_.substr(start_); }

void SseLineBuffer::clear() {
    buffer_.clear();
    start_ = 0;
}

void StreamedAnswer::add(std::string_view fragment) {
    raw_.append(fragment);
    // The sink receives the full stripped text. A think block that is still open stays visible
    // until its close tag arrives, and then disappears. Stripping the whole raw text on every
    // fragment costs time that grows with its length.
    if (sink_) sink_(strip_think_blocks(raw_));
}

std::string StreamedAnswer::final_text() const { return strip_think_blocks(raw_); }

std::optional<std::string_view> sse_data_payload(std::string_view line) {
    constexpr std::string_view kField = "data:";
    if (!line.starts_with(kField)) return std::nullopt;
    line.remove_prefix(kField.size());
    // Only one space after the colon is dropped, as the SSE format specifies.
    if (line.starts_with(' ')) line.remove_prefix(1);
    return line;
}

}  // namespace orvik::llm
