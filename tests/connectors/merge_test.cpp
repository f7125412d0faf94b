/*
 * Checks how merge_duplicate_hits folds hits that point at the same document into one, and how
 * search_and_merge runs that fold over the fused results of a search. A semantic copy from
 * "qdrant:bookstack" and a live copy from "bookstack" match on a page id, other hits match on a
 * shared URL, and hits with neither stay apart. The cases pin down several rules: which copy names
 * the merged hit, how extra snippets become passages under count and byte limits, how evidence
 * lists are joined, and how copy_count comes from distinct sources and any count already reported.
 */
#include "connectors/merge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connectors/evidence.hpp"
#include "support/scripted_connector.hpp"

namespace orvik::connectors {
namespace {

using nlohmann::json;
using test::scripted_hit;

// Live copies carry this link by default, so a test can tell a link taken from the live copy from
// the semantic hit's own link.
const std::string kLiveUrl = "http://127.0.0.1:8080/books/ops/page/setup";

// Semantic chunk of a page, scored 0.9, with its page id under original_metadata; the tests merge
// it with a live_page of the same id.
SearchResult semantic_page(int page_id, std::string snippet, std::optional<std::string> url = std::nullopt) {
    return scripted_hit("qdrant:bookstack", "chunk of setup", std::move(snippet), std::move(url), 0.9,
                        {{"original_metadata", {{"page_id", page_id}}}});
}

// Live copy of a page, identified by a type of page and an id and scored 3.0; passing std::nullopt
// or an empty url exercises the other link rules.
SearchResult live_page(int page_id, std::string snippet, std::optional<std::string> url = kLiveUrl) {
    return scripted_hit("bookstack", "Setup Guide", std::move(snippet), std::move(url), 3.0,
                        {{"type", "page"}, {"id", page_id}});
}

// Uses at(), so it throws if the merged hit has no evidence list; the tests call it only on hits
// expected to have one.
std::vector<std::string> evidence_texts(const SearchResult& hit) {
    std::vector<std::string> texts;
    for (const auto& item : hit.metadata.at("evidence")) texts.push_back(item.at("text"));
    return texts;
}

// Yields null when the merge added no passages key, so tests compare against json() for "no
// passages".
json passages(const SearchResult& hit) { return hit.metadata.value("passages", json()); }

// The semantic hit comes first, so it keeps its source while the title and link come from the live
// copy; copy_count 2 counts the two distinct sources.
TEST(DuplicateMerge, LiveCopyNamesTheSemanticHit) {
    auto merged = merge_duplicate_hits({semantic_page(7, "Install the agent", "http://127.0.0.1:6333/p/7"),
                                        live_page(7, "Install the agent on each host")});
    ASSERT_EQ(merged.size(), 1u);
    const auto& hit = merged[0];
    EXPECT_EQ(hit.source, "qdrant:bookstack");
    EXPECT_EQ(hit.title, "Setup Guide");
    EXPECT_EQ(hit.url, kLiveUrl);
    EXPECT_EQ(hit.metadata["live_identity_from"], "bookstack");
    EXPECT_EQ(hit.metadata["copy_count"], 2);
    // The live snippet holds the semantic one, so it takes its place.
    EXPECT_EQ(hit.snippet, "Install the agent on each host");
    // No passages, because the semantic snippet was absorbed into the wider live snippet instead
    // of being added beside it.
    EXPECT_EQ(passages(hit), json());
    EXPECT_EQ(evidence_texts(hit), (std::vector<std::string>{"Install the agent on each host"}));
    // The semantic copy's own metadata survives the merge.
    EXPECT_EQ(hit.metadata.at("original_metadata"), json({{"page_id", 7}}));
}

// An unrelated obsidian hit with its own filename is added so each case also checks that it stays
// separate and the merged hit keeps the first slot.
TEST(DuplicateMerge, LiveLinkRules) {
    const std::string own = "http://127.0.0.1:6333/p/7";
    struct Case {
        const char* why;
        std::optional<std::string> live_url;
        std::optional<std::string> merged_url;
    };
    const Case cases[] = {
        {"live link taken", kLiveUrl, kLiveUrl},
        {"empty live link leaves the semantic one", "", own},
        {"no live link removes the semantic one", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto merged = merge_duplicate_hits(
            {semantic_page(7, "a", own), live_page(7, "b", c.live_url),
             scripted_hit("obsidian", "Other", "c", std::nullopt, 1, {{"filename", "x.md"}})});
        ASSERT_EQ(merged.size(), 2u) << c.why;
        EXPECT_EQ(merged[0].url, c.merged_url) << c.why;
        EXPECT_EQ(merged[0].title, "Setup Guide") << c.why;
    }

    // Only the first live copy counts, and a live hit never takes a semantic title.
    auto second = live_page(7, "c");
    // Given a different title so that a merge letting later live copies rename the hit would show
    // "Second live".
    second.source = "bookstack";
    second.title = "Second live";
    auto merged = merge_duplicate_hits({semantic_page(7, "a"), live_page(7, "b"), second});
    EXPECT_EQ(merged[0].title, "Setup Guide");
    // With the live copy first it is the base hit, so its source stays bookstack and no
    // live_identity_from is recorded.
    auto live_first = merge_duplicate_hits({live_page(7, "b"), semantic_page(7, "a")});
    EXPECT_EQ(live_first[0].source, "bookstack");
    EXPECT_EQ(live_first[0].title, "Setup Guide");
    EXPECT_FALSE(live_first[0].metadata.contains("live_identity_from"));
}

// Three chunks of page 9 from one source: copy_count stays 1 because it counts sources, the first
// snippet stays the snippet, and the rest become passages with their inner spacing kept.
TEST(DuplicateMerge, ChunksOfOneDocumentBecomePassages) {
    auto merged = merge_duplicate_hits(
        {semantic_page(9, "alpha one"), semantic_page(9, "beta  two"), semantic_page(9, "gamma three")});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].metadata["copy_count"], 1);
    EXPECT_EQ(merged[0].snippet, "alpha one");
    EXPECT_EQ(passages(merged[0]), json({"beta  two", "gamma three"}));
    EXPECT_EQ(evidence_texts(merged[0]), (std::vector<std::string>{"alpha one", "beta  two", "gamma three"}));
}

TEST(DuplicateMerge, SnippetVariants) {
    // Every hit shares one source and URL, so each snippet list merges into a single hit with
    // copy_count 1.
    auto copies = [](std::vector<std::string> snippets) {
        std::vector<SearchResult> hits;
        for (auto& snippet : snippets)
            hits.push_back(scripted_hit("paperless", "Doc", std::move(snippet), "http://127.0.0.1/doc/1"));
        return merge_duplicate_hits(std::move(hits));
    };
    struct Case {
        const char* why;
        std::vector<std::string> snippets;
        std::string snippet;
        json passages;
    };
    // Containment ignores whitespace differences, so "budget\treview" counts as held. In the wider
    // case "budget" and "review" each become a passage, then "the budget review" holds both and
    // leaves one passage. The ninth copy is dropped by the cap of seven passages.
    const Case cases[] = {
        {"contained copy adds nothing",
         {"the quarterly budget review", "budget\treview"},
         "the quarterly budget review",
         json()},
        {"wider copy replaces what it holds, in place",
         {"one", "budget", "review", "the budget review"},
         "one",
         json({"the budget review"})},
        {"blank copy snippet adds nothing", {"kept", "   "}, "kept", json()},
        {"blank first snippet leaves the slot to a copy", {"", "second"}, "second", json()},
        {"nine copies give at most seven passages",
         {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"},
         "s1",
         json({"s2", "s3", "s4", "s5", "s6", "s7", "s8"})},
    };
    for (const auto& c : cases) {
        auto merged = copies(c.snippets);
        ASSERT_EQ(merged.size(), 1u) << c.why;
        EXPECT_EQ(merged[0].snippet, c.snippet) << c.why;
        EXPECT_EQ(passages(merged[0]), c.passages) << c.why;
        EXPECT_EQ(merged[0].metadata["copy_count"], 1) << c.why;
    }

    // Passages stay within 32768 bytes of JSON; one that does not fit is
    // skipped and a smaller later one still goes in.
    std::vector<std::string> big;
    // Traced: each 8190-letter string dumps as 8192 bytes with its quotes, so a, b and c fill
    // about 24.6k bytes. Adding d would pass 32768, so d is skipped, while "tiny words" still fits
    // as the fourth passage.
    big.push_back("first");
    for (char letter : {'a', 'b', 'c', 'd'}) big.emplace_back(8190, letter);
    big.push_back("tiny words");
    auto merged = copies(big);
    ASSERT_EQ(merged.size(), 1u);
    auto kept = passages(merged[0]);
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[0], std::string(8190, 'a'));
    EXPECT_EQ(kept[2], std::string(8190, 'c'));
    EXPECT_EQ(kept[3], "tiny words");
}

TEST(DuplicateMerge, EvidenceOfCopiesIsJoinedWithinItsLimit) {
    // Each chunk carries four evidence items. Joined in hit order, the kEvidenceItemsPerHit limit
    // keeps items from chunk 1's first to chunk 2's last.
    auto chunk = [](int n) {
        json evidence = json::array();
        for (int i = 0; i < 4; ++i)
            evidence.push_back({{"document_key", "bookstack-page:9"},
                                {"chunk_id", fmt::format("c{}-{}", n, i)},
                                {"text", fmt::format("passage {} of chunk {}", i, n)},
                                {"source", "qdrant:bookstack"}});
        auto hit = semantic_page(9, fmt::format("chunk {}", n));
        hit.metadata["evidence"] = evidence;
        return hit;
    };
    auto merged = merge_duplicate_hits({chunk(1), chunk(2), chunk(3)});
    ASSERT_EQ(merged.size(), 1u);
    auto texts = evidence_texts(merged[0]);
    ASSERT_EQ(texts.size(), kEvidenceItemsPerHit);
    EXPECT_EQ(texts.front(), "passage 0 of chunk 1");
    EXPECT_EQ(texts.back(), "passage 3 of chunk 2");
}

// copy_count is the larger of a valid reported count and the number of distinct sources, capped at
// 64; a negative, text or fractional report is ignored. Example: paperless, nextcloud, paperless,
// searxng give 3, and a report of 100 is cut to 64.
TEST(DuplicateMerge, CopyCount) {
    struct Case {
        const char* why;
        json existing;  // null: none
        std::vector<std::string> sources;
        int expected;
    };
    const Case cases[] = {
        {"one source", json(), {"paperless"}, 1},
        {"three sources", json(), {"paperless", "nextcloud", "paperless", "searxng"}, 3},
        {"reported 3, one source", 3, {"paperless"}, 3},
        {"reported 2, three sources", 2, {"paperless", "nextcloud", "searxng"}, 3},
        {"reported 100", 100, {"paperless"}, 64},
        {"negative", -2, {"paperless"}, 1},
        {"text", "5", {"paperless"}, 1},
        {"fraction", 2.5, {"paperless"}, 1},
    };
    for (const auto& c : cases) {
        std::vector<SearchResult> hits;
        for (const auto& source : c.sources) {
            auto hit = scripted_hit(source, "Doc", "same text", "http://127.0.0.1/d");
            if (!c.existing.is_null()) hit.metadata["copy_count"] = c.existing;
            hits.push_back(std::move(hit));
        }
        auto merged = merge_duplicate_hits(std::move(hits));
        ASSERT_EQ(merged.size(), 1u) << c.why;
        EXPECT_EQ(merged[0].metadata["copy_count"], c.expected) << c.why;
    }
}

// Only a shared identity merges hits. The paperless and nextcloud hits share a URL and merge,
// while the equal email hits have no URL or identity metadata and stay apart. The output keeps the
// order in which each identity first appeared.
TEST(DuplicateMerge, HitsWithoutIdentityAndOrder) {
    auto merged = merge_duplicate_hits({
        scripted_hit("paperless", "A", "first a", "http://127.0.0.1/a"),
        scripted_hit("email", "Mail", "hello"),
        scripted_hit("email", "Mail", "hello"),
        scripted_hit("nextcloud", "A again", "second a", "http://127.0.0.1/a"),
        scripted_hit("obsidian", "Note", "n", std::nullopt, 0, {{"filename", "n.md"}}),
    });
    std::vector<std::string> titles;
    for (const auto& hit : merged) titles.push_back(hit.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"A", "Mail", "Mail", "Note"}));
    EXPECT_EQ(merged[0].metadata["copy_count"], 2);
    EXPECT_EQ(passages(merged[0]), json({"second a"}));
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(merged[i].snippet, "hello");
        EXPECT_EQ(merged[i].metadata["copy_count"], 1);
        EXPECT_FALSE(merged[i].metadata.contains("passages"));
    }
}

// The whole path runs through a scripted registry: both sources answer, the fused list is folded
// so the live copy renames the semantic hit, and the merged hit keeps the fused_score from fusion.
TEST(DuplicateMerge, SearchAndMergeFoldsTheFusedList) {
    test::SourceScript semantic;
    semantic.hits = {semantic_page(7, "Install the agent")};
    test::SourceScript live;
    live.hits = {live_page(7, "Install the agent on each host")};
    auto registry =
        test::scripted_registry({test::scripted("bookstack", live), test::scripted("qdrant", semantic)});
    auto events = std::make_shared<test::RecordingEvents>();

    auto found =
        search_and_merge(*registry, "agent", config::default_app_config(), {"qdrant", "bookstack"}, events);
    ASSERT_EQ(found.results.size(), 1u);
    EXPECT_EQ(found.results[0].source, "qdrant:bookstack");
    EXPECT_EQ(found.results[0].title, "Setup Guide");
    EXPECT_EQ(found.results[0].metadata["copy_count"], 2);
    EXPECT_TRUE(found.results[0].metadata.contains("fused_score"));
    // Outcomes come back sorted by id, so bookstack precedes qdrant although qdrant was requested
    // first.
    ASSERT_EQ(found.outcomes.size(), 2u);
    EXPECT_EQ(found.outcomes[0].connector_id, "bookstack");
    EXPECT_EQ(found.outcomes[1].status, SourceStatus::success(1));
    // Four events: one result list and one done event per source.
    EXPECT_EQ(events->events().size(), 4u);

    // Without a sink nothing is sent, and a disabled source is left out.
    auto off = config::default_app_config();
    // Hidden, bookstack is not searched, so the semantic hit has no live copy and keeps its own
    // title; the event count stays 4 because this call passes no sink.
    off.hidden_connectors = {"bookstack"};
    auto alone = search_and_merge(*registry, "agent", off, {"qdrant", "bookstack"});
    ASSERT_EQ(alone.outcomes.size(), 1u);
    EXPECT_EQ(alone.results[0].title, "chunk of setup");
    EXPECT_EQ(events->events().size(), 4u);
}

}  // namespace
}  // namespace orvik::connectors
