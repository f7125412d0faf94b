#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "connectors/multi_search.hpp"
#include "connectors/registry.hpp"
#include "core/result.hpp"
#include "rag/answer.hpp"
#include "rag/request.hpp"

// The road from an answer request to a grounded, cited answer.
namespace orvik::rag {

inline constexpr std::chrono::seconds kGenerationTimeout{65};
inline constexpr std::string_view kMissingContextText = "Missing request execution context";

inline constexpr std::string_view kStatusEventPrefix = "rag-status-";
inline constexpr std::string_view kTokenEventPrefix = "rag-token-";
inline constexpr std::string_view kSourcesEventPrefix = "rag-sources-";

// Where a streaming answer reports to the page.
struct StreamTarget {
    std::string stream_id;
    connectors::EventSink events;
};

// The three emitters send {data, requestId} only when the sink is there, a
// request context is current and its request is live; a failed emission is
// ignored.
void emit_rag_status(const std::optional<std::string>& stream_id, const connectors::EventSink& events,
                     std::string_view word);
void emit_rag_sources(const connectors::EventSink& events, const std::string& event_name,
                      const std::vector<RagSource>& sources);
void emit_rag_event(const connectors::EventSink& events, const std::string& event_name,
                    const std::string& data);

// Runs one request under the current request context: budget, retrieval,
// packing, grounding, the gate and the generation (streamed to `target`'s
// events, or whole without a target).
Result<RagAnswer> run_rag_pipeline(const std::optional<StreamTarget>& target, const RagRequest& request,
                                   const connectors::ConnectorRegistry& registry,
                                   const config::AppConfig& settings);

}  // namespace orvik::rag
