/*
 * Derives the input and output token limits of one answer from the configured context, output
 * reserve and safety margin, and measures chat messages in bytes to compare against them. The
 * saturating helpers keep every byte sum from wrapping.
 */
#include "rag/budget.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "rag/prompt.hpp"

namespace orvik::rag {

// Checks the headroom before adding, so the sum sticks at the type's maximum instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t prompt_bytes(const std::vector<llm::ChatMessage>& messages) {
    std::uint64_t total = 0;
    for (const auto& message : messages)
        total = saturating_add(total, saturating_add(message.role.size(), message.content.size()));
    return total;
}

// Example: one message with role "user" and 10 content bytes gives 14 + 32 + 256 = 302.
std::uint64_t prompt_token_upper_bound(const std::vector<llm::ChatMessage>& messages) {
    std::uint64_t total = prompt_bytes(messages);
    for (std::size_t i = 0; i < messages.size(); ++i) total = saturating_add(total, 32);
    return saturating_add(total, 256);
}

// Example: context 8192, reserve 1024, margin 256 and an ask request without max tokens give
// output 1024 and input 8192 − 256 − 1024 = 6912; a summary asking for 2000 gets requested 512,
// output 512 and input 7424. The output never exceeds the reserve.
Result<RagBudget> compute_rag_budget(const RagRequest& request, const config::AppConfig& config) {
    const std::uint64_t context = config.model_context_tokens;
    const std::uint32_t reserve = config.rag_output_reserve_tokens;
    const std::uint64_t margin = config.rag_safety_margin_tokens;

    std::uint32_t requested = 0;
    if (request.mode == RagMode::Summary) {
        requested =
            request.max_tokens ? std::min(*request.max_tokens, kSummaryOutputTokens) : kSummaryOutputTokens;
    } else {
        requested = request.max_tokens.value_or(reserve);
    }
    const std::uint32_t output = std::min(reserve, requested);

    // The configured reserve must fit whatever the request asked for.
    if (context == 0 || context > kMaxModelContextTokens || output == 0 || context <= reserve ||
        margin < kMinSafetyMarginTokens)
        return fail(std::string(kInvalidBudgetText));
    // An input of exactly zero is rejected too, so a valid budget always leaves the prompt at
    // least one token.
    if (context < margin || context - margin < output || context - margin - output == 0)
        return fail(std::string(kExhaustedBudgetText));
    return RagBudget{context - margin - output, output};
}

Status check_question_budget(const RagRequest& request, const config::AppConfig& config) {
    auto budget = ORVIK_TRY(compute_rag_budget(request, config));
    // The bare question is tested first so an overlong question gets the shorter message; its byte
    // size stands in for its token count.
    if (request.query.size() > budget.input) return fail(std::string(kQuestionTooLongText));
    std::vector<llm::ChatMessage> probe = {{"system", build_grounded_system_prompt(false)},
                                           {"user", request.query}};
    if (saturating_add(prompt_bytes(probe), kProbeOverheadBytes) > budget.input)
        return fail(std::string(kQuestionWithPromptTooLongText));
    return {};
}

}  // namespace orvik::rag
