/*
 * Covers the structured-reply helpers. validate_helper_reply checks a JSON value against a small
 * subset of JSON Schema. keep_reasoning_hint and should_retry_without_hint decide whether to send
 * the reasoning_effort field and whether to retry without it. The two build functions make request
 * bodies that ask for one structured answer, and parse_structured_content and anthropic_tool_input
 * pull that answer out of a reply. Validation returns an empty success or one of two fixed texts:
 * one for a value that breaks the schema, one for a schema construct it does not handle.
 */
#include "llm/structured.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvik::llm {
namespace {

using nlohmann::json;

// Empty on purpose: the loops below treat an empty expected error as success.
constexpr const char* kOk = "";
constexpr const char* kMismatch = "Structured reply does not match its schema";
constexpr const char* kUnsupported = "Unsupported helper schema type";

TEST(ValidateHelperReply, FollowsTheSchemaSubset) {
    std::string chars_2000, chars_2001;
    // Each é is two bytes, so chars_2000 holds 2000 characters in 4000 bytes. maxLength counts
    // characters, so it fits while 2001 characters do not.
    for (int i = 0; i < 2000; ++i) chars_2000 += "\xC3\xA9";  // two bytes each
    chars_2001 = chars_2000 + "x";
    const json query_schema = json::parse(R"({"type":"object","properties":{"query":{"type":"string",
        "minLength":1,"maxLength":2000}},"required":["query"],"additionalProperties":false})");
    struct Case {
        const char* name;
        json value;
        json schema;
        const char* error;
    };
    // Rows pin these rules down. An object schema needs properties, and fails on a missing
    // required key or, only with additionalProperties false, on an extra key. White space alone
    // fails minLength 1 but passes minLength 0, and fractional or negative bounds are ignored. An
    // unsupported type is reported only when a value is there to check. A type that is missing or
    // not a string, or a schema that is not an object, is unsupported. An array schema needs items
    // and applies minItems and maxItems.
    const Case cases[] = {
        {"valid query", {{"query", "rust async"}}, query_schema, kOk},
        {"extra key with additionalProperties false", {{"query", "q"}, {"x", 1}}, query_schema, kMismatch},
        {"extra key accepted without it",
         {{"a", "q"}, {"x", 1}},
         json::parse(R"({"type":"object","properties":{"a":{"type":"string"}}})"),
         kOk},
        {"missing required key", json::object(), query_schema, kMismatch},
        {"non-string required entry",
         {{"a", "x"}},
         json::parse(R"({"type":"object","properties":{},"required":[1]})"),
         kMismatch},
        {"object schema without properties", json::object(), json::parse(R"({"type":"object"})"), kMismatch},
        {"white space only under minLength 1", {{"query", "   "}}, query_schema, kMismatch},
        {"2000 two-byte characters fit maxLength 2000", {{"query", chars_2000}}, query_schema, kOk},
        {"2001 characters exceed it", {{"query", chars_2001}}, query_schema, kMismatch},
        {"minLength 0 allows white space", "  ", json::parse(R"({"type":"string","minLength":0})"), kOk},
        {"fractional and negative bounds ignored", "",
         json::parse(R"({"type":"string","minLength":1.0,"maxLength":-1})"), kOk},
        {"unsupported type under a present key",
         {{"n", 3}},
         json::parse(R"({"type":"object","properties":{"n":{"type":"integer"}}})"),
         kUnsupported},
        {"unsupported type under an absent key is not looked at", json::object(),
         json::parse(R"({"type":"object","properties":{"n":{"type":"integer"}}})"), kOk},
        {"boolean schema refuses a string", "true", json::parse(R"({"type":"boolean"})"), kMismatch},
        {"boolean schema accepts false", false, json::parse(R"({"type":"boolean"})"), kOk},
        {"missing type", true, json::parse(R"({"enum":[true]})"), kUnsupported},
        {"type not a string", true, json::parse(R"({"type":["boolean"]})"), kUnsupported},
        {"schema not an object", true, json("boolean"), kUnsupported},
        {"array within bounds", json::array({"a", "b"}),
         json::parse(R"({"type":"array","minItems":1,"maxItems":2,"items":{"type":"string"}})"), kOk},
        {"array too long", json::array({"a", "b", "c"}),
         json::parse(R"({"type":"array","maxItems":2,"items":{"type":"string"}})"), kMismatch},
        {"array too short", json::array(), json::parse(R"({"type":"array","minItems":1,"items":{}})"),
         kMismatch},
        {"array without items", json::array(), json::parse(R"({"type":"array"})"), kMismatch},
        {"array element of wrong kind", json::array({"a", 1}),
         json::parse(R"({"type":"array","items":{"type":"string"}})"), kMismatch},
        {"enum hit", "b", json::parse(R"({"type":"string","enum":["a","b"]})"), kOk},
        {"enum miss", "c", json::parse(R"({"type":"string","enum":["a","b"]})"), kMismatch},
        {"empty enum rejects all", true, json::parse(R"({"type":"boolean","enum":[]})"), kMismatch},
        {"enum that is not an array is ignored", "z", json::parse(R"({"type":"string","enum":"a"})"), kOk},
        {"enum compares objects key by key",
         {{"a", json::array({1, true})}},
         json::parse(R"({"type":"object","properties":{},"enum":[{"a":[1,true]}]})"),
         kOk},
        {"enum tells integer from float",
         {{"a", 1}},
         json::parse(R"({"type":"object","properties":{},"enum":[{"a":1.0}]})"),
         kMismatch},
    };
    // Enum rows: a non-array enum is ignored, and an empty one rejects every value. Comparison is
    // deep and tells integer from float, so an object holding 1 does not match one holding 1.0.
    // Failures must match the whole error text.
    for (const auto& c : cases) {
        auto status = validate_helper_reply(c.value, c.schema);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(status) << c.name << ": " << status.error();
        } else {
            ASSERT_FALSE(status) << c.name;
            EXPECT_EQ(status.error(), c.error) << c.name;
        }
    }
}

// Any model keeps the hint on a local endpoint. A remote model keeps it only when its name begins
// with gpt-oss, so a name that merely contains it does not.
TEST(ReasoningHint, KeptOnlyForLocalEndpointsOrGptOss) {
    struct Case {
        bool local;
        const char* model;
        bool kept;
    };
    const Case cases[] = {
        {true, "qwen3", true},
        {false, "gpt-oss-20b", true},
        {false, "gpt-4o", false},
        {false, "my-gpt-oss", false},
    };
    for (const auto& c : cases) EXPECT_EQ(keep_reasoning_hint(c.local, c.model), c.kept) << c.model;
}

// A retry needs all of these: the hint was sent, the status is 400, and the error text names
// reasoning_effort. A 500 naming the field does not qualify.
TEST(ReasoningHint, RetryOnlyWhenTheServerRejectedTheHint) {
    struct Case {
        const char* error;
        bool hint_sent;
        bool retry;
    };
    const Case cases[] = {
        {"LLM HTTP 400 Bad Request: unknown field reasoning_effort", true, true},
        {"LLM HTTP 400 Bad Request: unknown field reasoning_effort", false, false},
        {"LLM HTTP 400 Bad Request: bad temperature", true, false},
        {"LLM HTTP 500 Internal Server Error: reasoning_effort", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(should_retry_without_hint(c.error, c.hint_sent), c.retry) << c.error;
}

// The JSON-schema body sets temperature to 0, turns streaming off, and adds reasoning_effort only
// when a hint value is passed. The tool body keeps temperature 0.7, moves the system message into
// a top-level system field, has no stream key, and forces the single respond tool whose
// input_schema is the given schema.
TEST(StructuredBodies, OpenAiAskForJsonSchemaAndAnthropicForcesTheTool) {
    LlmRequest request;
    request.model = "m";
    request.messages = {{"system", "S"}, {"user", "U"}};
    const json schema = json::parse(R"({"type":"object","properties":{}})");

    auto openai = build_openai_structured_body(request, schema, std::string("none"));
    EXPECT_EQ(openai["temperature"], 0.0);
    EXPECT_EQ(openai["stream"], false);
    EXPECT_EQ(openai["reasoning_effort"], "none");
    EXPECT_EQ(openai["response_format"],
              json({{"type", "json_schema"},
                    {"json_schema", {{"name", "respond"}, {"schema", schema}, {"strict", true}}}}));
    EXPECT_FALSE(build_openai_structured_body(request, schema, std::nullopt).contains("reasoning_effort"));

    auto anthropic = build_anthropic_structured_body(request, schema);
    EXPECT_EQ(anthropic["temperature"], 0.7);
    EXPECT_EQ(anthropic["system"], "S");
    EXPECT_FALSE(anthropic.contains("stream"));
    EXPECT_EQ(anthropic["tool_choice"], json({{"type", "tool"}, {"name", "respond"}}));
    EXPECT_EQ(anthropic["tools"][0]["name"], "respond");
    EXPECT_EQ(anthropic["tools"][0]["description"], "Return the answer in this structure.");
    EXPECT_EQ(anthropic["tools"][0]["input_schema"], schema);
}

// A think block and surrounding white space are removed before parsing, but a code fence is not,
// so fenced JSON fails to parse. Valid JSON that is not an object has its own error. Only prefixes
// are compared, since the parse detail varies.
TEST(StructuredReplies, OpenAiContentMustBeOneBareObject) {
    struct Case {
        const char* name;
        const char* content;
        const char* error_prefix;  // empty: accepted
    };
    const Case cases[] = {
        {"think block and white space before the object", "<think>hm</think>\n\n {\"query\":\"q\"} ", ""},
        {"code fence is refused", "```json\n{\"query\":\"q\"}\n```", "structured reply was not JSON: "},
        {"empty content", "", "structured reply was not JSON: "},
        {"array is not an object", "[1]", "structured reply was not a JSON object"},
        {"string is not an object", "\"q\"", "structured reply was not a JSON object"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_structured_content(c.content);
        if (std::string(c.error_prefix).empty()) {
            ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
            EXPECT_EQ((*parsed)["query"], "q");
        } else {
            ASSERT_FALSE(parsed) << c.name;
            EXPECT_TRUE(parsed.error().starts_with(c.error_prefix)) << c.name << ": " << parsed.error();
        }
    }
}

// Blocks are scanned in order, and the first tool_use named respond decides. If its input is
// missing or not an object, the error comes back without looking at later blocks, as the
// string-input row shows.
TEST(StructuredReplies, AnthropicTakesTheFirstRespondCall) {
    constexpr const char* kNoCall = "Anthropic reply had no respond tool call";
    struct Case {
        const char* name;
        const char* reply;
        const char* error;  // empty: the input {"query":"q"}
    };
    const Case cases[] = {
        {"respond after text", R"({"content":[{"type":"text","text":"x"},
            {"type":"tool_use","name":"respond","input":{"query":"q"}}]})",
         ""},
        {"other tool skipped", R"({"content":[{"type":"tool_use","name":"other","input":{}},
            {"type":"tool_use","name":"respond","input":{"query":"q"}}]})",
         ""},
        {"string input refused even with a later usable block", R"({"content":[
            {"type":"tool_use","name":"respond","input":"{\"query\":\"q\"}"},
            {"type":"tool_use","name":"respond","input":{"query":"q"}}]})",
         kNoCall},
        {"missing input", R"({"content":[{"type":"tool_use","name":"respond"}]})", kNoCall},
        {"no tool call", R"({"content":[{"type":"text","text":"{}"}]})", kNoCall},
        {"no content", R"({})", kNoCall},
    };
    for (const auto& c : cases) {
        auto input = anthropic_tool_input(json::parse(c.reply));
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(input) << c.name << ": " << input.error();
            EXPECT_EQ((*input)["query"], "q") << c.name;
        } else {
            ASSERT_FALSE(input) << c.name;
            EXPECT_EQ(input.error(), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace orvik::llm
