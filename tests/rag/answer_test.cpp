/*
 * Tests how per-connector outcomes reduce to one RetrievalStatus, and the JSON form of a
 * RagAnswer. The aggregation reads each outcome's top-level status together with whether any hits
 * were found. The JSON check fixes key names, key order, null handling and the enum strings.
 */
#include "rag/answer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace orvik::rag {
namespace {

using connectors::SourceOutcome;
using connectors::SourceStatus;

// Each outcome comes from connector "email" with no collections, so only the status differs.
SourceOutcome outcome(SourceStatus status) { return SourceOutcome{"email", {}, std::move(status)}; }

TEST(RetrievalStatusAggregate, Table) {
    const auto ok = outcome(SourceStatus::success(2));
    const auto error = outcome(SourceStatus::error("down"));
    const auto timeout = outcome(SourceStatus::timeout());
    const auto partial = outcome(SourceStatus::partial(1));
    const auto empty = outcome(SourceStatus::empty());
    const auto gate = outcome(SourceStatus::gate_rejected());
    // Collections are not looked at.
    SourceOutcome failed_collections{
        "qdrant", {{"orvik_paperless", SourceStatus::error("x")}}, SourceStatus::success(1)};
    struct Case {
        const char* name;
        std::vector<SourceOutcome> outcomes;
        bool hits;
        RetrievalStatus expected;
    };
    // No outcomes give Unreported even with hits. Only failures without hits give Failed. An error
    // beside a partial, a success or hits gives PartialFailure. All clean with hits gives
    // Complete. Without hits, a gate rejection gives GateRejected and a success counts as Empty.
    const Case cases[] = {
        {"no outcomes", {}, false, RetrievalStatus::Unreported},
        {"no outcomes with hits", {}, true, RetrievalStatus::Unreported},
        {"error and timeout without hits", {error, timeout}, false, RetrievalStatus::Failed},
        {"error and partial without hits", {error, partial}, false, RetrievalStatus::PartialFailure},
        {"error with hits", {error}, true, RetrievalStatus::PartialFailure},
        {"error beside a success", {error, ok}, false, RetrievalStatus::PartialFailure},
        {"success with hits", {ok}, true, RetrievalStatus::Complete},
        {"empty and gate rejected", {empty, gate}, false, RetrievalStatus::GateRejected},
        {"empty only", {empty, ok}, false, RetrievalStatus::Empty},
        {"collections ignored", {failed_collections}, true, RetrievalStatus::Complete},
    };
    for (const auto& c : cases)
        EXPECT_EQ(aggregate_retrieval_status(c.outcomes, c.hits), c.expected) << c.name;
}

TEST(RagAnswerJson, KeysAndValues) {
    RagAnswer answer;
    answer.answer = "Due in May [1].";
    answer.retrieval_query = "invoice due";
    answer.sources.push_back(RagSource{"Invoice", std::nullopt, "paperless", "Due in May",
                                       std::numeric_limits<double>::quiet_NaN(), std::nullopt});
    answer.sources.push_back(
        RagSource{"Note", "http://127.0.0.1/n", "obsidian", "x", 0.5, "obsidian-note:n.md"});
    answer.search_results_count = 3;
    answer.context_chars_used = 11;
    answer.grounding = Grounding::Weak;
    answer.retrieval_status = RetrievalStatus::PartialFailure;
    answer.outcomes = {outcome(SourceStatus::timeout())};
    // The three values are evidenceChars, promptBytes and promptTokensUpperBound, in that order.
    answer.usage = {11, 1500, 1600};
    // ordered_json keeps insertion order, so this also fixes the camelCase key order; a timeout
    // outcome carries only its connectorId and status.
    EXPECT_EQ(
        nlohmann::ordered_json(answer).dump(),
        R"({"answer":"Due in May [1].","retrievalQuery":"invoice due","sources":[{"title":"Invoice","url":null,)"
        R"("sourceType":"paperless","snippet":"Due in May","relevanceScore":null,"documentKey":null},)"
        R"({"title":"Note","url":"http://127.0.0.1/n","sourceType":"obsidian","snippet":"x","relevanceScore":0.5,)"
        R"("documentKey":"obsidian-note:n.md"}],"searchResultsCount":3,"contextCharsUsed":11,"grounding":"weak",)"
        R"("retrievalStatus":"partialFailure","outcomes":[{"connectorId":"email","status":"timeout"}],)"
        R"("usage":{"evidenceChars":11,"promptBytes":1500,"promptTokensUpperBound":1600}})");
    for (auto [g, text] : {std::pair{Grounding::Grounded, "grounded"}, {Grounding::None, "none"}})
        EXPECT_EQ(grounding_text(g), text);
    for (auto [s, text] : {std::pair{RetrievalStatus::Complete, "complete"},
                           {RetrievalStatus::Empty, "empty"},
                           {RetrievalStatus::GateRejected, "gateRejected"},
                           {RetrievalStatus::Failed, "failed"},
                           {RetrievalStatus::Unreported, "unreported"}})
        EXPECT_EQ(retrieval_status_text(s), text);
}

}  // namespace
}  // namespace orvik::rag
