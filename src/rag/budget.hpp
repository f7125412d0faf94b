#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "core/result.hpp"
#include "llm/llm_request.hpp"
#include "rag/request.hpp"

// The token budget of one answer. Text is never tokenised: a byte count is
// an upper bound of the token count of the same text, so bytes are compared
// with token numbers directly.
namespace orvik::rag {

inline constexpr std::string_view kInvalidBudgetText =
    "Invalid RAG budget: configure a finite model context, positive output reserve and safety margin of "
    "at least 256 tokens";
inline constexpr std::string_view kExhaustedBudgetText =
    "Invalid RAG budget: output reserve and safety margin exhaust the model context";
inline constexpr std::string_view kQuestionTooLongText =
    "Question exceeds the configured model context; shorten the question";
inline constexpr std::string_view kQuestionWithPromptTooLongText =
    "Question exceeds the configured model context after reserved output and safety margin; shorten the "
    "question or increase the configured model context";
inline constexpr std::string_view kQuestionWithStatusTooLongText =
    "Question exceeds the configured model context with retrieval status";

inline constexpr std::uint64_t kMaxModelContextTokens = 1u << 20;
inline constexpr std::uint64_t kMinSafetyMarginTokens = 256;
inline constexpr std::uint32_t kSummaryOutputTokens = 512;
// Kept free beside the measured messages of the probe.
inline constexpr std::uint64_t kProbeOverheadBytes = 320;

struct RagBudget {
    std::uint64_t input = 0;   // B: what the prompt may occupy
    std::uint32_t output = 0;  // R: the answer's maximum tokens
};

Result<RagBudget> compute_rag_budget(const RagRequest& request, const config::AppConfig& config);

// Before any search: the question alone, and with the base system prompt,
// must leave room within B.
Status check_question_budget(const RagRequest& request, const config::AppConfig& config);

// Sum of role and content bytes over the messages.
std::uint64_t prompt_bytes(const std::vector<llm::ChatMessage>& messages);
// prompt_bytes + 32 per message + 256, saturating.
std::uint64_t prompt_token_upper_bound(const std::vector<llm::ChatMessage>& messages);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b);

}  // namespace orvik::rag
