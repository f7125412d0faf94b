/*
 * Runs chat_json, the schema-constrained chat call, against fake OpenAI-compatible and Anthropic
 * servers on loopback. structured_request builds a request that carries kQuerySchema and a
 * reasoning_effort hint. Each case queues scripted replies, then checks both the returned object
 * or error and the request bodies the server received. On the OpenAI path the schema goes out as
 * response_format, and the call retries once without the hint when the server rejects it. On the
 * Anthropic path the model is forced to call a respond tool, whose input must match the schema.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/chat.hpp"
#include "support/fake_anthropic.hpp"
#include "support/fake_openai.hpp"

namespace orvik::llm {
namespace {

using nlohmann::json;
using testing::FakeAnthropic;
using testing::FakeOpenAi;
using testing::Reply;

// additionalProperties false is what makes a reply with an extra field fail the schema check.
const json kQuerySchema =
    json::parse(R"({"type":"object","properties":{"query":{"type":"string","minLength":1}},
                                           "required":["query"],"additionalProperties":false})");

LlmRequest structured_request(const std::string& base_url, LlmProvider provider) {
    LlmRequest request;
    request.provider = provider;
    request.base_url = base_url;
    request.model = "helper";
    request.api_key = "k";
    // The hint is "none". The first OpenAI body must carry it; the Anthropic body never does.
    request.reasoning_effort = "none";
    request.messages = {{"system", "Rewrite."}, {"user", "and the other one?"}};
    request.response_schema = std::make_shared<const json>(kQuerySchema);
    return request;
}

// A 400 that names reasoning_effort as unrecognized triggers the single retry; any other 400 is
// returned as it is.
const std::string kRejectsHint =
    R"({"error":{"message":"Unrecognized request argument supplied: reasoning_effort","type":"invalid_request_error"}})";

TEST(ChatJson, OpenAiHintAndItsOneRetry) {
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        std::size_t requests;
        const char* result;  // the query, or the start of the error
        bool ok;
    };
    // Each case gives the queued replies, the number of requests the server must see, and the
    // query or the start of the error. For example, two hint rejections stop after the second
    // request, so requests is 2 and the error starts with the HTTP status line. A code fence
    // around the JSON is an error, while a think block before the object is skipped.
    const Case cases[] = {
        {"accepted at once",
         {Reply::json(200, testing::openai_whole_body(R"({"query":"q1"})"))},
         1,
         "q1",
         true},
        {"hint rejected, retried without it",
         {Reply::json(400, kRejectsHint), Reply::json(200, testing::openai_whole_body(R"({"query":"q2"})"))},
         2,
         "q2",
         true},
        {"retry fails too, no third attempt",
         {Reply::json(400, kRejectsHint), Reply::json(400, kRejectsHint)},
         2,
         "LLM HTTP 400 Bad Request: ",
         false},
        {"other 400 is returned at once",
         {Reply::json(400, R"({"error":"bad temperature"})")},
         1,
         "LLM HTTP 400 Bad Request: {\"error\":\"bad temperature\"}",
         false},
        {"code fence is not unwrapped",
         {Reply::json(200, testing::openai_whole_body("```json\n{\"query\":\"q\"}\n```"))},
         1,
         "structured reply was not JSON: ",
         false},
        {"think block before the object is fine",
         {Reply::json(200, testing::openai_whole_body("<think>x</think>\n{\"query\":\"q3\"}"))},
         1,
         "q3",
         true},
        {"reply against the schema",
         {Reply::json(200, testing::openai_whole_body(R"({"query":"q","x":1})"))},
         1,
         "Structured reply does not match its schema",
         false},
    };
    for (const auto& c : cases) {
        FakeOpenAi server;
        for (const auto& reply : c.replies) server.enqueue(reply);
        auto reply = chat_json(structured_request(server.base_url(), LlmProvider::OpenAICompatible));
        ASSERT_EQ(reply.has_value(), c.ok) << c.name << ": " << (reply ? reply->dump() : reply.error());
        if (c.ok) {
            EXPECT_EQ((*reply)["query"], c.result) << c.name;
        } else {
            EXPECT_TRUE(reply.error().starts_with(c.result)) << c.name << ": " << reply.error();
        }
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.requests) << c.name;
        auto first = testing::body_json(requests[0]);
        // The loopback endpoint is local, so the hint goes out whatever the model.
        EXPECT_EQ(first["reasoning_effort"], "none") << c.name;
        // Structured OpenAI calls send temperature 0.0 instead of the 0.7 default, and they send
        // the schema under response_format.json_schema.schema.
        EXPECT_EQ(first["temperature"], 0.0) << c.name;
        EXPECT_EQ(first["response_format"]["json_schema"]["schema"], kQuerySchema) << c.name;
        // Only the retry drops the hint; the rest of its body is not checked here.
        if (c.requests == 2) {
            EXPECT_FALSE(testing::body_json(requests[1]).contains("reasoning_effort")) << c.name;
        }
    }
}

TEST(ChatJson, AnthropicForcedToolCall) {
    struct Case {
        const char* name;
        const char* content;
        const char* result;
        bool ok;
    };
    // Only an object input counts as a respond call. A string input is refused even when a valid
    // call follows it, so the error is returned instead of the second block being used. A query of
    // only spaces is rejected by the schema check.
    const Case cases[] = {
        {"respond tool input", R"([{"type":"tool_use","id":"1","name":"respond","input":{"query":"q"}}])",
         "q", true},
        {"string input is refused",
         R"([{"type":"tool_use","id":"1","name":"respond","input":"{\"query\":\"q\"}"},
             {"type":"tool_use","id":"2","name":"respond","input":{"query":"q"}}])",
         "Anthropic reply had no respond tool call", false},
        {"blank query fails the schema",
         R"([{"type":"tool_use","id":"1","name":"respond","input":{"query":"  "}}])",
         "Structured reply does not match its schema", false},
    };
    for (const auto& c : cases) {
        FakeAnthropic server;
        server.reply_content(c.content);
        auto reply = chat_json(structured_request(server.base_url(), LlmProvider::Anthropic));
        ASSERT_EQ(reply.has_value(), c.ok) << c.name << ": " << (reply ? reply->dump() : reply.error());
        if (c.ok) {
            EXPECT_EQ((*reply)["query"], c.result);
        } else {
            EXPECT_EQ(reply.error(), c.result) << c.name;
        }
        auto body = testing::body_json(server.requests().at(0));
        EXPECT_EQ(body["tool_choice"], json({{"type", "tool"}, {"name", "respond"}})) << c.name;
        EXPECT_EQ(body["tools"][0]["input_schema"], kQuerySchema) << c.name;
        // Unlike the OpenAI structured call, the Anthropic body keeps the 0.7 default temperature.
        // It carries the system text in its own field.
        EXPECT_EQ(body["temperature"], 0.7) << c.name;
        EXPECT_EQ(body["system"], "Rewrite.") << c.name;
        EXPECT_FALSE(body.contains("reasoning_effort")) << c.name;
    }
}

TEST(ChatJson, NeedsASchemaAndAnAnthropicKey) {
    FakeAnthropic server;
    auto request = structured_request(server.base_url(), LlmProvider::Anthropic);
    request.response_schema.reset();
    // Both checks fail before anything is sent, as the zero request_count below confirms.
    EXPECT_EQ(chat_json(request).error(), "chat_json needs a response_schema");
    request = structured_request(server.base_url(), LlmProvider::Anthropic);
    request.api_key = "";
    EXPECT_EQ(chat_json(request).error(), "Anthropic API key is required. Add your API key in Settings.");
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace orvik::llm
