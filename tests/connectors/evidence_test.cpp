/*
 * Tests the helpers that turn search hits into bounded lists of text passages. They cover cutting
 * strings on UTF-8 character boundaries, and sizing items as compact JSON without writing them.
 * They cover the gate that drops blank or already-covered passages under item and byte caps, and
 * building items from a hit's stored evidence, full text, passages or snippet. They also cover
 * attaching evidence across a whole result list under per-call limits, rebuilding hit metadata
 * within a size measure, and removing text shared by consecutive chunks. text_for_item_size pads
 * text so an item's JSON reaches an exact byte count, which the budget tests depend on.
 */
#include "connectors/evidence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::connectors {
namespace {

// Fixes the key, source and a missing url, so tests vary only the text and the chunk id.
EvidenceItem item(std::string text, std::string chunk_id = "c") {
    return EvidenceItem{"doc", std::move(chunk_id), std::move(text), "paperless", std::nullopt};
}

SearchResult make_hit(std::string snippet, nlohmann::json metadata = nlohmann::json::object(),
                      std::optional<std::string> url = std::nullopt) {
    return SearchResult{"paperless", "Title", std::move(snippet), std::move(url), 1.0, std::move(metadata)};
}

std::vector<std::string> texts(const std::vector<EvidenceItem>& items) {
    std::vector<std::string> out;
    for (const auto& it : items) out.push_back(it.text);
    return out;
}

// A compact dump that replaces invalid UTF-8 rather than throwing. It is the reference the size
// functions must match.
std::string dumped(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A text that makes `base` (with an empty text) exactly `size` bytes of JSON.
std::string text_for_item_size(const EvidenceItem& base, std::size_t size) {
    // Each 'x' adds exactly one byte of JSON because it needs no escape, so the padding is the
    // target size minus the size of the item with empty text.
    return std::string(size - evidence_json_size(base), 'x');
}

// The limit counts bytes, and a character that would cross it is left out whole. For example, é is
// two bytes, so at limit 2 only "h" remains. The four-byte emoji after "a" needs a limit of 5.
TEST(Evidence, TruncatesOnCharacterBoundaries) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string cut;
    };
    const Case cases[] = {
        {"héllo", 2, "h"}, {"héllo", 3, "hé"},      {"héllo", 100, "héllo"},           {"abc", 3, "abc"},
        {"abc", 0, ""},    {"a\U0001F600", 4, "a"}, {"a\U0001F600", 5, "a\U0001F600"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(truncate_at_char_boundary(c.text, c.limit), c.cut) << c.text << c.limit;
}

// The limits are 8192 bytes for text, 256 for chunk id and source, 2048 for url and 1024 for the
// document key.
TEST(Evidence, NewEvidenceCutsEveryFieldToItsLimit) {
    // 8191 bytes, then a three-byte character straddling byte 8192.
    std::string text = std::string(8191, 'a') + "€" + std::string(9000 - 8194, 'b');
    ASSERT_EQ(text.size(), 9000u);
    const auto cut = new_evidence(text, std::string(300, 'c'), std::string(300, 's'), std::string(3000, 'u'),
                                  std::string(2000, 'k'));
    EXPECT_EQ(cut.text, std::string(8191, 'a'));
    EXPECT_EQ(cut.chunk_id.size(), 256u);
    EXPECT_EQ(cut.source.size(), 256u);
    EXPECT_EQ(cut.url->size(), 2048u);
    EXPECT_EQ(cut.document_key.size(), 1024u);
    // 8190 'a' bytes plus the three-byte euro sign make 8193 bytes, one over the limit, so the
    // whole character goes and 8190 bytes remain.
    EXPECT_EQ(new_evidence(std::string(8190, 'a') + "€", "c", "s", std::nullopt, "k").text.size(), 8193u - 3);
    // A missing url stays missing; it does not become an empty string.
    EXPECT_FALSE(new_evidence("t", "c", "s", std::nullopt, "k").url.has_value());
}

// Runs of white space, including no-break spaces, become one space and the ends are trimmed.
// Letters and case are untouched, and all-blank input gives an empty key.
TEST(Evidence, NormalizedKeyCollapsesWhiteSpaceOnly) {
    EXPECT_EQ(normalize_evidence_key("  Alpha \t beta\u00A0\u00A0Gamma\n"), "Alpha beta Gamma");
    EXPECT_EQ(normalize_evidence_key(" \n "), "");
}

// Sizes are computed without serialising, yet each must equal the compact dump byte for byte. That
// includes escaped quotes, backslashes and control characters, multi-byte text kept as is, and
// invalid bytes counted at their replacement size.
TEST(Evidence, JsonSizesMatchTheWrittenText) {
    const EvidenceItem items[] = {
        item("plain"),
        item("quote \" backslash \\ slash / tab \t newline \n"),
        item(std::string("control \x01\x1f and delete \x7f", 23)),
        item("multi-byte é € \U0001F600"),
        item("broken \xC3 bytes \xFF"),
        EvidenceItem{"url:http://127.0.0.1/a", "legacy", "text", "searxng", "http://127.0.0.1/a?q=\"x\""},
    };
    std::vector<EvidenceItem> list;
    for (const auto& it : items) {
        EXPECT_EQ(evidence_json_size(it), dumped(nlohmann::ordered_json(it)).size()) << it.text;
        list.push_back(it);
    }
    EXPECT_EQ(evidence_list_json_size(list), dumped(nlohmann::ordered_json(list)).size());
    // An empty list is the two bytes of the brackets.
    EXPECT_EQ(evidence_list_json_size({}), 2u);
    // compact_json_size covers any JSON value, including nested arrays, literals, non-ASCII keys
    // and large doubles.
    const nlohmann::json value = {{"a", {1, 2.5, -3, true, nullptr}}, {"é", {{"x", "y\n"}}}, {"n", 1e300}};
    EXPECT_EQ(compact_json_size(value), dumped(value).size());
}

// The gate ignores blank text, and skips a passage whose normalised text already appears inside a
// kept one. When the new passage covers kept ones, it removes them all and takes the place of the
// first one removed. Matching is case-sensitive.
TEST(Evidence, GateDropsBlankAndCoveredPassages) {
    struct Case {
        std::vector<std::string> before;
        std::string added;
        std::vector<std::string> after;
        const char* why;
    };
    const Case cases[] = {
        {{"one"}, " \t\u00A0", {"one"}, "blank text"},
        {{"one"}, "", {"one"}, "empty text"},
        {{"x alpha beta y"}, "alpha\n  beta", {"x alpha beta y"}, "already covered after normalising"},
        {{"same"}, "same", {"same"}, "identical"},
        {{"zzz", "beta", "alpha"},
         "alpha beta",
         {"zzz", "alpha beta"},
         "replaces both at the first one's place"},
        {{"Alpha"}, "alpha beta", {"Alpha", "alpha beta"}, "case is kept apart"},
        {{"first"}, "second", {"first", "second"}, "appended"},
    };
    for (const auto& c : cases) {
        std::vector<EvidenceItem> list;
        for (const auto& text : c.before) list.push_back(item(text));
        dedupe_evidence(list, item(c.added));
        EXPECT_EQ(texts(list), c.after) << c.why;
    }
}

// The list holds at most eight items, so a ninth distinct passage is refused. A passage covering
// two kept ones removes both and enters at the first one's place, here the front, leaving seven.
TEST(Evidence, GateKeepsEightItemsAndRefusesTheNinth) {
    std::vector<EvidenceItem> list;
    for (int i = 0; i < 9; ++i) dedupe_evidence(list, item("passage " + std::to_string(i)));
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list.back().text, "passage 7");
    // A passage that covers others still gets in, since the list shrinks.
    dedupe_evidence(list, item("passage 0 passage 1"));
    EXPECT_EQ(list.size(), 7u);
    EXPECT_EQ(list.front().text, "passage 0 passage 1");
}

// The list's JSON form may not exceed kEvidenceBytesPerHit. With three 8150-byte items kept, a
// fourth sized to fill the remaining room exactly is accepted and brings the list to the cap. One
// more byte makes it refused.
TEST(Evidence, GateHoldsTheListTo32KiBOfJson) {
    for (std::size_t extra : {0u, 1u}) {
        std::vector<EvidenceItem> list;
        for (int i = 0; i < 3; ++i)
            dedupe_evidence(list, item(std::string(8150, static_cast<char>('a' + i))));
        ASSERT_EQ(list.size(), 3u);
        // "[" items "," ... "]": room left for a fourth item of this size.
        const std::size_t room = kEvidenceBytesPerHit - evidence_list_json_size(list) - 1 + extra;
        const auto fourth = item("");
        dedupe_evidence(list, item(text_for_item_size(fourth, room)));
        EXPECT_EQ(list.size(), extra == 0 ? 4u : 3u) << extra;
        if (extra == 0) {
            EXPECT_EQ(evidence_list_json_size(list), kEvidenceBytesPerHit);
        }
    }
}

// Stored evidence comes first whenever it is an array, even an empty one. A non-blank full text
// replaces the snippet. Passages follow the snippet, with repeats and non-strings dropped, and
// each is numbered by its position among all elements. The document key is "url:" plus the url, or
// else "source:" plus source and title. Chunk ids default to "legacy" unless qdrant_id is a
// string. Stored elements that are not objects or lack a source are skipped, and a url that is not
// a string becomes none.
TEST(Evidence, BuildsFromSnippetFullTextAndPassages) {
    const std::string url = "http://127.0.0.1/doc";
    struct Case {
        SearchResult hit;
        std::vector<EvidenceItem> expected;
        const char* why;
    };
    const Case cases[] = {
        {make_hit("the snippet"),
         {{"source:paperless:Title", "legacy", "the snippet", "paperless", std::nullopt}},
         "snippet alone, key from source and title"},
        {make_hit("the snippet", nlohmann::json::object(), url),
         {{"url:" + url, "legacy", "the snippet", "paperless", url}},
         "identity as document key"},
        {make_hit("  "), {}, "blank snippet"},
        {make_hit("snippet", {{"full_text", "whole text "}, {"qdrant_id", "p-1"}}),
         {{"source:paperless:Title", "p-1", "whole text ", "paperless", std::nullopt}},
         "full text untrimmed, chunk id from qdrant_id"},
        {make_hit("snippet", {{"full_text", " \n"}, {"qdrant_id", 5}}),
         {{"source:paperless:Title", "legacy", "snippet", "paperless", std::nullopt}},
         "blank full text and numeric chunk id ignored"},
        {make_hit("snippet", {{"passages", {"first passage", 7, "second passage", "snippet"}}}),
         {{"source:paperless:Title", "legacy", "snippet", "paperless", std::nullopt},
          {"source:paperless:Title", "legacy-passage-0", "first passage", "paperless", std::nullopt},
          {"source:paperless:Title", "legacy-passage-2", "second passage", "paperless", std::nullopt}},
         "passages counted over all elements, repeats dropped"},
        {make_hit("snippet", {{"evidence",
                               {{{"document_key", "k"},
                                 {"chunk_id", "1"},
                                 {"text", "stored"},
                                 {"source", "s"},
                                 {"url", "http://127.0.0.1/u"}},
                                {{"document_key", "k"}, {"chunk_id", "2"}, {"text", "no source"}},
                                "not an object",
                                {{"document_key", "k"},
                                 {"chunk_id", "3"},
                                 {"text", "odd url"},
                                 {"source", "s"},
                                 {"url", 3}}}},
                              {"passages", {"ignored passage"}}}),
         {{"k", "1", "stored", "s", "http://127.0.0.1/u"}, {"k", "3", "odd url", "s", std::nullopt}},
         "stored evidence alone"},
        {make_hit("snippet", {{"evidence", nlohmann::json::array()}}), {}, "empty stored list wins"},
        {make_hit("snippet", {{"evidence", "not a list"}}),
         {{"source:paperless:Title", "legacy", "snippet", "paperless", std::nullopt}},
         "stored evidence that is no array"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_evidence(c.hit), c.expected) << c.why;
}

// Only the first 64 elements are read. Sixty-four blank stored items hide the 65th, and 64
// non-string passages hide the 65th, leaving only the snippet.
TEST(Evidence, ReadsOnlyTheFirst64StoredElements) {
    nlohmann::json stored = nlohmann::json::array();
    for (int i = 0; i < 64; ++i)
        stored.push_back({{"document_key", "k"}, {"chunk_id", "c"}, {"text", " "}, {"source", "s"}});
    stored.push_back({{"document_key", "k"}, {"chunk_id", "c"}, {"text", "late"}, {"source", "s"}});
    EXPECT_TRUE(build_evidence(make_hit("snippet", {{"evidence", stored}})).empty());

    nlohmann::json passages(64, 1);
    passages.push_back("late passage");
    EXPECT_EQ(build_evidence(make_hit("snippet", {{"passages", passages}})).size(), 1u);
}

// Stored evidence for one hit, with count items whose text names the hit and index. Each text is
// padded with 'x' up to text_bytes when that is longer.
nlohmann::json stored_evidence(int hit, int count, std::size_t text_bytes = 0) {
    nlohmann::json stored = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        std::string text = "hit " + std::to_string(hit) + " item " + std::to_string(i);
        if (text_bytes > text.size()) text += std::string(text_bytes - text.size(), 'x');
        stored.push_back(
            {{"document_key", "k"}, {"chunk_id", std::to_string(i)}, {"text", text}, {"source", "s"}});
    }
    return stored;
}

// Ten hits of eight items each. The 64-item cap per call is spent by the first eight hits. The
// last two get empty evidence arrays and lose full_text, while the first eight keep it.
TEST(Evidence, AttachSharesSixtyFourItemsOverTheList) {
    std::vector<SearchResult> hits;
    for (int h = 0; h < 10; ++h)
        hits.push_back(make_hit("s", {{"evidence", stored_evidence(h, 8)}, {"full_text", "f"}}));
    attach_evidence(hits);
    for (int h = 0; h < 10; ++h) {
        const auto& metadata = hits[h].metadata;
        EXPECT_EQ(metadata.at("evidence").size(), h < 8 ? 8u : 0u) << h;
        EXPECT_EQ(metadata.contains("full_text"), h < 8) << h;
    }
}

TEST(Evidence, AttachStopsAtTheCallByteBudget) {
    // 32 items of JSON size 8189 use 32 x (8189 + 3) = 262144 bytes exactly.
    const EvidenceItem base{"k", "0", "", "s", std::nullopt};
    const std::string text = text_for_item_size(base, 8189);
    std::vector<SearchResult> hits;
    for (int h = 0; h < 32; ++h) {
        nlohmann::json stored = {{{"document_key", "k"}, {"chunk_id", "0"}, {"text", text}, {"source", "s"}}};
        hits.push_back(make_hit("s", {{"evidence", stored}}));
    }
    // A hit that comes after the budget is spent gets an empty evidence array; even its snippet is
    // not used.
    hits.push_back(make_hit("small"));
    attach_evidence(hits);
    for (int h = 0; h < 32; ++h) EXPECT_EQ(hits[h].metadata.at("evidence").size(), 1u) << h;
    EXPECT_EQ(hits[32].metadata.at("evidence").size(), 0u);
}

TEST(Evidence, AttachStillKeepsSmallItemsLateInTheBudget) {
    const EvidenceItem base{"k", "0", "", "s", std::nullopt};
    // A hit whose single stored item has exactly the given JSON size.
    auto stored_hit = [&](std::size_t json_size) {
        nlohmann::json stored = {{{"document_key", "k"},
                                  {"chunk_id", "0"},
                                  {"text", text_for_item_size(base, json_size)},
                                  {"source", "s"}}};
        return make_hit("s", {{"evidence", stored}});
    };
    // 31 items leave 8192 bytes: too few for an item of 8300, enough for a
    // small one, and then too few for one of 8189.
    std::vector<SearchResult> hits;
    for (int h = 0; h < 31; ++h) hits.push_back(stored_hit(8189));
    hits.push_back(stored_hit(8300));
    // An empty full_text falls back to the snippet, which makes this a small item.
    hits.push_back(make_hit("small snippet", {{"full_text", ""}}));
    hits.push_back(stored_hit(8189));
    // Hit 31 is skipped without ending the pass, so the small hit 32 still fits. Hit 33 then finds
    // too little room left.
    attach_evidence(hits);
    EXPECT_EQ(hits[30].metadata.at("evidence").size(), 1u);
    EXPECT_EQ(hits[31].metadata.at("evidence").size(), 0u);
    ASSERT_EQ(hits[32].metadata.at("evidence").size(), 1u);
    EXPECT_EQ(hits[32].metadata.at("evidence")[0].at("text"), "small snippet");
    EXPECT_EQ(hits[33].metadata.at("evidence").size(), 0u);
}

// Attaching also cuts the hit's own source, title, snippet and url to 256, 1024, 8192 and 2048
// bytes, character-safe like the evidence fields.
TEST(Evidence, AttachCutsDisplayFields) {
    std::vector<SearchResult> hits{SearchResult{std::string(300, 's'), std::string(1030, 't'),
                                                std::string(9000, 'n'), std::string(3000, 'u'), 1.0,
                                                nlohmann::json::object()}};
    attach_evidence(hits);
    EXPECT_EQ(hits[0].source.size(), 256u);
    EXPECT_EQ(hits[0].title.size(), 1024u);
    EXPECT_EQ(hits[0].snippet.size(), 8192u);
    EXPECT_EQ(hits[0].url->size(), 2048u);
}

// Attaching is idempotent. Passages are folded into evidence and removed, and full_text is cut to
// 8192 bytes. A second run over that output gives equal hits.
TEST(Evidence, SecondAttachGivesTheSameHits) {
    std::vector<SearchResult> hits{
        make_hit("snippet one", {{"passages", {"passage a", "passage b"}},
                                 {"full_text", std::string(9000, 'f')},
                                 {"id", 4},
                                 {"extra", {{"deep", {1, 2, 3}}}}}),
        make_hit("snippet two", nlohmann::json::object(), "http://127.0.0.1/two"),
    };
    attach_evidence(hits);
    const auto once = hits;
    ASSERT_EQ(once[0].metadata.at("evidence").size(), 3u);
    EXPECT_EQ(once[0].metadata.at("full_text").get_ref<const std::string&>().size(), 8192u);
    EXPECT_FALSE(once[0].metadata.contains("passages"));
    attach_evidence(hits);
    EXPECT_EQ(hits, once);
}

TEST(Evidence, RebuildKeepsKnownKeysFirstWithinTheMeasure) {
    // Measure starts at 2; "type" costs 6 + 6 + 2 and each "kNN" entry
    // 5 + 1002 + 2, so 16 of the 20 fit under 16384.
    nlohmann::json metadata = {{"type", "page"}, {"passages", {"p"}}, {"evidence", {1}}, {"full_text", "f"}};
    // Keys k00 to k09 sort before k10 to k19. After the known key "type", the remaining keys are
    // taken in that order until the measure runs out after k15.
    for (int i = 0; i < 20; ++i) metadata[(i < 10 ? "k0" : "k") + std::to_string(i)] = std::string(1000, 'v');
    SearchResult hit = make_hit("s", metadata);
    // With no evidence passed in, evidence becomes an empty array and full_text is dropped.
    // Passages never survive a rebuild.
    rebuild_hit_metadata(hit, {});
    const auto& rebuilt = hit.metadata;
    EXPECT_EQ(rebuilt.at("type"), "page");
    EXPECT_TRUE(rebuilt.contains("k15"));
    EXPECT_FALSE(rebuilt.contains("k16"));
    EXPECT_FALSE(rebuilt.contains("passages"));
    EXPECT_FALSE(rebuilt.contains("full_text"));  // no evidence kept
    EXPECT_EQ(rebuilt.at("evidence"), nlohmann::json::array());
}

// A key whose last character would cross the key limit loses that whole character. A full_text
// that is not a string is written as empty when evidence is kept. Evidence items are written with
// their url, null here.
TEST(Evidence, RebuildBoundsKeysAndFullText) {
    const std::string long_key = std::string(127, 'a') + "é";  // cut before the two-byte character
    SearchResult hit = make_hit("s", {{long_key, 1}, {"full_text", {{"not", "text"}}}});
    rebuild_hit_metadata(hit, {item("kept")});
    EXPECT_TRUE(hit.metadata.contains(std::string(127, 'a')));
    EXPECT_EQ(hit.metadata.at("full_text"), "");
    EXPECT_EQ(hit.metadata.at("evidence"), nlohmann::json::array({{{"document_key", "doc"},
                                                                   {"chunk_id", "c"},
                                                                   {"text", "kept"},
                                                                   {"source", "paperless"},
                                                                   {"url", nullptr}}}));
}

// compact_json_value copies a value while spending a byte budget. Nesting at the fifth level
// becomes null. Arrays keep at most 16 elements and objects 32 keys, and strings are cut to 1024
// bytes. Elements stop once the budget falls to 4. A string that does not fit becomes null at a
// cost of 4, and a budget below 4 gives null at no cost.
TEST(Evidence, CompactJsonValueCapsDepthWidthAndBudget) {
    nlohmann::json wide_array = nlohmann::json::array();
    for (int i = 0; i < 20; ++i) wide_array.push_back(i);
    nlohmann::json wide_object = nlohmann::json::object();
    for (int i = 0; i < 40; ++i) wide_object[(i < 10 ? "k0" : "k") + std::to_string(i)] = i;
    struct Case {
        nlohmann::json value;
        std::int64_t budget;
        nlohmann::json expected;
        std::int64_t left;
        const char* why;
    };
    const Case cases[] = {
        {R"({"a":{"b":{"c":{"d":{"e":1}}}}})"_json, 4096, R"({"a":{"b":{"c":{"d":null}}}})"_json,
         4096 - 2 - 5 - 2 - 5 - 2 - 5 - 2 - 5 - 4, "nested deeper than four becomes null"},
        {R"(["abcdefgh","abcdefgh","abcdefgh"])"_json, 20, R"(["abcdefgh",null])"_json, 2,
         "elements stop once the budget is down to 4"},
        {R"({"aaaa":1,"b":2})"_json, 12, nlohmann::json::object(), 10, "no room for the first key"},
        {R"({"aaaa":1,"b":2})"_json, 14, R"({"aaaa":1})"_json, 3, "room for one key"},
        {"hello world", 12, nullptr, 8, "text too long for the budget costs 4"},
        {"hello", 3, nullptr, 3, "budget below 4 is left alone"},
        {std::string(2000, 'x'), 4096, std::string(1024, 'x'), 4096 - 1026, "texts cut to 1024 bytes"},
    };
    for (const auto& c : cases) {
        std::int64_t budget = c.budget;
        EXPECT_EQ(compact_json_value(c.value, 0, budget), c.expected) << c.why;
        EXPECT_EQ(budget, c.left) << c.why;
    }
    std::int64_t budget = 4096;
    // Twenty elements are cut to sixteen; below, forty keys are cut to thirty-two, ending at k31
    // in key order.
    EXPECT_EQ(compact_json_value(wide_array, 0, budget).size(), 16u);
    budget = 4096;
    const auto object = compact_json_value(wide_object, 0, budget);
    EXPECT_EQ(object.size(), 32u);
    EXPECT_TRUE(object.contains("k31"));
    EXPECT_FALSE(object.contains("k32"));
}

// Known keys match exactly and case-sensitively. evidence, full_text and url are not among them,
// so rebuilding handles them separately.
TEST(Evidence, KnownPayloadKeys) {
    for (const char* key : {"id", "type", "path", "page_id", "filename", "copy_count", "fused_score",
                            "original_metadata", "live_identity_from"})
        EXPECT_TRUE(is_known_payload_key(key)) << key;
    for (const char* key : {"evidence", "full_text", "ID", "url"})
        EXPECT_FALSE(is_known_payload_key(key)) << key;
}

// Each chunk loses text it shares with the chunks kept before it. A shared run of 40 bytes at its
// start or end is cut, while one of 31 bytes is kept. A chunk whose normalised text lies inside a
// kept one is dropped, as is a blank chunk. Matching ignores differences in white space, but the
// cut lands at the matching place in the original text.
TEST(Evidence, StripsOverlapsBetweenConsecutiveChunks) {
    const std::string head = "Alpha bravo charlie delta echo foxtrot ";     // 39 bytes
    const std::string tail40 = "golf hotel india juliet kilo lima mike n";  // 40 bytes
    const std::string more40 = "november oscar papa quebec romeo sierra.";
    const std::string a = head + tail40;
    using Texts = std::vector<std::string>;
    struct Case {
        Texts chunks;
        Texts expected;
        const char* why;
    };
    const Case cases[] = {
        {{a, tail40 + "ovember oscar"}, {a, "ovember oscar"}, "40 shared bytes cut from the start"},
        {{a, tail40.substr(9) + " papa quebec"},
         {a, tail40.substr(9) + " papa quebec"},
         "31 shared bytes kept"},
        {{a, "zulu yankee " + a.substr(0, 40)}, {a, "zulu yankee "}, "shared bytes cut from the end"},
        {{a, "golf   hotel\n\nindia juliet kilo lima mike n  ovember"},
         {a, "  ovember"},
         "white space runs map back to the original text"},
        {{a, "charlie   delta\techo"}, {a}, "contained after normalising"},
        {{a, " \n "}, {a}, "blank chunk left out"},
        {{a, tail40 + more40, more40 + " end"}, {a, more40, " end"}, "compared with every kept text"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_evidence_overlaps([&] {
                      std::vector<EvidenceItem> items;
                      for (const auto& text : c.chunks) items.push_back(item(text));
                      return items;
                  }()),
                  c.expected)
            << c.why;
}

// Highly repetitive text still strips correctly. The 8000 leading 'a' bytes of b lie inside a, so
// only the 100 'b' bytes remain.
TEST(Evidence, OverlapOfRepetitiveChunks) {
    const std::string a(8192, 'a');
    const std::string b = std::string(8000, 'a') + std::string(100, 'b');
    EXPECT_EQ(strip_evidence_overlaps({item(a), item(b)}),
              (std::vector<std::string>{a, std::string(100, 'b')}));
}

}  // namespace
}  // namespace orvik::connectors
