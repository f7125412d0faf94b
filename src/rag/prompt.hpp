#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "connectors/search_records.hpp"
#include "core/result.hpp"
#include "llm/llm_request.hpp"
#include "rag/answer.hpp"
#include "rag/request.hpp"

// What the model reads: at most eight evidence candidates packed into the
// input budget with fair shares, the numbered evidence in the system prompt,
// the user's style preferences and the recent conversation.
namespace orvik::rag {

inline constexpr std::string_view kEvidenceCannotFitText =
    "Retrieved evidence cannot fit the configured model context; shorten the question or increase the "
    "configured context";

inline constexpr std::size_t kMaxEvidenceCandidates = 8;
inline constexpr std::size_t kSummaryContextChars = 6000;

// A cited source in the making, with its two working fields.
struct EvidenceCandidate {
    RagSource source;
    // None when the hit's first evidence text is its snippet as it came.
    std::optional<std::string> evidence_text;
    std::vector<std::string> passages;

    bool operator==(const EvidenceCandidate&) const = default;
};

// The candidate of the next hit from `position` on that has evidence text;
// `position` moves past the hits it looked at. None when the hits run out.
std::optional<EvidenceCandidate> next_rag_evidence(std::span<const connectors::SearchResult> hits,
                                                   std::size_t& position);

// Evidence attached to the hits, then up to eight candidates in hit order.
Result<std::vector<EvidenceCandidate>> build_evidence_candidates(std::vector<connectors::SearchResult> hits);

// The base text and the untrusted-data rule (883 bytes), with the
// partial-availability note when `partial` (997 bytes).
std::string build_grounded_system_prompt(bool partial);

struct AssembledPrompt {
    std::vector<llm::ChatMessage> messages;
    std::vector<RagSource> sources;  // the cited candidates, in citation order
    std::uint64_t evidence_chars = 0;
    std::uint64_t prompt_bytes = 0;
    std::uint64_t prompt_tokens_upper_bound = 0;
    std::uint32_t output_reserve = 0;
};

Result<AssembledPrompt> assemble_answer_prompt(const RagRequest& request, const config::AppConfig& settings,
                                               RetrievalStatus status,
                                               const std::vector<EvidenceCandidate>& candidates);

}  // namespace orvik::rag
