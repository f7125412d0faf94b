#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/search_records.hpp"

// The answer's public records: what the page gets back from an answer.
namespace orvik::rag {

// The overall retrieval verdict of one request.
enum class RetrievalStatus { Complete, Empty, GateRejected, PartialFailure, Failed, Unreported };
// "complete", "empty", "gateRejected", "partialFailure", "failed", "unreported".
std::string_view retrieval_status_text(RetrievalStatus status);

// The verdict on the evidence that reached the prompt.
enum class Grounding { Grounded, Weak, None };
// "grounded", "weak", "none".
std::string_view grounding_text(Grounding grounding);

// A best fused score below this makes the answer "weak".
inline constexpr double kGroundedScore = 0.55;

// One cited source, in citation order ([1] first). `snippet` is exactly the
// evidence text the model saw.
struct RagSource {
    std::string title;
    std::optional<std::string> url;
    std::string source_type;
    std::string snippet;
    std::optional<double> relevance_score;  // none when not finite
    std::optional<std::string> document_key;

    bool operator==(const RagSource&) const = default;
};

struct RagUsage {
    std::uint64_t evidence_chars = 0;
    std::uint64_t prompt_bytes = 0;
    std::uint64_t prompt_tokens_upper_bound = 0;

    bool operator==(const RagUsage&) const = default;
};

struct RagAnswer {
    std::string answer;
    std::string retrieval_query;
    std::vector<RagSource> sources;
    std::uint64_t search_results_count = 0;
    std::uint64_t context_chars_used = 0;
    Grounding grounding = Grounding::None;
    RetrievalStatus retrieval_status = RetrievalStatus::Unreported;
    std::vector<connectors::SourceOutcome> outcomes;
    RagUsage usage;
};

// Written forms, camelCase keys in field order.
void to_json(nlohmann::ordered_json& out, const RagSource& source);
void to_json(nlohmann::ordered_json& out, const RagUsage& usage);
void to_json(nlohmann::ordered_json& out, const RagAnswer& answer);

// A failure is an outcome "error", "timeout" or "partial"; collections are
// not looked at.
RetrievalStatus aggregate_retrieval_status(const std::vector<connectors::SourceOutcome>& outcomes,
                                           bool has_hits);

}  // namespace orvik::rag
