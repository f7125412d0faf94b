/*
 * Checks the request-body builders and reply parsers for the OpenAI-compatible and Anthropic
 * formats without running a server. request_with gives a minimal request, so each test sets only
 * the fields it checks. The tests cover default values, fields that must be left out, non-finite
 * temperatures, and how system messages are lifted out for Anthropic. They also cover the key
 * check and how whole replies shrink to text, where malformed shapes must give an empty string
 * instead of an error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"

namespace orvik::llm {
namespace {

using nlohmann::json;

LlmRequest request_with(std::vector<ChatMessage> messages) {
    LlmRequest request;
    // A fixed loopback URL; no test in this file starts a server.
    request.base_url = "http://127.0.0.1:9";
    request.model = "m";
    request.messages = std::move(messages);
    return request;
}

TEST(OpenAiBody, WritesDefaultsAndMessagesUnchanged) {
    auto request = request_with({{"system", "S"}, {"user", "U"}, {"tool", "T"}});
    // Unset values fall back to temperature 0.7 and max_tokens 1024. Messages keep their order and
    // roles, including tool.
    EXPECT_EQ(build_openai_body(request, true), json::parse(R"({
        "model": "m", "stream": true, "temperature": 0.7, "max_tokens": 1024,
        "messages": [{"role":"system","content":"S"},{"role":"user","content":"U"},{"role":"tool","content":"T"}]})"));

    request.temperature = 0.2;
    request.max_tokens = 77;
    // reasoning_effort is set yet stays out of the body here. With no response schema, no
    // response_format appears either.
    request.reasoning_effort = "low";
    auto body = build_openai_body(request, false);
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["max_tokens"], 77);
    EXPECT_EQ(body["stream"], false);
    EXPECT_FALSE(body.contains("reasoning_effort"));
    EXPECT_FALSE(body.contains("response_format"));
}

TEST(RequestBodies, NonFiniteTemperatureIsNull) {
    // JSON has no NaN or infinity, so both builders must write temperature as null. The dump check
    // confirms the serialized text, not just the json value.
    for (double t : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        auto request = request_with({});
        request.temperature = t;
        EXPECT_TRUE(build_openai_body(request, false)["temperature"].is_null()) << t;
        EXPECT_TRUE(build_anthropic_body(request)["temperature"].is_null()) << t;
        EXPECT_NE(build_openai_body(request, false).dump().find("\"temperature\":null"), std::string::npos);
    }
}

TEST(AnthropicBody, MovesSystemMessagesIntoSystemText) {
    struct Case {
        const char* name;
        std::vector<ChatMessage> messages;
        std::optional<std::string> system;
        json messages_json;
    };
    // System messages leave messages and are joined in order with a line feed: A, q, B gives
    // system "A\nB" and messages [q]. An empty first part adds no separator, but an empty last
    // part still does. Matching is case-sensitive, so a "System" role stays a message, and with no
    // system message the key is left out.
    const Case cases[] = {
        {"two system messages joined by a line feed",
         {{"system", "A"}, {"user", "q"}, {"system", "B"}},
         "A\nB",
         json::parse(R"([{"role":"user","content":"q"}])")},
        {"empty first system message", {{"system", ""}, {"system", "B"}}, "B", json::array()},
        {"empty last system message keeps the line feed",
         {{"system", "A"}, {"system", ""}},
         "A\n",
         json::array()},
        {"no system message sends no system key",
         {{"user", "u"}, {"assistant", "a"}, {"System", "kept"}},
         std::nullopt,
         json::parse(R"([{"role":"user","content":"u"},{"role":"assistant","content":"a"},
                          {"role":"System","content":"kept"}])")},
    };
    for (const auto& c : cases) {
        auto body = build_anthropic_body(request_with(c.messages));
        EXPECT_EQ(body["messages"], c.messages_json) << c.name;
        if (c.system) {
            EXPECT_EQ(body["system"], *c.system) << c.name;
        } else {
            EXPECT_FALSE(body.contains("system")) << c.name;
        }
        EXPECT_EQ(body["max_tokens"], 1024) << c.name;
        EXPECT_EQ(body["temperature"], 0.7) << c.name;
        // A whole-reply Anthropic body carries no stream key at all, while the OpenAI body writes
        // stream false.
        EXPECT_FALSE(body.contains("stream")) << c.name;
    }
}

TEST(AnthropicKey, AbsentOrEmptyIsRefusedWhiteSpaceIsKept) {
    auto request = request_with({});
    // Absent and empty keys are both refused. Whitespace is not trimmed, so a key of two spaces
    // passes unchanged.
    EXPECT_EQ(anthropic_key(request).error(), "Anthropic API key is required. Add your API key in Settings.");
    request.api_key = "";
    EXPECT_FALSE(anthropic_key(request));
    request.api_key = "  ";
    EXPECT_EQ(anthropic_key(request).value(), "  ");
}

TEST(ReplyParsing, WholeReplyTexts) {
    struct Case {
        const char* name;
        const char* reply;
        std::string openai;
        std::string anthropic;
    };
    // OpenAI text comes from choices[].message.content. Anthropic text joins only the text blocks
    // in order, so thinking, tool_use and malformed blocks are skipped: A then B gives "AB". Any
    // wrong type, missing path or non-object reply gives an empty string.
    const Case cases[] = {
        {"usual shapes",
         R"({"choices":[{"message":{"content":"hi"}}],
             "content":[{"type":"thinking","thinking":"x"},{"type":"text","text":"A"},
                        {"type":"tool_use","name":"t","input":{}},{"type":"text","text":"B"}]})",
         "hi", "AB"},
        {"empty choices and content", R"({"choices":[],"content":[]})", "", ""},
        {"wrong types", R"({"choices":[{"message":{"content":5}}],"content":"text"})", "", ""},
        {"missing paths", R"({"id":"x"})", "", ""},
        {"not an object", R"([1,2])", "", ""},
        {"malformed blocks skipped", R"({"content":[1,{"type":"text"},{"type":"text","text":"ok"}]})", "",
         "ok"},
    };
    for (const auto& c : cases) {
        auto reply = json::parse(c.reply);
        EXPECT_EQ(openai_reply_content(reply), c.openai) << c.name;
        EXPECT_EQ(anthropic_reply_text(reply), c.anthropic) << c.name;
    }
}

}  // namespace
}  // namespace orvik::llm
