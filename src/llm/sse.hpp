#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/llm_request.hpp"

namespace orvik::llm {

// Decodes a byte stream that arrives in arbitrary chunks as one UTF-8 text: a
// character split across chunks arrives whole, an invalid sequence becomes
// U+FFFD (one per maximal invalid subpart, as the WHATWG decoder does).
class Utf8StreamDecoder {
public:
    // Appends the text of every complete character in `bytes` to `out`.
    void decode(std::string_view bytes, std::string& out);
    // Ends the stream: an incomplete character left over becomes U+FFFD.
    void finish(std::string& out);

private:
    std::uint32_t code_point_ = 0;
    int bytes_needed_ = 0;
    int bytes_seen_ = 0;
    std::uint8_t lower_ = 0x80;
    std::uint8_t upper_ = 0xBF;
};

// Buffers decoded text and hands out complete lines, each trimmed of white
// space at both ends (which also removes the carriage return of CRLF).
class SseLineBuffer {
public:
    void push(std::string_view bytes);
    // The next complete line, or none until a line feed arrives.
    std::optional<std::string> next_line();
    // Ends the stream; afterwards `rest()` holds the unterminated last line.
    void finish();
    std::string rest() const;
    void clear();

private:
    Utf8StreamDecoder decoder_;
    std::string buffer_;
    std::size_t start_ = 0;
};

// The raw answer of one streamed reply: every fragment is appended, and the
// sink sees the whole think-stripped text after each one, never a delta.
class StreamedAnswer {
public:
    explicit StreamedAnswer(TokenSink sink) : sink_(std::move(sink)) {}
    void add(std::string_view fragment);
    std::string final_text() const;

private:
    TokenSink sink_;
    std::string raw_;
};

// The payload of an SSE data line: the text after "data:", with or without
// the space; none for any other line (comments, "event:", blank lines).
std::optional<std::string_view> sse_data_payload(std::string_view line);

}  // namespace orvik::llm
