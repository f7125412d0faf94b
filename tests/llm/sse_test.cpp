/*
 * Tests the pieces used to read server-sent events. Utf8StreamDecoder turns byte chunks into valid
 * UTF-8 even when a character is split between chunks. SseLineBuffer splits buffered text into
 * trimmed lines, and sse_data_payload picks the payload out of a data line. StreamedAnswer hands a
 * sink the visible answer after each fragment. The decoder and the line buffer both hold an
 * incomplete tail between calls until more input or a finish call deals with it.
 */
#include "llm/sse.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvik::llm {
namespace {

// All chunks go through one decoder so its state carries over between them. finish can be skipped
// so a test can see what is still held back.
std::string decode_chunks(const std::vector<std::string>& chunks, bool finish = true) {
    Utf8StreamDecoder decoder;
    std::string out;
    for (const auto& chunk : chunks) decoder.decode(chunk, out);
    if (finish) decoder.finish(out);
    return out;
}

TEST(Utf8StreamDecoder, DecodesAcrossChunksAndReplacesInvalidBytes) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string expected;
    };
    const std::string euro = "\xE2\x82\xAC";
    const std::string smile = "\xF0\x9F\x98\x80";
    // Each bad byte becomes one three-byte replacement character: the overlong pair gives two and
    // the surrogate's three bytes give three. A sequence cut short, whether by ASCII or by the end
    // of the stream, gives a single one.
    const Case cases[] = {
        {"ascii", {"ab", "c"}, "abc"},
        {"three-byte split 1+2",
         {"a\xE2",
          "\x82\xAC"
          "b"},
         "a" + euro + "b"},
        {"three-byte split over three chunks", {"\xE2", "\x82", "\xAC"}, euro},
        {"four-byte split 3+1", {"\xF0\x9F\x98", "\x80!"}, smile + "!"},
        {"lone continuation byte",
         {"a\x80"
          "b"},
         "a\xEF\xBF\xBD"
         "b"},
        {"truncated sequence then ascii",
         {"\xE2\x82"
          "a"},
         "\xEF\xBF\xBD"
         "a"},
        {"overlong lead byte", {"\xC0\xAF"}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate is invalid", {"\xED\xA0\x80"}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"incomplete at end of stream", {"ok\xF0\x9F"}, "ok\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_chunks(c.chunks), c.expected) << c.name;
}

// A lead byte with no continuation yet is held back, so the first output is only "x"; the second
// chunk completes the two-byte character.
TEST(Utf8StreamDecoder, HoldsIncompleteCharacterUntilNextChunk) {
    Utf8StreamDecoder decoder;
    std::string out;
    decoder.decode("x\xC3", out);
    EXPECT_EQ(out, "x");
    decoder.decode("\xA9", out);
    EXPECT_EQ(out, "x\xC3\xA9");
}

// LF and CRLF both end a line, and returned lines are trimmed. Text after the last line break
// stays buffered, and after finish it is available untrimmed through rest().
TEST(SseLineBuffer, SplitsTrimmedLinesAndKeepsTheRest) {
    SseLineBuffer buffer;
    buffer.push("data: one\r\n\r\nda");
    EXPECT_EQ(buffer.next_line(), "data: one");
    EXPECT_EQ(buffer.next_line(), "");
    // nullopt means no complete line is buffered yet, not that the stream has ended.
    EXPECT_EQ(buffer.next_line(), std::nullopt);
    buffer.push("ta: two\n  data: three  ");
    EXPECT_EQ(buffer.next_line(), "data: two");
    EXPECT_EQ(buffer.next_line(), std::nullopt);
    buffer.finish();
    EXPECT_EQ(buffer.rest(), "  data: three  ");
}

TEST(SseDataPayload, AcceptsDataWithOrWithoutSpace) {
    struct Case {
        const char* line;
        std::optional<std::string_view> expected;
    };
    // The prefix match is case-sensitive, and only one optional space after the colon is dropped.
    // Comments, event lines and blank lines give nullopt.
    const Case cases[] = {
        {"data: {\"a\":1}", "{\"a\":1}"}, {"data:{\"a\":1}", "{\"a\":1}"},        {"data:", ""},
        {": keep-alive", std::nullopt},   {"event: message_start", std::nullopt}, {"", std::nullopt},
        {"Data: x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sse_data_payload(c.line), c.expected) << c.line;
}

// The sink gets the whole visible text after every fragment, not the fragment itself, so it is
// called even when nothing visible changed. Once the think block closes, the visible text drops to
// empty, and the blank lines after it are trimmed away.
TEST(StreamedAnswer, SinkSeesWholeVisibleTextEveryTime) {
    std::vector<std::string> seen;
    StreamedAnswer answer([&](const std::string& text) { seen.push_back(text); });
    for (const char* fragment : {"<think>", "plan", "</think>", "\n\n", "Hel", "lo", " ", ""})
        answer.add(fragment);
    const std::vector<std::string> expected = {"<think>", "<think>plan", "",      "",
                                               "Hel",     "Hello",       "Hello", "Hello"};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(answer.final_text(), "Hello");
}

}  // namespace
}  // namespace orvik::llm
