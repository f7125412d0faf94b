#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/search_records.hpp"
#include "core/result.hpp"
#include "json/reader.hpp"
#include "llm/llm_request.hpp"

namespace orvik::rag {

// "ask": live retrieval, history, up to askContextChars of evidence.
// "summary": answers from the page's own results, no history, 6000 characters.
enum class RagMode { Ask, Summary };

std::string_view mode_text(RagMode mode);

// One answer request from the page. The model configuration travels in every
// request; texts are kept exactly as sent.
struct RagRequest {
    std::string query;
    std::vector<std::string> connector_ids;
    llm::LlmProvider provider = llm::LlmProvider::OpenAICompatible;
    std::string base_url;
    std::string model;
    std::optional<std::string> api_key;
    std::optional<double> temperature;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::vector<llm::ChatMessage>> history;
    std::optional<std::string> retrieval_context;
    std::optional<std::string> system_prompt;
    bool allow_ungrounded = false;
    RagMode mode = RagMode::Ask;
    std::optional<std::vector<connectors::SearchResult>> provided_results;
    std::vector<connectors::SourceOutcome> provided_outcomes;
};

// An object (any key order, unknown keys ignored, repeated keys refused) or
// an array of 11 to 15 elements in field order.
Result<RagRequest> read_rag_request(json::Node node);

}  // namespace orvik::rag
