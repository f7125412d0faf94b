/*
 * Tests for read_rag_request, which turns JSON text into a RagRequest, in both the object form and
 * the positional array form. Each test goes through the read helper. The tests check which fields
 * get defaults when they are left out, which fields may be null, and that texts keep their spaces.
 * They also check the exact error message for each refused input.
 */
#include "rag/request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvik::rag {
namespace {

// Parses the text and hands it to read_rag_request through json::read_text, so every test takes
// the same path. A failure comes back as a Result whose error() holds the message.
Result<RagRequest> read(std::string_view text) { return json::read_text(text, read_rag_request); }

// Holds only the five fields the reader requires: leaving out model is refused in RefusedForms.
// Empty strings and an empty connectorIds array are accepted as they are.
constexpr const char* kMinimal =
    R"({"query":"q","connectorIds":[],"provider":"anthropic","baseUrl":"","model":""})";

// Leaving out a field gives mode Ask and allow_ungrounded false. It leaves the optional fields
// absent and provided_outcomes an empty vector, since that field is a plain vector and not an
// optional.
TEST(RagRequestReader, MinimalObjectTakesTheDefaults) {
    auto request = read(kMinimal);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->query, "q");
    EXPECT_TRUE(request->connector_ids.empty());
    EXPECT_EQ(request->provider, llm::LlmProvider::Anthropic);
    EXPECT_EQ(request->base_url, "");
    EXPECT_EQ(request->mode, RagMode::Ask);
    EXPECT_FALSE(request->allow_ungrounded);
    EXPECT_FALSE(request->api_key);
    EXPECT_FALSE(request->history);
    EXPECT_FALSE(request->provided_results);
    EXPECT_TRUE(request->provided_outcomes.empty());
}

// The query and retrievalContext keep their spaces, so the reader does no trimming. maxTokens
// 4294967295 is the largest u32 and is accepted. The integer temperature 1 reads as 1.0, and
// unknownKey is passed over without error.
TEST(RagRequestReader, FullObjectKeepsTextsAsSent) {
    auto request = read(R"({
        "query":"  What is due?  ","connectorIds":["paperless","qdrant"],"provider":"openAICompatible",
        "baseUrl":"http://127.0.0.1:1234/","model":"m","apiKey":null,"temperature":1,"maxTokens":4294967295,
        "history":[{"role":"user","content":"hi"},{"role":"tool","content":"x"}],
        "retrievalContext":" ctx ","systemPrompt":"Be brief","allowUngrounded":true,"mode":"summary",
        "providedResults":[{"source":"email","title":"T","snippet":"S","url":null,"relevance_score":0.5,
                            "metadata":{}}],
        "providedOutcomes":[{"connectorId":"email","status":"success","count":1}],
        "unknownKey":{"ignored":true}})");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->query, "  What is due?  ");
    EXPECT_EQ(request->connector_ids, (std::vector<std::string>{"paperless", "qdrant"}));
    // apiKey given as null reads as no key.
    EXPECT_FALSE(request->api_key);
    EXPECT_EQ(request->temperature, 1.0);
    EXPECT_EQ(request->max_tokens, 4294967295u);
    ASSERT_TRUE(request->history);
    EXPECT_EQ(request->history->size(), 2u);
    EXPECT_EQ(request->history->at(1).role, "tool");
    EXPECT_EQ(request->retrieval_context, " ctx ");
    EXPECT_EQ(request->system_prompt, "Be brief");
    EXPECT_TRUE(request->allow_ungrounded);
    EXPECT_EQ(request->mode, RagMode::Summary);
    ASSERT_TRUE(request->provided_results);
    EXPECT_EQ(request->provided_results->at(0).source, "email");
    ASSERT_EQ(request->provided_outcomes.size(), 1u);
    // The outcome's "success" status with count 1 compares equal to SourceStatus::success(1).
    EXPECT_EQ(request->provided_outcomes[0].status, connectors::SourceStatus::success(1));
}

// Every optional field given null reads as absent. RefusedForms shows that null is not accepted
// for providedOutcomes, mode or allowUngrounded.
TEST(RagRequestReader, NullsThatMeanNone) {
    auto request = read(R"({"query":"q","connectorIds":[],"provider":"anthropic","baseUrl":"","model":"",
        "apiKey":null,"temperature":null,"maxTokens":null,"history":null,"retrievalContext":null,
        "systemPrompt":null,"providedResults":null})");
    ASSERT_TRUE(request) << request.error();
    EXPECT_FALSE(request->api_key);
    EXPECT_FALSE(request->temperature);
    EXPECT_FALSE(request->max_tokens);
    EXPECT_FALSE(request->history);
    EXPECT_FALSE(request->retrieval_context);
    EXPECT_FALSE(request->system_prompt);
    EXPECT_FALSE(request->provided_results);
}

// In the array form, fields go by position. head holds eleven: query, connectorIds, provider,
// baseUrl, model, apiKey, temperature, maxTokens (7), history, retrievalContext and systemPrompt.
TEST(RagRequestReader, ArrayForm) {
    const std::string head =
        R"(["q",["email"],"openAICompatible","http://127.0.0.1","m",null,null,7,null,null,null)";
    // With eleven elements, the last four fields take their defaults.
    auto eleven = read(head + "]");
    ASSERT_TRUE(eleven) << eleven.error();
    EXPECT_EQ(eleven->max_tokens, 7u);
    EXPECT_EQ(eleven->mode, RagMode::Ask);
    EXPECT_FALSE(eleven->allow_ungrounded);

    // Adding allowUngrounded, mode, providedResults and providedOutcomes makes all fifteen.
    auto fifteen = read(head + R"(,true,"summary",null,[]])");
    ASSERT_TRUE(fifteen) << fifteen.error();
    EXPECT_TRUE(fifteen->allow_ungrounded);
    EXPECT_EQ(fifteen->mode, RagMode::Summary);

    // Dropping systemPrompt leaves ten elements, which is refused. The message names the full
    // count of 15, even though eleven is enough.
    auto ten = read(R"(["q",["email"],"openAICompatible","http://127.0.0.1","m",null,null,7,null,null])");
    ASSERT_FALSE(ten);
    EXPECT_EQ(ten.error(), "invalid length 10, expected struct RagRequest with 15 elements");

    // A sixteenth element is refused, not passed over the way unknown object keys are.
    auto sixteen = read(head + R"(,true,"ask",null,[],1])");
    ASSERT_FALSE(sixteen);
    EXPECT_EQ(sixteen.error(), "invalid length 16, expected fewer elements in array");
}

TEST(RagRequestReader, RefusedForms) {
    // base has no braces, so each case can add one extra key to the otherwise valid minimal
    // object.
    const std::string base =
        R"("query":"q","connectorIds":[],"provider":"anthropic","baseUrl":"","model":"")";
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"missing model", R"({"query":"q","connectorIds":[],"provider":"anthropic","baseUrl":""})",
         "missing field `model`"},
        {"repeated query", "{" + base + R"(,"query":"again"})", "duplicate field `query`"},
        {"maxTokens beyond 32 bits", "{" + base + R"(,"maxTokens":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"maxTokens written as a float", "{" + base + R"(,"maxTokens":1024.0})",
         "invalid type: floating point `1024.0`, expected u32"},
        {"negative maxTokens", "{" + base + R"(,"maxTokens":-1})",
         "invalid value: integer `-1`, expected u32"},
        {"null providedOutcomes", "{" + base + R"(,"providedOutcomes":null})",
         "invalid type: null, expected a sequence"},
        {"null mode", "{" + base + R"(,"mode":null})", "invalid type: null, expected string or map"},
        {"null allowUngrounded", "{" + base + R"(,"allowUngrounded":null})",
         "invalid type: null, expected a boolean"},
        {"mode in another case", "{" + base + R"(,"mode":"Summary"})",
         "unknown variant `Summary`, expected `ask` or `summary`"},
        {"number for query",
         R"({"query":5,"connectorIds":[],"provider":"anthropic","baseUrl":"","model":""})",
         "invalid type: integer `5`, expected a string"},
        {"text for connectorIds",
         R"({"query":"q","connectorIds":"email","provider":"anthropic","baseUrl":"","model":""})",
         "invalid type: string \"email\", expected a sequence"},
        {"unknown provider", R"({"query":"q","connectorIds":[],"provider":"openai","baseUrl":"","model":""})",
         "unknown variant `openai`, expected `openAICompatible` or `anthropic`"},
    };
    // Each case must fail with exactly its message; the name tags any failure output.
    for (const auto& c : cases) {
        auto request = read(c.text);
        ASSERT_FALSE(request) << c.name;
        EXPECT_EQ(request.error(), c.error) << c.name;
    }
}

// A zero is kept as 0 and not treated as absent or replaced by a default.
TEST(RagRequestReader, ZeroMaxTokensIsReadAsGiven) {
    auto request = read(R"({"query":"q","connectorIds":[],"provider":"anthropic","baseUrl":"","model":"",
        "maxTokens":0})");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->max_tokens, 0u);
}

}  // namespace
}  // namespace orvik::rag
