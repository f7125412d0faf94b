/*
 * Drives lm_studio_chat against a FakeOpenAi server that records each request, and checks three
 * things: the exact request body it posts, how it turns replies into text, and the error texts it
 * returns. Each call builds the endpoint from a base URL and posts one non-streaming completion.
 * It returns a Result holding either the reply text, with think blocks stripped and trimmed, or an
 * error string. The server's recorded requests pile up across calls on the same server, so later
 * checks pick them out by position.
 */
#include "llm/lm_studio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "support/fake_openai.hpp"

namespace orvik::llm {
namespace {

using nlohmann::json;
using testing::FakeOpenAi;
using testing::Reply;

// Shared two-message conversation; the expected body lists the system and user messages in this
// same order.
const std::vector<ChatMessage> kMessages = {{"system", "Be brief."}, {"user", "Hi"}};

TEST(LmStudioChat, PostsOnePlainCompletion) {
    FakeOpenAi server;
    // The reply has a closed think block and stray spaces, so the expected "Hello" shows both
    // stripping and trimming.
    server.reply_whole("<think>hm</think> Hello ");
    // Three trailing slashes on the base still give the single target path checked below. The
    // nullopt temperature and token limit take the defaults seen in the body.
    auto reply = lm_studio_chat(server.base_url() + "///", "local", kMessages, std::nullopt, std::nullopt);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "Hello");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    // No key is passed to this function, so no authorization header may be sent.
    EXPECT_FALSE(requests[0].header("authorization"));
    // Keys in alphabetical order, defaults 0.7 and 1024.
    EXPECT_EQ(requests[0].body,
              R"({"max_tokens":1024,"messages":[{"content":"Be brief.","role":"system"},{"content":"Hi",)"
              R"("role":"user"}],"model":"local","stream":false,"temperature":0.7})");

    // Second call on the same server. The explicit 0.2 and 64 replace the defaults, and an empty
    // message list is sent as an empty array rather than left out.
    server.reply_whole("x");
    ASSERT_TRUE(lm_studio_chat(server.base_url(), "m", {}, 0.2, 64));
    // requests() still holds the first request, so this call is at index 1.
    auto body = testing::body_json(server.requests().at(1));
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["max_tokens"], 64);
    EXPECT_EQ(body["messages"], json::array());

    server.reply_whole("x");
    // NaN has no JSON number form, so the temperature field comes out as null in the posted body.
    ASSERT_TRUE(lm_studio_chat(server.base_url(), "m", {}, std::nan(""), std::nullopt));
    EXPECT_TRUE(testing::body_json(server.requests().at(2))["temperature"].is_null());
}

// Each body lacks usable text: no choice, no choices key, null content, or only a think block.
// Each still counts as success with the empty string, not as an error.
TEST(LmStudioChat, RepliesWithoutTextGiveTheEmptyText) {
    const char* bodies[] = {
        R"({"choices":[]})",
        R"({"object":"chat.completion"})",
        R"({"choices":[{"message":{"role":"assistant","content":null}}]})",
        R"({"choices":[{"message":{"content":"<think>only thinking</think>"}}]})",
    };
    for (const char* body : bodies) {
        // A fresh server per body keeps each reply queue and request log apart.
        FakeOpenAi server;
        server.enqueue(Reply::json(200, body));
        auto reply = lm_studio_chat(server.base_url(), "m", kMessages, std::nullopt, std::nullopt);
        ASSERT_TRUE(reply) << body << ": " << reply.error();
        EXPECT_EQ(*reply, "") << body;
    }
}

// Each failure kind has its own fixed prefix: sending, HTTP status, or JSON parsing.
TEST(LmStudioChat, FailureTexts) {
    std::string origin;
    {
        // The server is stopped and destroyed before the call, so nothing listens at its origin
        // and the request cannot be sent.
        FakeOpenAi stopped;
        origin = stopped.origin();
        stopped.stop();
    }
    auto unsent = lm_studio_chat(origin, "m", kMessages, std::nullopt, std::nullopt);
    ASSERT_FALSE(unsent);
    // Only the text up to the URL is fixed; the rest of the message is not compared.
    EXPECT_TRUE(unsent.error().starts_with("LM Studio request failed: error sending request for url (" +
                                           origin + "/v1/chat/completions)"))
        << unsent.error();

    FakeOpenAi server;
    server.enqueue(Reply::text(503, "model not loaded"));
    auto status = lm_studio_chat(server.base_url(), "m", kMessages, std::nullopt, std::nullopt);
    ASSERT_FALSE(status);
    // Both the status reason phrase and the raw body go into the message.
    EXPECT_EQ(status.error(), "LM Studio HTTP 503 Service Unavailable: model not loaded");

    // A 200 status does not help when the body is not JSON; the parse error names the line and
    // column where parsing stopped.
    server.enqueue(Reply::text(200, "<html>"));
    auto not_json = lm_studio_chat(server.base_url(), "m", kMessages, std::nullopt, std::nullopt);
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error(), "LM Studio JSON parse error: expected value at line 1 column 1");
}

}  // namespace
}  // namespace orvik::llm
