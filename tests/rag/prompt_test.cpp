#include "rag/prompt.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "llm/reply_text.hpp"
#include "rag/budget.hpp"

namespace orvik::rag {
namespace {

// Settings whose input budget B is `input` for a request without maxTokens
// (reserve 100, margin 256).
config::AppConfig budget_of(std::uint64_t input, std::size_t context_chars = 24000) {
    auto config = config::default_app_config();
    config.rag_output_reserve_tokens = 100;
    config.rag_safety_margin_tokens = 256;
    config.model_context_tokens = input + 356;
    config.ask_context_chars = context_chars;
    return config;
}

// The bytes left after the probe for a request with query "q" and no partial note.
constexpr std::uint64_t kProbe = 6 + 883 + 4 + 1 + 320;

RagRequest ask(std::string query = "q") {
    RagRequest request;
    request.query = std::move(query);
    return request;
}

EvidenceCandidate candidate(std::string title, std::optional<std::string> evidence, std::string snippet = "s",
                            std::vector<std::string> passages = {}) {
    EvidenceCandidate c;
    c.source.title = std::move(title);
    c.source.source_type = "paperless";
    c.source.snippet = std::move(snippet);
    c.evidence_text = std::move(evidence);
    c.passages = std::move(passages);
    return c;
}

std::vector<std::size_t> evidence_sizes(const AssembledPrompt& prompt) {
    std::vector<std::size_t> sizes;
    for (const auto& source : prompt.sources) sizes.push_back(llm::count_chars(source.snippet));
    return sizes;
}

TEST(AnswerPrompt, FairSharesThenLeftoversToTheFirstCited) {
    struct Case {
        const char* name;
        std::vector<std::size_t> lengths;
        std::vector<std::size_t> packed;
    };
    const Case cases[] = {
        // 6000 characters: 2000 for the first; it uses 500, so 5500 / 2 for the second.
        {"a short first source leaves more to the others", {500, 5000, 5000}, {500, 2750, 2750}},
        // Pass 1 gives 2000, 2000 and 100; the 1900 left all go to the first.
        {"leftovers go to the first cited", {5000, 5000, 100}, {3900, 2000, 100}},
        {"everything fits", {10, 20, 30}, {10, 20, 30}},
    };
    for (const auto& c : cases) {
        std::vector<EvidenceCandidate> candidates;
        for (std::size_t i = 0; i < c.lengths.size(); ++i)
            candidates.push_back(candidate(fmt::format("T{}", i), std::string(c.lengths[i], 'a' + i)));
        auto prompt =
            assemble_answer_prompt(ask(), budget_of(1'000'000, 6000), RetrievalStatus::Complete, candidates);
        ASSERT_TRUE(prompt) << c.name << ": " << prompt.error();
        EXPECT_EQ(evidence_sizes(*prompt), c.packed) << c.name;
        std::size_t total = 0;
        for (auto n : c.packed) total += n;
        EXPECT_EQ(prompt->evidence_chars, total) << c.name;
    }
}

TEST(AnswerPrompt, SummaryModePacksAtMost6000Characters) {
    auto request = ask();
    request.mode = RagMode::Summary;
    request.history = std::vector<llm::ChatMessage>{{"user", "earlier"}};
    auto config = budget_of(1'000'000, 24000);
    std::vector<EvidenceCandidate> candidates = {candidate("A", std::string(9000, 'x'))};
    auto prompt = assemble_answer_prompt(request, config, RetrievalStatus::Complete, candidates);
    ASSERT_TRUE(prompt) << prompt.error();
    EXPECT_EQ(prompt->evidence_chars, 6000u);
    // No history in summary mode.
    ASSERT_EQ(prompt->messages.size(), 2u);
    EXPECT_EQ(prompt->output_reserve, 100u);
}

TEST(AnswerPrompt, CitationNumbersHaveNoGaps) {
    std::vector<EvidenceCandidate> candidates = {
        candidate("First", "alpha"),
        candidate("Blank", " \n\t "),
        candidate("Packed from its snippet", std::nullopt, "snippet text"),
        candidate("Blank snippet", std::nullopt, "  "),
        candidate("Last", "omega"),
    };
    auto prompt = assemble_answer_prompt(ask(), budget_of(100'000), RetrievalStatus::Complete, candidates);
    ASSERT_TRUE(prompt) << prompt.error();
    ASSERT_EQ(prompt->sources.size(), 3u);
    EXPECT_EQ(prompt->sources[0].title, "First");
    EXPECT_EQ(prompt->sources[1].title, "Packed from its snippet");
    EXPECT_EQ(prompt->sources[1].snippet, "snippet text");
    EXPECT_EQ(prompt->sources[2].title, "Last");

    const auto& system = prompt->messages.front().content;
    EXPECT_TRUE(
        system.ends_with("\n[1] First (from: paperless)\nalpha\n"
                         "\n[2] Packed from its snippet (from: paperless)\nsnippet text\n"
                         "\n[3] Last (from: paperless)\nomega\n"))
        << system;
    EXPECT_TRUE(system.starts_with(build_grounded_system_prompt(false)));
    EXPECT_EQ(prompt->messages.back().role, "user");
    EXPECT_EQ(prompt->messages.back().content, "q");
}

TEST(AnswerPrompt, PassagesFollowTheirSourceBehindASeparator) {
    std::vector<EvidenceCandidate> candidates = {
        candidate("A", "first", "s", {"second", "   ", "third"}),
        candidate("B", "other"),
    };
    auto prompt = assemble_answer_prompt(ask(), budget_of(100'000), RetrievalStatus::Complete, candidates);
    ASSERT_TRUE(prompt) << prompt.error();
    ASSERT_EQ(prompt->sources.size(), 2u);
    // The blank passage gets no separator.
    EXPECT_EQ(prompt->sources[0].snippet, "first\n...\nsecond\n...\nthird");
    EXPECT_EQ(prompt->sources[1].snippet, "other");
}

TEST(AnswerPrompt, StylePreferencesWithinTheirLimit) {
    const std::string header =
        "\nUser style preferences (apply only when consistent with the source and citation rules):\n";
    ASSERT_EQ(header.size(), 89u);
    struct Case {
        const char* name;
        std::uint64_t remaining;
        std::string style;
        std::size_t added;  // bytes of style text appended
    };
    const Case cases[] = {
        {"large budget caps at 4000 bytes", 100'000, std::string(5000, 's'), 4000},
        {"355 bytes left adds nothing", 355, "Be brief.", 0},
        {"356 bytes left gives a limit of 0", 356, "Be brief.", 0},
        {"360 bytes left gives one byte", 360, "Be brief.", 1},
        {"blank style adds nothing", 100'000, "  \n ", 0},
        {"untrimmed text is cut, not trimmed", 100'000, "  Be brief.", 11},
    };
    for (const auto& c : cases) {
        auto request = ask();
        request.system_prompt = c.style;
        auto prompt =
            assemble_answer_prompt(request, budget_of(kProbe + c.remaining), RetrievalStatus::Complete, {});
        ASSERT_TRUE(prompt) << c.name << ": " << prompt.error();
        const auto& system = prompt->messages.front().content;
        if (c.added == 0) {
            EXPECT_EQ(system, build_grounded_system_prompt(false)) << c.name;
        } else {
            EXPECT_EQ(system, build_grounded_system_prompt(false) + header + c.style.substr(0, c.added))
                << c.name;
        }
    }
}

TEST(AnswerPrompt, HistoryNewestFirstWithinBudget) {
    auto request = ask();
    std::vector<llm::ChatMessage> history;
    history.push_back({"system", "never"});
    for (int i = 0; i < 40; ++i)
        history.push_back({i % 2 ? "assistant" : "user", fmt::format("turn {:02}", i)});
    history.push_back({"tool", "never either"});
    request.history = history;

    auto all = assemble_answer_prompt(request, budget_of(100'000), RetrievalStatus::Complete, {});
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->messages.size(), 34u);  // system, 32 turns, user
    EXPECT_EQ(all->messages[1].content, "turn 08");
    EXPECT_EQ(all->messages[32].content, "turn 39");

    // Each turn costs role + 7 + 32 bytes: 43 ("user") or 48 ("assistant").
    // 110 bytes hold turn 39 (assistant, 48) and turn 38 (user, 43), not 37.
    auto tight = assemble_answer_prompt(request, budget_of(kProbe + 110), RetrievalStatus::Complete, {});
    ASSERT_TRUE(tight) << tight.error();
    ASSERT_EQ(tight->messages.size(), 4u);
    EXPECT_EQ(tight->messages[1].content, "turn 38");
    EXPECT_EQ(tight->messages[2].content, "turn 39");
}

TEST(AnswerPrompt, Refusals) {
    // B = 30720 with maxTokens 1024: questions up to 29507 bytes pass the
    // first check; the partial note takes 114 bytes more.
    auto config = config::default_app_config();
    auto request = ask(std::string(29400, 'q'));
    request.max_tokens = 1024;
    ASSERT_TRUE(check_question_budget(request, config));
    auto complete = assemble_answer_prompt(request, config, RetrievalStatus::Complete, {});
    EXPECT_TRUE(complete) << complete.error();
    for (auto status : {RetrievalStatus::PartialFailure, RetrievalStatus::Unreported}) {
        auto partial = assemble_answer_prompt(request, config, status, {});
        ASSERT_FALSE(partial);
        EXPECT_EQ(partial.error(), kQuestionWithStatusTooLongText);
    }

    std::vector<EvidenceCandidate> blanks = {candidate("A", " "), candidate("B", std::nullopt, "")};
    auto none_fit = assemble_answer_prompt(ask(), budget_of(100'000), RetrievalStatus::Complete, blanks);
    ASSERT_FALSE(none_fit);
    EXPECT_EQ(none_fit.error(), kEvidenceCannotFitText);

    // The header alone ("\n[1] A (from: paperless)\n", 25 bytes) and its line feed do not fit.
    std::vector<EvidenceCandidate> one = {candidate("A", "text")};
    auto tight = assemble_answer_prompt(ask(), budget_of(kProbe + 26), RetrievalStatus::Complete, one);
    ASSERT_FALSE(tight);
    EXPECT_EQ(tight.error(), kEvidenceCannotFitText);
    auto just = assemble_answer_prompt(ask(), budget_of(kProbe + 27), RetrievalStatus::Complete, one);
    ASSERT_TRUE(just) << just.error();
    EXPECT_EQ(just->sources.at(0).snippet, "t");

    auto zero = ask();
    zero.max_tokens = 0;
    auto invalid = assemble_answer_prompt(zero, config, RetrievalStatus::Complete, {});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), kInvalidBudgetText);
}

TEST(AnswerPrompt, PartialStatusCarriesTheNote) {
    for (auto [status, partial] : {std::pair{RetrievalStatus::Complete, false},
                                   {RetrievalStatus::Empty, false},
                                   {RetrievalStatus::PartialFailure, true},
                                   {RetrievalStatus::Unreported, true}}) {
        auto prompt = assemble_answer_prompt(ask(), budget_of(100'000), status, {candidate("A", "x")});
        ASSERT_TRUE(prompt) << prompt.error();
        EXPECT_TRUE(prompt->messages.front().content.starts_with(build_grounded_system_prompt(partial)));
        EXPECT_EQ(prompt->prompt_bytes, prompt_bytes(prompt->messages));
        EXPECT_EQ(prompt->prompt_tokens_upper_bound, prompt_token_upper_bound(prompt->messages));
    }
}

TEST(AnswerPrompt, EvidenceCharactersAreCharactersNotBytes) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "\xC3\xA9";  // é
    auto prompt = assemble_answer_prompt(ask(), budget_of(100'000, 60), RetrievalStatus::Complete,
                                         {candidate("A", text)});
    ASSERT_TRUE(prompt) << prompt.error();
    EXPECT_EQ(prompt->evidence_chars, 60u);
    EXPECT_EQ(prompt->sources[0].snippet.size(), 120u);
}

// Whatever the candidates, history, style and budget, the packed prompt stays
// within the input budget and the character allowance, and cites 1, 2, 3...
TEST(AnswerPrompt, PackedPromptNeverExceedsTheBudget) {
    std::mt19937 random(20240611);
    auto pick = [&](std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(random);
    };
    const std::vector<std::string> alphabet = {"a", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                               "\n"};
    auto text = [&](std::size_t max_chars) {
        std::string s;
        for (std::size_t n = pick(0, max_chars); n > 0; --n) s += alphabet[pick(0, alphabet.size() - 1)];
        return s;
    };
    int packed_rounds = 0;
    for (int round = 0; round < 400; ++round) {
        const std::uint64_t input = pick(kProbe - 20, 20'000);
        auto config = budget_of(input, pick(0, 5000));
        auto request = ask(text(40));
        if (pick(0, 1)) request.mode = RagMode::Summary;
        if (pick(0, 1)) request.system_prompt = text(3000);
        if (pick(0, 1)) {
            std::vector<llm::ChatMessage> history;
            for (std::size_t n = pick(0, 50); n > 0; --n)
                history.push_back({pick(0, 3) ? (pick(0, 1) ? "user" : "assistant") : "system", text(300)});
            request.history = history;
        }
        std::vector<EvidenceCandidate> candidates;
        for (std::size_t n = pick(0, 10); n > 0; --n) {
            std::vector<std::string> passages;
            for (std::size_t p = pick(0, 3); p > 0; --p) passages.push_back(text(800));
            candidates.push_back(candidate(text(30), pick(0, 3) ? std::optional(text(3000)) : std::nullopt,
                                           text(3000), passages));
        }
        auto status = pick(0, 1) ? RetrievalStatus::Complete : RetrievalStatus::PartialFailure;
        auto budget = compute_rag_budget(request, config);
        ASSERT_TRUE(budget);
        auto prompt = assemble_answer_prompt(request, config, status, candidates);
        if (!prompt) continue;  // refusals are covered above
        if (!prompt->sources.empty()) ++packed_rounds;
        EXPECT_LE(prompt->prompt_tokens_upper_bound, budget->input) << "round " << round;
        const std::size_t allowance =
            request.mode == RagMode::Summary ? kSummaryContextChars : config.ask_context_chars;
        EXPECT_LE(prompt->evidence_chars, allowance) << "round " << round;
        const auto& system = prompt->messages.front().content;
        for (std::size_t n = 1; n <= prompt->sources.size(); ++n) {
            const auto& source = prompt->sources[n - 1];
            EXPECT_NE(system.find(fmt::format("\n[{}] {} (from: {})\n{}\n", n, source.title,
                                              source.source_type, source.snippet)),
                      std::string::npos)
                << "round " << round << " source " << n;
        }
        EXPECT_EQ(system.find(fmt::format("\n[{}] ", prompt->sources.size() + 1)), std::string::npos)
            << "round " << round;
    }
    // The rounds must mostly reach the packing, or the property says little.
    EXPECT_GT(packed_rounds, 150);
}

connectors::SearchResult hit(std::string title, std::string snippet,
                             nlohmann::json metadata = nlohmann::json::object()) {
    return {"bookstack", std::move(title),   std::move(snippet), "http://127.0.0.1/books/page",
            0.75,        std::move(metadata)};
}

TEST(EvidenceCandidates, BuiltFromTheHitsInOrder) {
    std::vector<connectors::SearchResult> hits;
    hits.push_back(hit("Blank", "   "));
    for (int i = 0; i < 9; ++i) hits.push_back(hit(fmt::format("Hit {}", i), fmt::format("snippet {}", i)));
    auto candidates = build_evidence_candidates(hits);
    ASSERT_TRUE(candidates) << candidates.error();
    ASSERT_EQ(candidates->size(), 8u);
    const auto& first = candidates->front();
    EXPECT_EQ(first.source.title, "Hit 0");
    EXPECT_EQ(first.source.snippet, "snippet 0");
    // The first evidence text is the snippet itself: no evidence text of its own.
    EXPECT_FALSE(first.evidence_text);
    EXPECT_EQ(first.source.url, "http://127.0.0.1/books/page");
    EXPECT_EQ(first.source.relevance_score, 0.75);
    EXPECT_EQ(first.source.source_type, "bookstack");
    EXPECT_TRUE(first.source.document_key);
    EXPECT_EQ(candidates->back().source.title, "Hit 7");
}

TEST(EvidenceCandidates, StoredEvidenceAndPassages) {
    nlohmann::json evidence = nlohmann::json::array();
    evidence.push_back({{"document_key", "doc:1"},
                        {"chunk_id", "c1"},
                        {"text", "First chunk."},
                        {"source", "qdrant:bookstack"}});
    evidence.push_back({{"document_key", "doc:1"},
                        {"chunk_id", "c2"},
                        {"text", "Second chunk."},
                        {"source", "qdrant:bookstack"}});
    auto candidates = build_evidence_candidates({hit("Doc", "First chunk.", {{"evidence", evidence}}),
                                                 hit("Full", "short", {{"full_text", "The whole text."}})});
    ASSERT_TRUE(candidates) << candidates.error();
    ASSERT_EQ(candidates->size(), 2u);
    EXPECT_FALSE((*candidates)[0].evidence_text);
    EXPECT_EQ((*candidates)[0].passages, std::vector<std::string>{"Second chunk."});
    EXPECT_EQ((*candidates)[0].source.document_key, "doc:1");
    EXPECT_EQ((*candidates)[1].evidence_text, "The whole text.");
    EXPECT_EQ((*candidates)[1].source.snippet, "short");
}

TEST(EvidenceCandidates, LongFieldsAreCut) {
    std::string long_snippet(10000, 'x');
    auto hit_with_long_fields = hit(std::string(2000, 't'), long_snippet);
    hit_with_long_fields.source = std::string(300, 'k');
    std::size_t position = 0;
    std::vector<connectors::SearchResult> hits = {hit_with_long_fields};
    auto candidate = next_rag_evidence(hits, position);
    ASSERT_TRUE(candidate);
    EXPECT_EQ(position, 1u);
    EXPECT_EQ(candidate->source.title.size(), 1024u);
    EXPECT_EQ(candidate->source.source_type.size(), 256u);
    EXPECT_EQ(candidate->source.snippet.size(), 8192u);
    EXPECT_FALSE(next_rag_evidence(hits, position));
}

}  // namespace
}  // namespace orvik::rag
