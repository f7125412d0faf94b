/*
 * Checks the JSON readers for chat messages and provider names through json::read_text, which runs
 * a reader over a text and returns either a value or the reader's error string. A chat message can
 * be read from an object with role and content, where unknown keys are ignored but duplicate keys
 * and wrong value types are refused. It can also be read from a two-element array in role, content
 * order. The provider reader accepts exactly two spellings and lists both in its error.
 */
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "llm/llm_request.hpp"

namespace orvik::llm {
namespace {

TEST(ReadChatMessage, ObjectAndPairFormsWithTheReaderTexts) {
    struct Case {
        const char* text;
        const char* role;  // nullptr: refused with `error`
        const char* error;
    };
    const Case cases[] = {
        {R"({"role":"user","content":"hi","name":"x"})", "user", ""},
        {R"(["assistant","ok"])", "assistant", ""},
        {R"({"role":"user"})", nullptr, "missing field `content`"},
        {R"({"role":"user","content":"a","role":"system"})", nullptr, "duplicate field `role`"},
        {R"({"role":"user","content":5})", nullptr, "invalid type: integer `5`, expected a string"},
        {R"({"role":null,"content":"a"})", nullptr, "invalid type: null, expected a string"},
        {R"(["user"])", nullptr, "invalid length 1, expected struct ChatMessage with 2 elements"},
        {R"(["user","a","b"])", nullptr, "invalid length 3, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        // Each text is read on its own, and a refused case must match the whole error message, not
        // just its start.
        auto message = json::read_text(c.text, read_chat_message);
        if (c.role) {
            ASSERT_TRUE(message) << c.text << ": " << message.error();
            EXPECT_EQ(message->role, c.role) << c.text;
        } else {
            ASSERT_FALSE(message) << c.text;
            EXPECT_EQ(message.error(), c.error) << c.text;
        }
    }
}

// provider_text is expected to give back the same spelling that read_llm_provider accepts.
TEST(ReadLlmProvider, AcceptsTheTwoNamesAndNamesThemWhenUnknown) {
    EXPECT_EQ(json::read_text(R"("openAICompatible")", read_llm_provider).value(),
              LlmProvider::OpenAICompatible);
    EXPECT_EQ(json::read_text(R"("anthropic")", read_llm_provider).value(), LlmProvider::Anthropic);
    // Names are matched exactly, so a lower-case name close to an accepted one is still refused.
    auto unknown = json::read_text(R"("openai")", read_llm_provider);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown variant `openai`, expected `openAICompatible` or `anthropic`");
    EXPECT_EQ(provider_text(LlmProvider::Anthropic), "anthropic");
}

}  // namespace
}  // namespace orvik::llm
