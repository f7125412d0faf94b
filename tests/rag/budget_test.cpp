/*
 * Tests the token budget for a request, the question-size check built on it, and the prompt
 * measures with their saturating arithmetic. compute_rag_budget splits the model context into
 * input and output from the config and the request's mode and maxTokens. check_question_budget
 * compares a question's bytes with that input. The settings and request helpers supply only the
 * fields under test.
 */
#include "rag/budget.hpp"

#include <gtest/gtest.h>

#include "rag/prompt.hpp"

namespace orvik::rag {
namespace {

config::AppConfig settings(std::uint64_t context, std::uint32_t reserve, std::uint64_t margin) {
    auto config = config::default_app_config();
    config.model_context_tokens = context;
    config.rag_output_reserve_tokens = reserve;
    config.rag_safety_margin_tokens = margin;
    return config;
}

RagRequest request(RagMode mode, std::optional<std::uint32_t> max_tokens, std::string query = "q") {
    RagRequest r;
    r.query = std::move(query);
    r.mode = mode;
    r.max_tokens = max_tokens;
    return r;
}

TEST(RagBudget, InputAndOutputFromTheSettings) {
    struct Case {
        const char* name;
        std::uint64_t context;
        std::uint32_t reserve;
        std::uint64_t margin;
        RagMode mode;
        std::optional<std::uint32_t> max_tokens;
        std::uint64_t input;  // 0: the error below
        std::uint32_t output;
        std::string_view error;
    };
    // Input is context minus margin minus output. Ask: 32768-1024-1024 = 30720. Summary caps
    // output at 512 or the reserve if smaller: 32768-1024-300 = 31444. The reserve also caps
    // maxTokens. The context must be 1 to 2^20, margin at least 256, maxTokens non-zero and the
    // reserve below the context. An input of 0 or less is exhausted: 2048-1024-1024 = 0.
    const Case cases[] = {
        {"ask takes maxTokens", 32768, 4096, 1024, RagMode::Ask, 1024, 30720, 1024, {}},
        {"summary caps at 512", 32768, 4096, 1024, RagMode::Summary, 1024, 31232, 512, {}},
        {"ask without maxTokens takes the reserve", 32768, 4096, 1024, RagMode::Ask, {}, 27648, 4096, {}},
        {"summary without maxTokens under a small reserve",
         32768,
         300,
         1024,
         RagMode::Summary,
         {},
         31444,
         300,
         {}},
        {"maxTokens above the reserve is capped", 32768, 4096, 1024, RagMode::Ask, 9000, 27648, 4096, {}},
        {"largest context", 1048576, 4096, 1024, RagMode::Ask, {}, 1043456, 4096, {}},
        {"margin of 256", 32768, 4096, 256, RagMode::Ask, {}, 28416, 4096, {}},
        {"context above 2^20", 1048577, 4096, 1024, RagMode::Ask, {}, 0, 0, kInvalidBudgetText},
        {"no context", 0, 4096, 1024, RagMode::Ask, {}, 0, 0, kInvalidBudgetText},
        {"zero maxTokens", 32768, 4096, 1024, RagMode::Ask, 0, 0, 0, kInvalidBudgetText},
        {"zero maxTokens in summary", 32768, 4096, 1024, RagMode::Summary, 0, 0, 0, kInvalidBudgetText},
        {"reserve at the context", 4096, 4096, 256, RagMode::Ask, 16, 0, 0, kInvalidBudgetText},
        {"margin of 255", 32768, 4096, 255, RagMode::Ask, {}, 0, 0, kInvalidBudgetText},
        {"nothing left", 2048, 1024, 1024, RagMode::Ask, {}, 0, 0, kExhaustedBudgetText},
        {"margin above the context", 2048, 1024, 4096, RagMode::Ask, {}, 0, 0, kExhaustedBudgetText},
    };
    for (const auto& c : cases) {
        auto budget =
            compute_rag_budget(request(c.mode, c.max_tokens), settings(c.context, c.reserve, c.margin));
        if (c.error.empty()) {
            ASSERT_TRUE(budget) << c.name << ": " << budget.error();
            EXPECT_EQ(budget->input, c.input) << c.name;
            EXPECT_EQ(budget->output, c.output) << c.name;
        } else {
            ASSERT_FALSE(budget) << c.name;
            EXPECT_EQ(budget.error(), c.error) << c.name;
        }
    }
}

TEST(RagBudget, QuestionLimits) {
    const auto config = settings(32768, 4096, 1024);
    // B = 30720; the probe adds "system" (6), the 883-byte prompt, "user" (4) and 320.
    ASSERT_EQ(build_grounded_system_prompt(false).size(), 883u);
    ASSERT_EQ(build_grounded_system_prompt(true).size(), 997u);
    struct Case {
        const char* name;
        std::string query;
        std::string_view error;
    };
    // The limit is 30720-6-883-4-320 = 29507 bytes. A question up to B passes the first check but
    // can fail the full prompt, and over B fails the first check.
    const Case cases[] = {
        {"longest accepted question", std::string(29507, 'a'), {}},
        {"one byte more", std::string(29508, 'a'), kQuestionWithPromptTooLongText},
        {"exactly B passes the first check only", std::string(30720, 'a'), kQuestionWithPromptTooLongText},
        {"beyond B", std::string(30721, 'a'), kQuestionTooLongText},
        // 10000 three-byte characters count 30000 bytes.
        {"bytes, not characters",
         [] {
             std::string s;
             // Each euro sign is three UTF-8 bytes.
             for (int i = 0; i < 10000; ++i) s += "\xE2\x82\xAC";
             return s;
         }(),
         kQuestionWithPromptTooLongText},
    };
    for (const auto& c : cases) {
        auto status = check_question_budget(request(RagMode::Ask, 1024, c.query), config);
        if (c.error.empty()) {
            EXPECT_TRUE(status) << c.name << ": " << status.error();
        } else {
            ASSERT_FALSE(status) << c.name;
            EXPECT_EQ(status.error(), c.error) << c.name;
        }
    }
    // maxTokens 0 makes the budget invalid, so the question check reports that before any size.
    auto unusable = check_question_budget(request(RagMode::Ask, 0), config);
    ASSERT_FALSE(unusable);
    EXPECT_EQ(unusable.error(), kInvalidBudgetText);
}

TEST(RagBudget, PromptMeasures) {
    std::vector<llm::ChatMessage> messages = {{"system", "abc"}, {"user", "\xC3\xA9"}};
    // Bytes are role plus content: "system" 6, "abc" 3, "user" 4, é 2.
    EXPECT_EQ(prompt_bytes(messages), 6u + 3 + 4 + 2);
    // The bound is bytes plus 32 per message plus 256, so no messages give 256.
    EXPECT_EQ(prompt_token_upper_bound(messages), 15u + 64 + 256);
    EXPECT_EQ(prompt_token_upper_bound({}), 256u);
    // Both helpers clamp at the ends of the range instead of wrapping.
    EXPECT_EQ(saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
    EXPECT_EQ(saturating_sub(3, 5), 0u);
}

}  // namespace
}  // namespace orvik::rag
