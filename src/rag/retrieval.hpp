#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "connectors/multi_search.hpp"
#include "connectors/registry.hpp"
#include "connectors/search_records.hpp"
#include "core/result.hpp"
#include "rag/request.hpp"

// What an answer searches for, and what the search brings back.
namespace orvik::rag {

inline constexpr std::chrono::seconds kAnswerTimeout{90};
inline constexpr std::chrono::seconds kHelperTimeout{5};
inline constexpr std::chrono::seconds kRetrievalTimeout{15};
inline constexpr std::size_t kRetrievalQueryLimit = 2000;

struct Retrieval {
    std::string query;  // reported to the page as retrievalQuery
    std::vector<connectors::SearchResult> hits;
    std::vector<connectors::SourceOutcome> outcomes;
};

// "summary": the page's own results. "ask": the model rewrites a question
// with history into one standalone query (the follow-up heuristic decides
// when it cannot), then the sources are searched and their copies merged.
// Fails only when the request has ended.
Result<Retrieval> condense_and_retrieve(const RagRequest& request,
                                        const connectors::ConnectorRegistry& registry,
                                        const config::AppConfig& settings, const connectors::EventSink& sink);

// True for messages such as "tell me more" that name nothing a source could match.
bool is_follow_up_query(std::string_view text);

}  // namespace orvik::rag
