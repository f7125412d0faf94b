#include "connectors/search_records.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orvik::connectors {
namespace {

std::string written(const auto& record) { return nlohmann::ordered_json(record).dump(); }

TEST(SearchRecords, SearchResultKeysInFixedOrder) {
    SearchResult hit{"paperless",           "Invoice", "Total due", "http://127.0.0.1/doc/1", 0.5,
                     {{"b", 2}, {"a", "x"}}};
    EXPECT_EQ(
        written(hit),
        R"({"source":"paperless","title":"Invoice","snippet":"Total due","url":"http://127.0.0.1/doc/1",)"
        R"("relevance_score":0.5,"metadata":{"a":"x","b":2}})");
}

TEST(SearchRecords, SearchResultWithoutUrlOrFiniteScoreWritesNull) {
    for (double score : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
        SearchResult hit{"email", "T", "S", std::nullopt, score, nlohmann::json::object()};
        EXPECT_EQ(
            written(hit),
            R"({"source":"email","title":"T","snippet":"S","url":null,"relevance_score":null,"metadata":{}})");
    }
}

TEST(SearchRecords, StatusIsFlattenedWithItsOwnField) {
    struct Case {
        SourceStatus status;
        const char* json;
    };
    const Case cases[] = {
        {SourceStatus::success(5), R"({"connectorId":"paperless","status":"success","count":5})"},
        {SourceStatus::partial(2), R"({"connectorId":"paperless","status":"partial","count":2})"},
        {SourceStatus::gate_rejected(), R"({"connectorId":"paperless","status":"gateRejected"})"},
        {SourceStatus::empty(), R"({"connectorId":"paperless","status":"empty"})"},
        {SourceStatus::error("Paperless HTTP 401 Unauthorized"),
         R"({"connectorId":"paperless","status":"error","message":"Paperless HTTP 401 Unauthorized"})"},
        {SourceStatus::timeout(), R"({"connectorId":"paperless","status":"timeout"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(written(SourceOutcome{"paperless", {}, c.status}), c.json);
}

TEST(SearchRecords, CollectionsComeBeforeTheSourceStatus) {
    SourceOutcome outcome{
        "qdrant",
        {{"orvik_paperless", SourceStatus::success(3)}, {"orvik_obsidian", SourceStatus::error("timed out")}},
        SourceStatus::partial(3)};
    EXPECT_EQ(written(outcome),
              R"({"connectorId":"qdrant","collections":[{"collection":"orvik_paperless","status":"success",)"
              R"("count":3},{"collection":"orvik_obsidian","status":"error","message":"timed out"}],)"
              R"("status":"partial","count":3})");
}

TEST(SearchRecords, FanOutResultAndSortedPayloadForm) {
    FanOutResult result{{SearchResult{"obsidian", "Note", "", std::nullopt, 1.0, {{"filename", "n.md"}}}},
                        {SourceOutcome{"obsidian", {}, SourceStatus::success(1)}}};
    EXPECT_EQ(
        written(result),
        R"({"results":[{"source":"obsidian","title":"Note","snippet":"","url":null,"relevance_score":1.0,)"
        R"("metadata":{"filename":"n.md"}}],"outcomes":[{"connectorId":"obsidian","status":"success",)"
        R"("count":1}]})");
    // Event payloads are built as plain JSON values, whose keys sort.
    EXPECT_EQ(nlohmann::json(nlohmann::ordered_json(result.outcomes[0])).dump(),
              R"({"connectorId":"obsidian","count":1,"status":"success"})");
}

}  // namespace
}  // namespace orvik::connectors
