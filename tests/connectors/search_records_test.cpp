/*
 * Pins the exact JSON written for search records, along with the rules and error texts for reading
 * them back. Writing goes through conversion to nlohmann::ordered_json, so keys keep the order
 * each record defines. Reading goes through read_search_result and read_source_outcome, either
 * directly on a parsed value or through json::read_text, which returns a Result whose error is a
 * fixed message. A source's status is flattened into its outcome object as a status tag plus that
 * tag's own field. The closing test checks that every written form reads back equal.
 */
#include "connectors/search_records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <variant>

namespace orvik::connectors {
namespace {

// Produces a compact dump of the ordered form, so tests compare whole strings, key order included.
std::string written(const auto& record) { return nlohmann::ordered_json(record).dump(); }

TEST(SearchRecords, SearchResultKeysInFixedOrder) {
    // Metadata is given as b then a but comes out a then b: it is built as a plain nlohmann::json,
    // which sorts its keys even inside ordered output.
    SearchResult hit{"paperless",           "Invoice", "Total due", "http://127.0.0.1/doc/1", 0.5,
                     {{"b", 2}, {"a", "x"}}};
    EXPECT_EQ(
        written(hit),
        R"({"source":"paperless","title":"Invoice","snippet":"Total due","url":"http://127.0.0.1/doc/1",)"
        R"("relevance_score":0.5,"metadata":{"a":"x","b":2}})");
}

// NaN and both infinities are written as null, as is an absent url; the keys themselves stay
// present.
TEST(SearchRecords, SearchResultWithoutUrlOrFiniteScoreWritesNull) {
    for (double score : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
        SearchResult hit{"email", "T", "S", std::nullopt, score, nlohmann::json::object()};
        EXPECT_EQ(
            written(hit),
            R"({"source":"email","title":"T","snippet":"S","url":null,"relevance_score":null,"metadata":{}})");
    }
}

// Success and partial write their tag plus a count, error writes its tag plus a message, and the
// other three write the tag alone. An outcome with no collections writes no collections key.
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
    // Per-collection statuses are flattened the same way, each beside its collection name, and the
    // list comes before the source's own status.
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

// The {} is filled with the refused tag, and fmt::runtime marks the string as one not checked at
// compile time. The listed tag order is also the order that integer statuses index into.
constexpr const char* kUnknownTag =
    "unknown variant `{}`, expected one of `success`, `partial`, `gateRejected`, `empty`, `error`, `timeout`";

TEST(SearchRecords, ReadsSearchResults) {
    const std::string url = "http://127.0.0.1/d";
    struct Case {
        const char* text;
        // Holds either the record the text must read to or the exact error text.
        std::variant<SearchResult, std::string> expected;
    };
    // Accepted: an integer score read as a double, unknown keys ignored, a missing url read as
    // absent, and a six-element array read by position in field order. Refused: missing required
    // fields, a null score, metadata that is not an object, a non-string url, a short array and a
    // bare string.
    const Case cases[] = {
        {R"({"source":"paperless","title":"T","snippet":"S","url":"http://127.0.0.1/d","relevance_score":2,"metadata":{"id":3,"x":[null]}})",
         SearchResult{"paperless", "T", "S", url, 2.0, {{"id", 3}, {"x", {nullptr}}}}},
        {R"({"source":"s","title":"T","snippet":"S","url":null,"relevance_score":0.5,"metadata":{},"extra":1})",
         SearchResult{"s", "T", "S", std::nullopt, 0.5, nlohmann::json::object()}},
        {R"({"source":"s","title":"T","snippet":"S","relevance_score":0.5,"metadata":{}})",
         SearchResult{"s", "T", "S", std::nullopt, 0.5, nlohmann::json::object()}},
        {R"(["s","T","S",null,1.5,{"a":true}])",
         SearchResult{"s", "T", "S", std::nullopt, 1.5, {{"a", true}}}},
        {R"({"title":"T","snippet":"S","url":null,"relevance_score":1,"metadata":{}})",
         std::string("missing field `source`")},
        {R"({"source":"s","title":"T","snippet":"S","url":null,"metadata":{}})",
         std::string("missing field `relevance_score`")},
        {R"({"source":"s","title":"T","snippet":"S","url":null,"relevance_score":null,"metadata":{}})",
         std::string("invalid type: null, expected f64")},
        {R"({"source":"s","title":"T","snippet":"S","url":null,"relevance_score":1,"metadata":[]})",
         std::string("invalid type: sequence, expected a map")},
        {R"({"source":"s","title":"T","snippet":"S","url":5,"relevance_score":1,"metadata":{}})",
         std::string("invalid type: integer `5`, expected a string")},
        {R"(["s","T","S",null,1.5])",
         std::string("invalid length 5, expected struct SearchResult with 6 elements")},
        {R"("hit")", std::string("invalid type: string \"hit\", expected struct SearchResult")},
    };
    for (const auto& c : cases) {
        const auto read = json::read_text(c.text, read_search_result);
        if (const auto* expected = std::get_if<SearchResult>(&c.expected)) {
            // The error is streamed so that a wrong refusal shows its reason.
            ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
            EXPECT_EQ(*read, *expected) << c.text;
        } else {
            ASSERT_FALSE(read.has_value()) << c.text;
            EXPECT_EQ(read.error(), std::get<std::string>(c.expected)) << c.text;
        }
    }
}

TEST(SearchRecords, ReadsSourceOutcomes) {
    struct Case {
        const char* text;
        std::variant<SourceOutcome, std::string> expected;
    };
    // Reading is looser than writing in places: a count on timeout and a message on success are
    // dropped, and a status may be an integer index into the tag list, so 4 with a message reads
    // as error while 6 falls outside indexes 0 to 5. Counts must be non-negative, tags are
    // case-sensitive, duplicate keys are refused, and unlike SearchResult no array form is
    // accepted.
    const Case cases[] = {
        {R"({"connectorId":"email","status":"timeout","count":3})",
         SourceOutcome{"email", {}, SourceStatus::timeout()}},
        {R"({"connectorId":"email","status":"success","count":4,"message":"ignored"})",
         SourceOutcome{"email", {}, SourceStatus::success(4)}},
        {R"({"connectorId":"email","status":4,"message":"Email HTTP 500 Internal Server Error"})",
         SourceOutcome{"email", {}, SourceStatus::error("Email HTTP 500 Internal Server Error")}},
        {R"({"connectorId":"qdrant","collections":[{"collection":"a","status":"partial","count":1},{"collection":"b","status":"gateRejected"}],"status":"partial","count":1})",
         SourceOutcome{"qdrant",
                       {{"a", SourceStatus::partial(1)}, {"b", SourceStatus::gate_rejected()}},
                       SourceStatus::partial(1)}},
        {R"({"connectorId":"email","status":"success"})", std::string("missing field `count`")},
        {R"({"connectorId":"email","status":"Success","count":1})",
         fmt::format(fmt::runtime(kUnknownTag), "Success")},
        {R"({"connectorId":"email","status":6})",
         std::string("invalid value: integer `6`, expected variant index 0 <= i < 6")},
        {R"({"connectorId":"email","status":"error"})", std::string("missing field `message`")},
        {R"({"connectorId":"email","status":"partial","count":-1})",
         std::string("invalid value: integer `-1`, expected u64")},
        {R"({"connectorId":"email"})", std::string("missing field `status`")},
        {R"({"status":"empty"})", std::string("missing field `connectorId`")},
        {R"({"connectorId":"q","collections":null,"status":"empty"})",
         std::string("invalid type: null, expected a sequence")},
        {R"({"connectorId":"q","collections":[{"status":"empty"}],"status":"empty"})",
         std::string("missing field `collection`")},
        {R"({"connectorId":"email","status":"empty","status":"timeout"})",
         std::string("duplicate field `status`")},
        {R"(["email","empty"])", std::string("invalid type: sequence, expected struct SourceOutcome")},
    };
    for (const auto& c : cases) {
        const auto read = json::read_text(c.text, read_source_outcome);
        if (const auto* expected = std::get_if<SourceOutcome>(&c.expected)) {
            ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
            EXPECT_EQ(*read, *expected) << c.text;
        } else {
            ASSERT_FALSE(read.has_value()) << c.text;
            EXPECT_EQ(read.error(), std::get<std::string>(c.expected)) << c.text;
        }
    }
}

// Text written in ordered form is parsed back into plain json, whose keys sort, so the readers
// must not depend on key order. The values cover nested metadata, a negative score, an absent url,
// an error status and mixed collection statuses. All scores are finite, because a null score is
// refused on reading.
TEST(SearchRecords, WrittenFormsReadBack) {
    const FanOutResult result{{SearchResult{"qdrant:obsidian",
                                            "N",
                                            "S",
                                            "http://127.0.0.1/n",
                                            0.25,
                                            {{"original_metadata", {{"path", "n.md"}}}}},
                               SearchResult{"email", "M", "", std::nullopt, -1.0, nlohmann::json::object()}},
                              {SourceOutcome{"email", {}, SourceStatus::error("boom")},
                               SourceOutcome{"qdrant",
                                             {{"orvik_obsidian", SourceStatus::success(1)},
                                              {"orvik_bookstack", SourceStatus::timeout()}},
                                             SourceStatus::partial(1)}}};
    const std::string text = nlohmann::ordered_json(result).dump();
    const auto document = nlohmann::json::parse(text);
    for (std::size_t i = 0; i < result.results.size(); ++i)
        EXPECT_EQ(read_search_result(document.at("results").at(i)), result.results[i]);
    for (std::size_t i = 0; i < result.outcomes.size(); ++i)
        EXPECT_EQ(read_source_outcome(document.at("outcomes").at(i)), result.outcomes[i]);
}

}  // namespace
}  // namespace orvik::connectors
