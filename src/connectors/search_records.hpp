#pragma once

// The records of every search: one hit, the outcome of a source or of one of
// its collections, and the result of one multi-source search. A hit's
// metadata is a JSON value held by the record itself, so this header needs
// the full JSON type rather than its forward declaration.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "json/reader.hpp"

namespace orvik::connectors {

struct SearchResult {
    std::string source;
    std::string title;
    std::string snippet;
    std::optional<std::string> url;
    double relevance_score = 0.0;
    // Always an object; its keys carry no order.
    nlohmann::json metadata = nlohmann::json::object();

    bool operator==(const SearchResult&) const = default;
};

enum class SourceStatusKind { Success, Partial, GateRejected, Empty, Error, Timeout };

// The fate of one source or collection. `count` belongs to Success and
// Partial, `message` to Error; the other cases leave them empty.
struct SourceStatus {
    SourceStatusKind kind = SourceStatusKind::Empty;
    std::uint64_t count = 0;
    std::string message;

    static SourceStatus success(std::uint64_t count) { return {SourceStatusKind::Success, count, {}}; }
    static SourceStatus partial(std::uint64_t count) { return {SourceStatusKind::Partial, count, {}}; }
    static SourceStatus gate_rejected() { return {SourceStatusKind::GateRejected, 0, {}}; }
    static SourceStatus empty() { return {SourceStatusKind::Empty, 0, {}}; }
    static SourceStatus error(std::string message) {
        return {SourceStatusKind::Error, 0, std::move(message)};
    }
    static SourceStatus timeout() { return {SourceStatusKind::Timeout, 0, {}}; }

    bool operator==(const SourceStatus&) const = default;
};

// "success", "partial", "gateRejected", "empty", "error", "timeout".
std::string_view status_tag(SourceStatusKind kind);

struct CollectionOutcome {
    std::string collection;
    SourceStatus status;

    bool operator==(const CollectionOutcome&) const = default;
};

struct SourceOutcome {
    std::string connector_id;
    // Empty for every source but the semantic one.
    std::vector<CollectionOutcome> collections;
    SourceStatus status;

    bool operator==(const SourceOutcome&) const = default;
};

struct FanOutResult {
    std::vector<SearchResult> results;
    std::vector<SourceOutcome> outcomes;

    bool operator==(const FanOutResult&) const = default;
};

// Written forms, keys in their fixed order. Convert to nlohmann::json for a
// payload whose keys are sorted.
void to_json(nlohmann::ordered_json& out, const SearchResult& result);
void to_json(nlohmann::ordered_json& out, const CollectionOutcome& outcome);
void to_json(nlohmann::ordered_json& out, const SourceOutcome& outcome);
void to_json(nlohmann::ordered_json& out, const FanOutResult& result);

// Writes the status flattened into an object that already holds the owner's
// leading keys.
void write_status(nlohmann::ordered_json& out, const SourceStatus& status);

// Strict readers of the forms the page sends back. A hit is an object (url
// absent or null meaning none, unknown keys ignored) or an array of its six
// values; outcomes are objects whose other keys are offered to the status.
Result<SearchResult> read_search_result(json::Node node);
Result<CollectionOutcome> read_collection_outcome(json::Node node);
Result<SourceOutcome> read_source_outcome(json::Node node);

// Reads the flattened status out of the object that holds it. The tag is one
// of the six words exactly, or its position 0 to 5.
Result<SourceStatus> read_source_status(json::Node node);

}  // namespace orvik::connectors
