/*
 * Reads one answer request from a JSON node into a RagRequest, and maps the two modes to and from
 * their wire text. Each key is bound to its field and reader first, and the record is read once at
 * the end.
 */
#include "rag/request.hpp"

#include <array>

namespace orvik::rag {
namespace {

// This one table serves both directions: the "mode" field is read through it and mode_text writes
// from it, so "summary" reads as RagMode::Summary and back.
constexpr std::array<json::Variant<RagMode>, 2> kModes{
    {{"ask", RagMode::Ask}, {"summary", RagMode::Summary}}};

}  // namespace

std::string_view mode_text(RagMode mode) { return json::variant_text(kModes, mode); }

Result<RagRequest> read_rag_request(json::Node node) {
    RagRequest request;
    json::Record record("RagRequest", node);
    // The chain follows RagRequest's field order, which is also the element order the array form
    // is read in.
    record.required("query", request.query, json::read_string)
        .required("connectorIds", request.connector_ids, json::vector_of(json::read_string))
        .required("provider", request.provider, llm::read_llm_provider)
        .required("baseUrl", request.base_url, json::read_string)
        .required("model", request.model, json::read_string)
        .option("apiKey", request.api_key, json::read_string)
        .option("temperature", request.temperature, json::read_f64)
        .option("maxTokens", request.max_tokens, json::read_u32)
        .option("history", request.history, json::vector_of(llm::read_chat_message))
        .option("retrievalContext", request.retrieval_context, json::read_string)
        .option("systemPrompt", request.system_prompt, json::read_string)
        // The last four may be left out of the array form, so they are
        // defaulted; the results alone also take null for none.
        .defaulted("allowUngrounded", request.allow_ungrounded, json::read_bool)
        .defaulted("mode", request.mode, json::variant_of(kModes))
        .defaulted("providedResults", request.provided_results,
                   json::nullable(json::vector_of(connectors::read_search_result)))
        .defaulted("providedOutcomes", request.provided_outcomes,
                   json::vector_of(connectors::read_source_outcome));
    // A failed read returns its error here, so a partly filled request is never returned.
    ORVIK_TRY(record.read());
    return request;
}

}  // namespace orvik::rag
