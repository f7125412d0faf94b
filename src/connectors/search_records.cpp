/*
 * Writes search results, per-source outcomes and whole fan-out results as ordered JSON, and reads
 * results and outcomes back. A status is flattened into the object that owns it: a "status" tag,
 * plus "count" for success or partial, or "message" for error. write_status and read_source_status
 * mirror that layout. The readers fill the named fields through json::Record, then read the status
 * from the same node in a separate step.
 */
#include "connectors/search_records.hpp"

#include <array>
#include <cmath>

namespace orvik::connectors {

namespace {

// Positions must match the SourceStatusKind enumerators, because read_source_status casts the
// found index straight to the kind.
constexpr std::array<std::string_view, 6> kStatusTags = {"success", "partial", "gateRejected",
                                                         "empty",   "error",   "timeout"};

Result<nlohmann::json> read_metadata(json::Node node) {
    // Metadata must be a JSON object; its value is returned as is.
    if (!node.is_object()) return fail(json::invalid_type(node, "a map"));
    return node.value();
}

// Accepts a tag name or a numeric index. For example, "empty" gives 3 and 4 gives 4 (error). A
// negative number or 6 fails as an invalid value; any other type fails as an invalid type.
Result<std::size_t> read_status_tag(json::Node node) {
    const auto& value = node.value();
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        for (std::size_t i = 0; i < kStatusTags.size(); ++i)
            if (kStatusTags[i] == text) return i;
        return fail(json::unknown_variant(text, kStatusTags));
    }
    if (value.is_number_unsigned() || value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() < kStatusTags.size())
            return static_cast<std::size_t>(value.get<std::uint64_t>());
        return fail(json::invalid_value(node, "variant index 0 <= i < 6"));
    }
    return fail(json::invalid_type(node, "variant identifier"));
}

// One key of the flattened status: present once, read by `reader`.
template <class T, class R>
Status read_status_field(json::Node node, std::string_view key, T& target, R reader) {
    // The key must appear exactly once: absent fails as missing, repeated fails as duplicate, and
    // the target is left untouched on any failure.
    auto value = node.find(key);
    if (!value) return fail(json::missing_field(key));
    if (node.repeated(key)) return fail(json::duplicate_field(key));
    auto read = reader(*value);
    if (!read) return fail(std::move(read).error());
    target = std::move(*read);
    return {};
}

}  // namespace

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
    // Reached only for a value outside the listed enumerators.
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
        // Empty, gateRejected and timeout write only the tag.
        default:
            break;
    }
}

void to_json(nlohmann::ordered_json& out, const SearchResult& result) {
    out = nlohmann::ordered_json::object();
    out["source"] = result.source;
    out["title"] = result.title;
    out["snippet"] = result.snippet;
    // An absent url is written as null, not left out.
    out["url"] = result.url ? nlohmann::ordered_json(*result.url) : nlohmann::ordered_json(nullptr);
    // NaN and infinity cannot be held in JSON numbers, so they are written as null.
    out["relevance_score"] = std::isfinite(result.relevance_score)
                                 ? nlohmann::ordered_json(result.relevance_score)
                                 : nlohmann::ordered_json(nullptr);
    // Metadata that is not an object is written as {}, so the key is always an object.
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
    // Empty collections are left out; the reader defaults them, so they read back as empty.
    if (!outcome.collections.empty()) out["collections"] = outcome.collections;
    write_status(out, outcome.status);
}

void to_json(nlohmann::ordered_json& out, const FanOutResult& result) {
    out = nlohmann::ordered_json::object();
    out["results"] = result.results;
    out["outcomes"] = result.outcomes;
}

Result<SourceStatus> read_source_status(json::Node node) {
    std::size_t tag = 0;
    // The tag is read first, and only the key its kind needs is then required. For example, an
    // "error" status requires "message"; any "count" key on it is not read here.
    ORVIK_TRY(read_status_field(node, "status", tag, read_status_tag));
    SourceStatus status;
    status.kind = static_cast<SourceStatusKind>(tag);
    switch (status.kind) {
        case SourceStatusKind::Success:
        case SourceStatusKind::Partial:
            ORVIK_TRY(read_status_field(node, "count", status.count, json::read_u64));
            break;
        case SourceStatusKind::Error:
            ORVIK_TRY(read_status_field(node, "message", status.message, json::read_string));
            break;
        default:
            break;
    }
    return status;
}

Result<SearchResult> read_search_result(json::Node node) {
    SearchResult result;
    json::Record record("SearchResult", node);
    record.required("source", result.source, json::read_string)
        .required("title", result.title, json::read_string)
        .required("snippet", result.snippet, json::read_string)
        .option("url", result.url, json::read_string)
        .required("relevance_score", result.relevance_score, json::read_f64)
        .required("metadata", result.metadata, read_metadata);
    ORVIK_TRY(record.read());
    return result;
}

Result<CollectionOutcome> read_collection_outcome(json::Node node) {
    CollectionOutcome outcome;
    json::Record record("CollectionOutcome", node);
    record.keyed_only().required("collection", outcome.collection, json::read_string);
    ORVIK_TRY(record.read());
    // The status keys are not declared on the record; they are read afterwards from the same node,
    // and ORVIK_TRY used as an expression yields the read value.
    outcome.status = ORVIK_TRY(read_source_status(node));
    return outcome;
}

Result<SourceOutcome> read_source_outcome(json::Node node) {
    SourceOutcome outcome;
    json::Record record("SourceOutcome", node);
    record.keyed_only()
        .required("connectorId", outcome.connector_id, json::read_string)
        .defaulted("collections", outcome.collections, json::vector_of(read_collection_outcome));
    ORVIK_TRY(record.read());
    outcome.status = ORVIK_TRY(read_source_status(node));
    return outcome;
}

}  // namespace orvik::connectors
