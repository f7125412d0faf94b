/*
 * Gives the retrieval and grounding verdicts their written words, writes sources, usage and
 * answers as ordered JSON with fixed camelCase keys, and folds the per-connector outcomes of one
 * request into a single retrieval verdict. The answer's writer hands its sources and usage to the
 * two smaller writers through the library's conversion, and writes both verdicts through the word
 * functions.
 */
#include "rag/answer.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace orvik::rag {

// Unreported breaks out to the shared fallback, which also answers any value outside the listed
// enumerators.
std::string_view retrieval_status_text(RetrievalStatus status) {
    switch (status) {
        case RetrievalStatus::Complete:
            return "complete";
        case RetrievalStatus::Empty:
            return "empty";
        case RetrievalStatus::GateRejected:
            return "gateRejected";
        case RetrievalStatus::PartialFailure:
            return "partialFailure";
        case RetrievalStatus::Failed:
            return "failed";
        case RetrievalStatus::Unreported:
            break;
    }
    return "unreported";
}

// None shares the fallback with any value outside the enumerators.
std::string_view grounding_text(Grounding grounding) {
    switch (grounding) {
        case Grounding::Grounded:
            return "grounded";
        case Grounding::Weak:
            return "weak";
        case Grounding::None:
            break;
    }
    return "none";
}

// Every key is written on each call; an absent url or document key becomes JSON null rather than a
// missing key.
void to_json(nlohmann::ordered_json& out, const RagSource& source) {
    out = nlohmann::ordered_json::object();
    out["title"] = source.title;
    out["url"] = source.url ? nlohmann::ordered_json(*source.url) : nlohmann::ordered_json();
    out["sourceType"] = source.source_type;
    out["snippet"] = source.snippet;
    // JSON has no NaN or infinity, so a non-finite score is written as null, the same as an absent
    // one.
    if (source.relevance_score && std::isfinite(*source.relevance_score)) {
        out["relevanceScore"] = *source.relevance_score;
    } else {
        out["relevanceScore"] = nullptr;
    }
    out["documentKey"] =
        source.document_key ? nlohmann::ordered_json(*source.document_key) : nlohmann::ordered_json();
}

void to_json(nlohmann::ordered_json& out, const RagUsage& usage) {
    out = nlohmann::ordered_json::object();
    out["evidenceChars"] = usage.evidence_chars;
    out["promptBytes"] = usage.prompt_bytes;
    out["promptTokensUpperBound"] = usage.prompt_tokens_upper_bound;
}

void to_json(nlohmann::ordered_json& out, const RagAnswer& answer) {
    out = nlohmann::ordered_json::object();
    out["answer"] = answer.answer;
    out["retrievalQuery"] = answer.retrieval_query;
    out["sources"] = answer.sources;
    out["searchResultsCount"] = answer.search_results_count;
    out["contextCharsUsed"] = answer.context_chars_used;
    out["grounding"] = grounding_text(answer.grounding);
    out["retrievalStatus"] = retrieval_status_text(answer.retrieval_status);
    out["outcomes"] = answer.outcomes;
    out["usage"] = answer.usage;
}

// Example: outcomes error and timeout with no hits give Failed; error and partial with no hits
// give PartialFailure, since a partial source keeps the request from counting as a total failure;
// one error beside a success gives PartialFailure even with hits.
RetrievalStatus aggregate_retrieval_status(const std::vector<connectors::SourceOutcome>& outcomes,
                                           bool has_hits) {
    using Kind = connectors::SourceStatusKind;
    // With no outcomes the verdict is Unreported even when hits exist.
    if (outcomes.empty()) return RetrievalStatus::Unreported;
    auto is_failure = [](const connectors::SourceOutcome& o) {
        return o.status.kind == Kind::Error || o.status.kind == Kind::Timeout ||
               o.status.kind == Kind::Partial;
    };
    if (std::any_of(outcomes.begin(), outcomes.end(), is_failure)) {
        bool all_failed = std::all_of(outcomes.begin(), outcomes.end(), is_failure);
        bool any_partial = std::any_of(outcomes.begin(), outcomes.end(),
                                       [](const auto& o) { return o.status.kind == Kind::Partial; });
        if (!has_hits && all_failed && !any_partial) return RetrievalStatus::Failed;
        return RetrievalStatus::PartialFailure;
    }
    // Reached only when no outcome failed: hits win, then any gate rejection, then Empty.
    if (has_hits) return RetrievalStatus::Complete;
    if (std::any_of(outcomes.begin(), outcomes.end(),
                    [](const auto& o) { return o.status.kind == Kind::GateRejected; }))
        return RetrievalStatus::GateRejected;
    return RetrievalStatus::Empty;
}

}  // namespace orvik::rag
