#include "connectors/search_records.hpp"

#include <cmath>

namespace orvik::connectors {

std::string_view status_tag(SourceStatusKind kind) {
    switch (kind) {
        case SourceStatusKind::Success:
            return "success";
        case SourceStatusKind::Partial:
            return "partial";
        case SourceStatusKind::GateRejected:
            return "gateRejected";
        case SourceStatusKind::Empty:
            return "empty";
        case SourceStatusKind::Error:
            return "error";
        case SourceStatusKind::Timeout:
            return "timeout";
    }
    return "empty";
}

void write_status(nlohmann::ordered_json& out, const SourceStatus& status) {
    out["status"] = status_tag(status.kind);
    switch (status.kind) {
        case SourceStatusKind::Success:
        case SourceStatusKind::Partial:
            out["count"] = status.count;
            break;
        case SourceStatusKind::Error:
            out["message"] = status.message;
            break;
        default:
            break;
    }
}

void to_json(nlohmann::ordered_json& out, const SearchResult& result) {
    out = nlohmann::ordered_json::object();
    out["source"] = result.source;
    out["title"] = result.title;
    out["snippet"] = result.snippet;
    out["url"] = result.url ? nlohmann::ordered_json(*result.url) : nlohmann::ordered_json(nullptr);
    out["relevance_score"] = std::isfinite(result.relevance_score)
                                 ? nlohmann::ordered_json(result.relevance_score)
                                 : nlohmann::ordered_json(nullptr);
    out["metadata"] = result.metadata.is_object() ? nlohmann::ordered_json(result.metadata)
                                                  : nlohmann::ordered_json::object();
}

void to_json(nlohmann::ordered_json& out, const CollectionOutcome& outcome) {
    out = nlohmann::ordered_json::object();
    out["collection"] = outcome.collection;
    write_status(out, outcome.status);
}

void to_json(nlohmann::ordered_json& out, const SourceOutcome& outcome) {
    out = nlohmann::ordered_json::object();
    out["connectorId"] = outcome.connector_id;
    if (!outcome.collections.empty()) out["collections"] = outcome.collections;
    write_status(out, outcome.status);
}

void to_json(nlohmann::ordered_json& out, const FanOutResult& result) {
    out = nlohmann::ordered_json::object();
    out["results"] = result.results;
    out["outcomes"] = result.outcomes;
}

}  // namespace orvik::connectors
