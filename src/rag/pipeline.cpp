/*
 * Runs one answer request: checks the question against the budget, retrieves hits, packs evidence
 * into a prompt, grades its grounding, lets a gate decide whether the model is asked, then
 * generates the answer streamed or whole. Status words, the sources list and token text all go out
 * through emit_live. The copied request context is checked again after retrieval, assembly and
 * generation, and stage timings are recorded against it.
 */
#include "rag/pipeline.hpp"

#include <nlohmann/json.hpp>

#include "core/request_context.hpp"
#include "core/text.hpp"
#include "llm/chat.hpp"
#include "rag/budget.hpp"
#include "rag/prompt.hpp"
#include "rag/retrieval.hpp"

namespace orvik::rag {
namespace {

// Nothing is sent without a sink, without a current request context, or once that request is no
// longer live; the emit result is discarded.
void emit_live(const connectors::EventSink& events, const std::string& event_name, nlohmann::json data) {
    if (!events) return;
    auto context = core::current_request_context();
    if (!context || !core::is_request_live(*context)) return;
    // Plain json sorts the keys: "data" before "requestId".
    nlohmann::json payload = {{"data", std::move(data)}, {"requestId", context->id()}};
    (void)events->emit(event_name, payload);
}

// The fused score of the first hit with a non-blank snippet, when it has one.
std::optional<double> best_score(const std::vector<connectors::SearchResult>& hits) {
    // Only the first non-blank hit counts: if its metadata is not an object or lacks a numeric
    // fused_score the result is none, and later hits are not consulted.
    for (const auto& hit : hits) {
        if (core::is_blank(hit.snippet)) continue;
        if (!hit.metadata.is_object()) return std::nullopt;
        auto score = hit.metadata.find("fused_score");
        if (score == hit.metadata.end() || !score->is_number()) return std::nullopt;
        return score->get<double>();
    }
    return std::nullopt;
}

// word is the status sent to the page; ask_model decides whether generation runs.
struct GateRow {
    std::string_view word;
    bool ask_model;
};

// Example: Empty with no grounding and allow_ungrounded gives "generating"; the same under
// PartialFailure gives "retrieval_partial", since ungrounded answers are allowed only for Complete
// or Empty; PartialFailure with weak grounding gives "generating_partial".
GateRow gate(RetrievalStatus status, Grounding grounding, bool allow_ungrounded) {
    if (status == RetrievalStatus::Failed) return {"retrieval_failed", false};
    if (status == RetrievalStatus::GateRejected) return {"gate_rejected", false};
    const bool partial = status == RetrievalStatus::PartialFailure;
    const bool unreported = status == RetrievalStatus::Unreported;
    if (grounding == Grounding::None && !(allow_ungrounded && !partial && !unreported)) {
        if (partial) return {"retrieval_partial", false};
        if (unreported) return {"retrieval_unreported", false};
        return {"no_sources", false};
    }
    if (partial) return {"generating_partial", true};
    return {"generating", true};
}

}  // namespace

void emit_rag_status(const std::optional<std::string>& stream_id, const connectors::EventSink& events,
                     std::string_view word) {
    if (!stream_id) return;
    emit_live(events, std::string(kStatusEventPrefix) + *stream_id, std::string(word));
}

// Each source is written in its ordered form and then turned into plain json, whose keys are
// sorted, so field order is not kept in the event.
void emit_rag_sources(const connectors::EventSink& events, const std::string& event_name,
                      const std::vector<RagSource>& sources) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& source : sources) list.push_back(nlohmann::json(nlohmann::ordered_json(source)));
    emit_live(events, event_name, std::move(list));
}

void emit_rag_event(const connectors::EventSink& events, const std::string& event_name,
                    const std::string& data) {
    emit_live(events, event_name, data);
}

Result<RagAnswer> run_rag_pipeline(const std::optional<StreamTarget>& target, const RagRequest& request,
                                   const connectors::ConnectorRegistry& registry,
                                   const config::AppConfig& settings) {
    auto current = core::current_request_context();
    if (!current) return fail(std::string(kMissingContextText));
    const core::RequestContext context = *current;
    ORVIK_TRY(core::check_request_context(context));

    const std::optional<std::string> stream_id =
        target ? std::optional<std::string>(target->stream_id) : std::nullopt;
    // Without a target there is no stream id and a null sink, so every emission below is skipped.
    const connectors::EventSink events = target ? target->events : nullptr;

    ORVIK_TRY(check_question_budget(request, settings));
    emit_rag_status(stream_id, events, "searching");

    auto retrieval = ORVIK_TRY(condense_and_retrieve(request, registry, settings, events));
    ORVIK_TRY(core::check_request_context(context));
    const auto assembly_started = core::steady_now();

    auto status = aggregate_retrieval_status(retrieval.outcomes, !retrieval.hits.empty());
    const auto score = best_score(retrieval.hits);
    // The count of raw hits, taken before evidence building drops any; candidate building gets its
    // own copy of the hits.
    const std::uint64_t hit_count = retrieval.hits.size();
    auto candidates = ORVIK_TRY(build_evidence_candidates(retrieval.hits));
    auto prompt = ORVIK_TRY(assemble_answer_prompt(request, settings, status, candidates));
    core::record_stage_timing(context, "assembly", assembly_started);
    ORVIK_TRY(core::check_request_context(context));

    // Example: two sources with a best score of 0.4 are Weak; with no score found at all they stay
    // Grounded.
    Grounding grounding = Grounding::Grounded;
    if (prompt.sources.empty()) {
        grounding = Grounding::None;
    } else if (score && *score < kGroundedScore) {
        grounding = Grounding::Weak;
    }
    // Hits that yield no packed source turn Complete into Empty, so the gate reports no sources
    // unless ungrounded answers are allowed.
    if (prompt.sources.empty() && status == RetrievalStatus::Complete) status = RetrievalStatus::Empty;

    // The sources list goes out before the gate's status, even when it is empty.
    if (target)
        emit_rag_sources(events, std::string(kSourcesEventPrefix) + target->stream_id, prompt.sources);

    const auto row = gate(status, grounding, request.allow_ungrounded);
    emit_rag_status(stream_id, events, row.word);

    RagAnswer answer;
    answer.retrieval_query = std::move(retrieval.query);
    answer.search_results_count = hit_count;
    answer.retrieval_status = status;
    answer.outcomes = std::move(retrieval.outcomes);
    // A gated stop is a successful result with an empty answer, no sources, None grounding and
    // zero usage.
    if (!row.ask_model) return answer;

    llm::LlmRequest generation;
    generation.provider = request.provider;
    generation.base_url = request.base_url;
    generation.model = request.model;
    generation.api_key = request.api_key;
    generation.temperature = request.temperature;
    generation.max_tokens = prompt.output_reserve;
    generation.messages = std::move(prompt.messages);

    // Generation runs under a child context bounded by kGenerationTimeout.
    auto child = core::child_request_context(context, kGenerationTimeout);
    const auto generation_started = core::steady_now();
    Result<std::string> text;
    // Streaming: the generation request is moved into the task, and each string handed to the
    // sink's callback goes out on this stream's rag-token- event.
    if (target) {
        std::string token_event = std::string(kTokenEventPrefix) + target->stream_id;
        // The stream is dropped at once when the request ends first.
        text = core::run_until_request_end(
            child, [generation = std::move(generation), events, token_event]() -> Result<std::string> {
                auto sink = llm::request_token_sink(
                    [&](const std::string& so_far) { emit_rag_event(events, token_event, so_far); });
                return llm::stream_chat(generation, sink);
            });
    } else {
        text = core::run_in_request_context(child, [&] { return llm::chat_in_request_context(generation); });
    }
    // A generation failure is passed on, so neither its timing nor "done" is recorded or sent.
    if (!text) return fail(std::move(text).error());
    core::record_stage_timing(context, "generation", generation_started);
    ORVIK_TRY(core::check_request_context(context));
    emit_rag_status(stream_id, events, "done");

    answer.answer = std::move(*text);
    answer.sources = std::move(prompt.sources);
    answer.context_chars_used = prompt.evidence_chars;
    answer.grounding = grounding;
    answer.usage = {prompt.evidence_chars, prompt.prompt_bytes, prompt.prompt_tokens_upper_bound};
    return answer;
}

}  // namespace orvik::rag
