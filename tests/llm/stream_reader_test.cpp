/*
 * Runs chunk lists through OpenAiStreamReader and AnthropicStreamReader. Both parse a streamed
 * reply made of server-sent events, pass the visible text to a sink after each text delta, and
 * return the final text from finish. Chunks go in one at a time through feed; the first failed
 * feed ends the run with its error, and otherwise finish gives the result. The cases check that
 * event boundaries, line endings and multi-byte characters may fall anywhere between chunks. They
 * also check that non-text and malformed events are skipped and that error events fail the whole
 * stream.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"

namespace orvik::llm {
namespace {

// Every sink call, in order, plus the end result of one run.
struct StreamOutcome {
    std::vector<std::string> sink_calls;
    Result<std::string> result;
};

// Works for any reader that takes a sink in its constructor and offers feed and finish. A failing
// feed returns at once, so later chunks are never fed and finish is not called.
template <class Reader>
StreamOutcome read_chunks(const std::vector<std::string>& chunks) {
    // Starts as an empty success; both exits below overwrite it.
    StreamOutcome outcome{{}, std::string()};
    Reader reader([&](const std::string& text) { outcome.sink_calls.push_back(text); });
    for (const auto& chunk : chunks) {
        if (auto status = reader.feed(chunk); !status) {
            outcome.result = fail(status.error());
            return outcome;
        }
    }
    outcome.result = reader.finish();
    return outcome;
}

// Builds one complete event holding a single content delta and ending in a blank line. dump
// escapes the content, so any text can be passed.
std::string openai_event(const std::string& content) {
    return "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump() + "\n\n";
}

using Calls = std::vector<std::string>;

TEST(OpenAiStreamReader, ReadsChunkListsAsOneEventStream) {
    const std::string split_event = openai_event("caf\xC3\xA9");
    // One past the lead byte of é, so the first chunk ends in a lone lead byte.
    const auto cut = split_event.find("\xC3") + 1;  // between the two bytes of é
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        Calls calls;
        std::string final_text;
    };
    // Notable rows: a [DONE] payload mid-stream is skipped rather than ending the read, and a data
    // line that is not JSON is skipped. Role-only and null-content deltas make no sink call, while
    // empty strings do. A last line without a line feed is still read at finish, and a whole
    // non-streamed JSON document gives no calls and empty text.
    const Case cases[] = {
        {"two events in one chunk", {openai_event("Hel") + openai_event("lo")}, {"Hel", "Hello"}, "Hello"},
        {"crlf separators",
         {"data: {\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\r\n\r\n"
          "data: {\"choices\":[{\"delta\":{\"content\":\"B\"}}]}\r\n\r\n"},
         {"A", "AB"},
         "AB"},
        {"one event over three chunks",
         {"data: {\"choices\":[{\"del", "ta\":{\"content\":\"xyz\"}}", "]}\n"},
         {"xyz"},
         "xyz"},
        {"multi-byte character split across chunks",
         {split_event.substr(0, cut), split_event.substr(cut)},
         {"caf\xC3\xA9"},
         "caf\xC3\xA9"},
        {"done mid-stream does not end it",
         {openai_event("a") + "data: [DONE]\n\n" + openai_event("b")},
         {"a", "ab"},
         "ab"},
        {"comment, event line and data without space",
         {": keep-alive\nevent: delta\ndata:{\"choices\":[{\"delta\":{\"content\":\"q\"}}]}\n"},
         {"q"},
         "q"},
        {"non-json data line is skipped", {"data: {oops\n" + openai_event("ok")}, {"ok"}, "ok"},
        {"role-only delta and null content make no call",
         {"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n"
          "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n" +
          openai_event("x")},
         {"x"},
         "x"},
        {"last line without line feed is read",
         {openai_event("a"), "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}"},
         {"a", "ab"},
         "ab"},
        {"growing think block",
         {openai_event("<think>") + openai_event("hmm") + openai_event("</think>") + openai_event("\n\nYes")},
         {"<think>", "<think>hmm", "", "Yes"},
         "Yes"},
        {"empty fragments give empty calls", {openai_event("") + openai_event("")}, {"", ""}, ""},
        {"plain json document is no stream",
         {"{\"choices\":[{\"message\":{\"content\":\"whole\"}}]}"},
         {},
         ""},
        {"no body at all", {}, {}, ""},
    };
    for (const auto& c : cases) {
        auto outcome = read_chunks<OpenAiStreamReader>(c.chunks);
        EXPECT_EQ(outcome.sink_calls, c.calls) << c.name;
        ASSERT_TRUE(outcome.result) << c.name << ": " << outcome.result.error();
        EXPECT_EQ(*outcome.result, c.final_text) << c.name;
    }
}

// An error key in any data payload fails the read. Its message field is used when present, a bare
// string is used as is, and otherwise the error value's JSON text is quoted.
TEST(OpenAiStreamReader, ErrorObjectFailsWithItsMessage) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string error;
    };
    // In the first row, text streamed before the error reached the sink but does not appear in the
    // failed result.
    const Case cases[] = {
        {"error object mid-stream",
         {openai_event("partial") + "data: {\"error\":{\"message\":\"model overloaded\",\"code\":503}}\n\n"},
         "LLM stream error: model overloaded"},
        {"error as a bare string",
         {"data: {\"error\":\"context length exceeded\"}\n"},
         "LLM stream error: context length exceeded"},
        {"error without message uses its json",
         {"data: {\"error\":{\"code\":42}}"},
         "LLM stream error: {\"code\":42}"},
    };
    for (const auto& c : cases) {
        auto outcome = read_chunks<OpenAiStreamReader>(c.chunks);
        ASSERT_FALSE(outcome.result) << c.name;
        EXPECT_EQ(outcome.result.error(), c.error) << c.name;
    }
}

// Builds one text_delta event with an event line. The crlf row below has no event line and is
// still read, so the reader works from the data payload.
std::string anthropic_delta(const std::string& text) {
    nlohmann::json event = {
        {"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}};
    return "event: content_block_delta\ndata: " + event.dump() + "\n\n";
}

// After this event the reader stops at once, leaving any later lines of the same chunk in its
// buffer.
const std::string kMessageStop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

TEST(AnthropicStreamReader, ReadsChunkListsAsOneEventStream) {
    const std::string split = anthropic_delta(
        "\xE2\x82\xAC"
        "5");
    // Two bytes past the start of the euro sign, so the first chunk ends inside that three-byte
    // character.
    const auto cut = split.find("\xE2") + 2;
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        Calls calls;
        std::string final_text;
    };
    // Only content_block_delta payloads whose delta carries text make a call. input_json_delta,
    // thinking_delta, ping, other protocol events, [DONE] and non-JSON data are all skipped. Lines
    // left after message_stop are read when another chunk arrives, giving "ab" then "abc". finish
    // does not read them, so a body that ends there yields only "a".
    const Case cases[] = {
        {"protocol events around deltas",
         {"event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n"
          "event: content_block_start\ndata: {\"type\":\"content_block_start\"}\n\n" +
          anthropic_delta("Hi") + anthropic_delta(" there") + "data: {\"type\":\"ping\"}\n" + kMessageStop},
         {"Hi", "Hi there"},
         "Hi there"},
        {"crlf separators",
         {"data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"A\"}}\r\n\r\n"},
         {"A"},
         "A"},
        {"split multi-byte character",
         {split.substr(0, cut), split.substr(cut)},
         {"\xE2\x82\xAC"
          "5"},
         "\xE2\x82\xAC"
         "5"},
        {"partial json and thinking deltas make no call",
         {"data: "
          "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\"}"
          "}\n"
          "data: "
          "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"x\"}}\n" +
          anthropic_delta("t")},
         {"t"},
         "t"},
        {"lines after message_stop wait for the next chunk",
         {anthropic_delta("a") + kMessageStop + anthropic_delta("b"), anthropic_delta("c")},
         {"a", "ab", "abc"},
         "abc"},
        {"lines after message_stop are lost when the body ends",
         {anthropic_delta("a") + kMessageStop + anthropic_delta("b")},
         {"a"},
         "a"},
        {"data without space and last line without line feed",
         {"data:{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"x\"}}\n",
          "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"y\"}}"},
         {"x", "xy"},
         "xy"},
        {"done payload and junk are skipped",
         {"data: [DONE]\ndata: nope\n" + anthropic_delta("k")},
         {"k"},
         "k"},
        {"plain json document is no stream", {"{\"content\":[{\"type\":\"text\",\"text\":\"w\"}]}"}, {}, ""},
    };
    for (const auto& c : cases) {
        auto outcome = read_chunks<AnthropicStreamReader>(c.chunks);
        EXPECT_EQ(outcome.sink_calls, c.calls) << c.name;
        ASSERT_TRUE(outcome.result) << c.name << ": " << outcome.result.error();
        EXPECT_EQ(*outcome.result, c.final_text) << c.name;
    }
}

// The error event's nested message is reported under a fixed prefix. The delta before it still
// reached the sink, but the result carries only the error.
TEST(AnthropicStreamReader, ErrorEventFailsWithItsMessage) {
    auto outcome = read_chunks<AnthropicStreamReader>(
        {anthropic_delta("partial"),
         "event: error\ndata: "
         "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n"});
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error(), "Anthropic stream error: Overloaded");
    EXPECT_EQ(outcome.sink_calls, Calls{"partial"});
}

}  // namespace
}  // namespace orvik::llm
