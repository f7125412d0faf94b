/*
 * Unit tests for the connector fusion code, covering stop-word stripping, result identity keys,
 * per-source weights, query terms, stemmed term coverage and the combined score. Every score check
 * traces one formula: 0.4 times a hit's reciprocal-rank sum divided by the largest such sum M,
 * plus 0.3 times term coverage, plus 0.2 times the source weight. A hit at zero-based rank k adds
 * 1/(60 + k). Hits with the same identity pool their rank terms, and a semantic hit joins that
 * pool only if its score is near the best semantic score.
 */
#include "connectors/fusion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orvik::connectors {
namespace {

// Argument order follows the SearchResult fields. The defaults give an empty snippet, no URL,
// score zero and an empty metadata object, so each case spells out only what it checks.
SearchResult make_hit(std::string source, std::string title, std::string snippet = "",
                      std::optional<std::string> url = std::nullopt, double score = 0.0,
                      nlohmann::json metadata = nlohmann::json::object()) {
    return SearchResult{std::move(source),  std::move(title), std::move(snippet), std::move(url), score,
                        std::move(metadata)};
}

// at() throws when fuse_results wrote no fused_score, so a missing score fails the test instead of
// reading as zero.
double fused(const SearchResult& hit) { return hit.metadata.at("fused_score").get<double>(); }

std::vector<std::string> titles(const std::vector<SearchResult>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit.title);
    return out;
}

TEST(Fusion, StripStopWordsKeepsOtherWordsAsTyped) {
    struct Case {
        const char* query;
        const char* keywords;
    };
    // Kept words are joined by single spaces whatever separated them, tabs and no-break spaces
    // included. A query with no words, or only stop words, comes back exactly as typed, spaces and
    // all.
    const Case cases[] = {
        {"what is the capital of France", "capital France"},
        {"  Find   MY\tInvoices  ", "Invoices"},
        {"ABOUT Cats and\u00A0dogs", "Cats dogs"},
        {"The THE the", "The THE the"},  // nothing kept: unchanged
        {"", ""},
        {"   ", "   "},
        {"Über die Brücke", "Über die Brücke"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_stop_words(c.query), c.keywords) << c.query;
}

TEST(Fusion, ResultIdentityRules) {
    const std::string url = "http://127.0.0.1/x";
    struct Case {
        SearchResult hit;
        std::optional<std::string> identity;
        const char* why;
    };
    // A bookstack page is keyed by its id only when the id is a positive JSON integer. The float
    // 2.0, text, zero and negative ids all fall back to the URL. Semantic copies read page_id and
    // path only inside an object-valued original_metadata. An empty or absent URL with no other
    // key gives no identity.
    const Case cases[] = {
        {make_hit("bookstack", "", "", url, 0, {{"type", "page"}, {"id", 42}}), "bookstack-page:42",
         "page id"},
        {make_hit("bookstack", "", "", url, 0, {{"type", "chapter"}, {"id", 42}}), "url:" + url,
         "not a page"},
        {make_hit("bookstack", "", "", url, 0, {{"type", "page"}, {"id", 0}}), "url:" + url, "zero id"},
        {make_hit("bookstack", "", "", url, 0, {{"type", "page"}, {"id", -3}}), "url:" + url, "negative id"},
        {make_hit("bookstack", "", "", url, 0, {{"type", "page"}, {"id", 2.0}}), "url:" + url,
         "fractional id"},
        {make_hit("bookstack", "", "", url, 0, {{"type", "page"}, {"id", "7"}}), "url:" + url, "text id"},
        {make_hit("Bookstack", "", "", url, 0, {{"type", "page"}, {"id", 42}}), "url:" + url,
         "case-sensitive"},
        {make_hit("qdrant:bookstack", "", "", std::nullopt, 0, {{"original_metadata", {{"page_id", 9}}}}),
         "bookstack-page:9", "semantic page"},
        {make_hit("qdrant:bookstack", "", "", std::nullopt, 0, {{"page_id", 9}}), std::nullopt,
         "page id outside original_metadata"},
        {make_hit("obsidian", "", "", url, 0, {{"filename", "Daily/n.md"}}), "obsidian-note:Daily/n.md",
         "note"},
        {make_hit("obsidian", "", "", url, 0, {{"filename", ""}}), "url:" + url, "empty file name"},
        {make_hit("qdrant:obsidian", "", "", std::nullopt, 0, {{"original_metadata", {{"path", "n.md"}}}}),
         "obsidian-note:n.md", "semantic note"},
        {make_hit("qdrant:obsidian", "", "", url, 0, {{"original_metadata", "n.md"}}), "url:" + url,
         "original_metadata not an object"},
        {make_hit("searxng", "", "", std::string(""), 0), std::nullopt, "empty url"},
        {make_hit("searxng", "", "", std::nullopt, 0), std::nullopt, "no url"},
    };
    for (const auto& c : cases) EXPECT_EQ(result_identity(c.hit), c.identity) << c.why;
}

TEST(Fusion, SourceWeights) {
    struct Case {
        const char* id;
        double weight;
    };
    // Weights match source ids exactly and case-sensitively. The "qdrant" prefix counts only
    // before a colon, so "qdrantx" gets the default 0.5 like any unknown or empty id.
    const Case cases[] = {
        {"qdrant", 0.95},     {"qdrant:bookstack", 0.95},
        {"paperless", 0.8},   {"karakeep", 0.8},
        {"local_files", 0.8}, {"bookstack", 0.78},
        {"outline", 0.78},    {"obsidian", 0.75},
        {"email", 0.68},      {"searxng", 0.65},
        {"n8n", 0.65},        {"qdrantx", 0.5},
        {"Paperless", 0.5},   {"", 0.5},
    };
    for (const auto& c : cases) EXPECT_EQ(source_weight(c.id), c.weight) << c.id;
}

TEST(Fusion, QueryTermsAreSortedDistinctLowerCaseWords) {
    using Terms = std::vector<std::string>;
    // Stop words are dropped only when some other word remains, and duplicates differing in case
    // collapse to one lower-case term.
    EXPECT_EQ(query_terms("the Dogs cats DOGS"), (Terms{"cats", "dogs"}));
    // Only stop words: every word stays a term.
    EXPECT_EQ(query_terms("The of THE"), (Terms{"of", "the"}));
    EXPECT_EQ(query_terms("  "), Terms{});
}

TEST(Fusion, TermCoverageMatchesWordsByStem) {
    struct Case {
        const char* query;
        const char* title;
        const char* snippet;
        double coverage;
        const char* why;
    };
    // A term matches a word of the title or snippet with the same stem, and the word must not
    // follow a letter or digit, ASCII or not. For example, "runs" stems to run, which matches
    // "run" but not "running" (stem runn). Coverage is matched terms over all terms, and with no
    // terms it is 0, not a division by zero.
    const Case cases[] = {
        {"runs", "", "running late", 0.0, "runn is not run"},
        {"runs", "", "a run today", 1.0, "same stem"},
        {"runs", "", "she runs", 1.0, "the word itself"},
        {"running", "", "running", 1.0, "runn in running"},
        {"cat", "", "concatenate", 0.0, "preceded by a letter"},
        {"cat", "", "two cats", 1.0, "cats stems to cat"},
        {"cat", "", "cat-food", 1.0, "word ends at the hyphen"},
        {"cat", "", "concat CAT", 1.0, "later occurrence, any case"},
        {"cat", "", "écat", 0.0, "preceded by a non-ASCII letter"},
        {"cat", "", "1cat", 0.0, "preceded by a digit"},
        {"cat", "", "catalogue", 0.0, "longer word, other stem"},
        {"cat", "Cat", "", 1.0, "found in the title"},
        {"café", "", "Cafés ouverts", 1.0, "multi-byte word"},
        {"cats dogs", "", "dogs only", 0.5, "one of two terms"},
        {"", "", "anything", 0.0, "no terms"},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(term_coverage(query_terms(c.query), c.title, c.snippet), c.coverage) << c.why;
}

TEST(Fusion, SingleSourceScoresByRankCoverageAndWeight) {
    // With one source, M is the top hit's 1/60. The first hit scores 0.4 + 0.3 * 1 + 0.2 * 0.8 =
    // 0.86. The other two also cover both terms, split between title and snippet, and lose only
    // rank share: 60/61 and 60/62 of the 0.4.
    std::vector<SourceHits> groups{
        {"paperless",
         {make_hit("paperless", "alpha beta", "one"), make_hit("paperless", "alpha", "beta"),
          make_hit("paperless", "beta", "alpha")}}};
    const auto hits = fuse_results("alpha beta", std::move(groups));
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_DOUBLE_EQ(fused(hits[0]), 0.86);
    EXPECT_DOUBLE_EQ(fused(hits[1]), 0.4 * (1.0 / 61) / (1.0 / 60) + 0.3 + 0.2 * 0.8);
    EXPECT_DOUBLE_EQ(fused(hits[2]), 0.4 * (1.0 / 62) / (1.0 / 60) + 0.3 + 0.2 * 0.8);
    EXPECT_EQ(titles(hits), (std::vector<std::string>{"alpha beta", "alpha", "beta"}));
}

TEST(Fusion, SharedUrlSharesItsAgreement) {
    const std::string url = "http://127.0.0.1/shared";
    std::vector<SourceHits> groups{
        {"searxng", {make_hit("searxng", "web", "", url)}},
        {"paperless", {make_hit("paperless", "doc", "", url), make_hit("paperless", "other", "")}},
    };
    const auto hits = fuse_results("", std::move(groups));
    ASSERT_EQ(hits.size(), 3u);
    // Both copies reach M = 2/60 and keep their own weights; the other hit
    // counts by its own rank only.
    EXPECT_EQ(titles(hits), (std::vector<std::string>{"doc", "web", "other"}));
    EXPECT_DOUBLE_EQ(fused(hits[0]), 0.4 + 0.2 * 0.8);
    EXPECT_DOUBLE_EQ(fused(hits[1]), 0.4 + 0.2 * 0.65);
    EXPECT_DOUBLE_EQ(fused(hits[2]), 0.4 * (1.0 / 61) / (2.0 / 60) + 0.2 * 0.8);
}

TEST(Fusion, WeakSemanticHitsDoNotVouchForOthers) {
    const std::string shared = "http://127.0.0.1/shared";
    // Source weight follows each hit's own source id, so both qdrant:* hits use 0.95, not the
    // group's id.
    std::vector<SourceHits> groups{
        {"qdrant",
         {make_hit("qdrant:bookstack", "strong", "", "http://127.0.0.1/strong", 0.9),
          make_hit("qdrant:paperless", "weak", "", shared, 0.5)}},
        {"paperless", {make_hit("paperless", "live", "", shared)}},
    };
    const auto hits = fuse_results("", std::move(groups));
    ASSERT_EQ(hits.size(), 3u);
    // 0.5 < 0.85 x 0.9: the weak hit counts by its own rank and adds nothing
    // to the shared URL's sum.
    EXPECT_EQ(titles(hits), (std::vector<std::string>{"strong", "weak", "live"}));
    EXPECT_DOUBLE_EQ(fused(hits[0]), 0.4 + 0.2 * 0.95);
    EXPECT_DOUBLE_EQ(fused(hits[1]), 0.4 * (1.0 / 61) / (1.0 / 60) + 0.2 * 0.95);
    EXPECT_DOUBLE_EQ(fused(hits[2]), 0.4 + 0.2 * 0.8);
}

TEST(Fusion, NonPositiveBestSemanticScoreExcludesNoSemanticHit) {
    const std::string shared = "http://127.0.0.1/shared";
    struct Case {
        double best;
        double other;
        const char* why;
    };
    // The cutoff only applies when the best semantic score is positive. Here the shared sum 2/61
    // exceeds 1/60 and becomes M, so "best" falls to 0.4 * (1/60)/(2/61) + 0.19, about 0.393,
    // below both shared copies.
    const Case cases[] = {
        {-0.2, -0.5, "all scores negative"},
        {0.0, -0.5, "best score zero"},
    };
    for (const auto& c : cases) {
        std::vector<SourceHits> groups{
            {"qdrant",
             {make_hit("qdrant:paperless", "best", "", "http://127.0.0.1/best", c.best),
              make_hit("qdrant:paperless", "other", "", shared, c.other)}},
            {"paperless",
             {make_hit("paperless", "live", "", "http://127.0.0.1/x"),
              make_hit("paperless", "copy", "", shared)}},
        };
        const auto hits = fuse_results("", std::move(groups));
        ASSERT_EQ(hits.size(), 4u);
        // The semantic copy is eligible, so the shared URL sums 1/61 + 1/61 = M.
        EXPECT_EQ(titles(hits), (std::vector<std::string>{"other", "copy", "best", "live"})) << c.why;
        EXPECT_DOUBLE_EQ(fused(hits[0]), 0.4 + 0.2 * 0.95) << c.why;
        EXPECT_DOUBLE_EQ(fused(hits[1]), 0.4 + 0.2 * 0.8) << c.why;
    }
}

TEST(Fusion, SemanticHitWithoutNumericScoreIsNotEligible) {
    const std::string shared = "http://127.0.0.1/shared";
    // NaN fails any comparison with the cutoff, so this hit neither pools nor is dropped. The
    // shared URL yields two hits scored by their own rank 0.
    std::vector<SourceHits> groups{
        {"qdrant",
         {make_hit("qdrant:paperless", "nan", "", shared, std::numeric_limits<double>::quiet_NaN())}},
        {"paperless", {make_hit("paperless", "live", "", shared)}},
    };
    const auto hits = fuse_results("", std::move(groups));
    ASSERT_EQ(hits.size(), 2u);
    // Each counts by its own rank: both 1/60 = M.
    EXPECT_EQ(titles(hits), (std::vector<std::string>{"nan", "live"}));
    EXPECT_DOUBLE_EQ(fused(hits[0]), 0.4 + 0.2 * 0.95);
    EXPECT_DOUBLE_EQ(fused(hits[1]), 0.4 + 0.2 * 0.8);
}

TEST(Fusion, EqualScoresKeepFinishingOrder) {
    // Each group holds one hit at rank 0, and the expected order is the order the groups were
    // added. Both counts are checked.
    for (std::size_t count : {3u, 25u}) {
        // Same weight, rank 0 each: every score is equal.
        std::vector<SourceHits> groups;
        std::vector<std::string> expected;
        const char* ids[] = {"paperless", "nextcloud", "linear", "joplin", "clickup"};
        for (std::size_t i = 0; i < count; ++i) {
            const std::string title = "hit " + std::to_string(i);
            groups.push_back({ids[i % 5], {make_hit(ids[i % 5], title)}});
            expected.push_back(title);
        }
        const auto hits = fuse_results("", std::move(groups));
        EXPECT_EQ(titles(hits), expected) << count;
    }
}

TEST(Fusion, LongListsSortStablyByDescendingScore) {
    // 30 hits from two sources of different weight, interleaved by finishing
    // order: the higher weight wins, ties keep rank order.
    std::vector<SourceHits> groups{{"email", {}}, {"paperless", {}}};
    for (int i = 0; i < 15; ++i) {
        groups[0].hits.push_back(make_hit("email", "e" + std::to_string(i), "match"));
        groups[1].hits.push_back(make_hit("paperless", "p" + std::to_string(i), i % 2 ? "match" : "none"));
    }
    const auto hits = fuse_results("match", std::move(groups));
    ASSERT_EQ(hits.size(), 30u);
    for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(fused(hits[i - 1]), fused(hits[i])) << i;
    EXPECT_EQ(hits.front().title, "p1");
}

TEST(Fusion, StopWordOnlyQueryMatchesItsWords) {
    // Because the query holds only stop words, both words stay terms and the title covers them
    // fully.
    std::vector<SourceHits> groups{{"obsidian", {make_hit("obsidian", "The Lord of the Rings", "")}}};
    const auto hits = fuse_results("the of", std::move(groups));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_DOUBLE_EQ(fused(hits[0]), 0.4 + 0.3 + 0.2 * 0.75);
}

TEST(Fusion, ReplacesOldScoreAndAttachesEvidence) {
    std::vector<SourceHits> groups{
        {"paperless",
         {make_hit("paperless", "Doc", "the snippet", std::nullopt, 3.0, {{"fused_score", 99}})}}};
    const auto hits = fuse_results("doc", std::move(groups));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_DOUBLE_EQ(fused(hits[0]), 0.4 + 0.3 + 0.2 * 0.8);
    ASSERT_TRUE(hits[0].metadata.at("evidence").is_array());
    ASSERT_EQ(hits[0].metadata.at("evidence").size(), 1u);
    EXPECT_EQ(hits[0].metadata.at("evidence")[0].at("text"), "the snippet");
    EXPECT_EQ(hits[0].metadata.at("evidence")[0].at("document_key"), "source:paperless:Doc");
}

// An empty group list must not divide by a zero M.
TEST(Fusion, NoGroupsGiveNoHits) { EXPECT_TRUE(fuse_results("anything", {}).empty()); }

}  // namespace
}  // namespace orvik::connectors
