#include "rag/pipeline.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/request_context.hpp"
#include "llm/reply_text.hpp"
#include "rag/budget.hpp"
#include "rag/prompt.hpp"
#include "support/fake_anthropic.hpp"
#include "support/fake_openai.hpp"
#include "support/scripted_connector.hpp"

namespace orvik::rag {
namespace {

using namespace std::chrono_literals;
using connectors::SourceOutcome;
using connectors::SourceStatus;
using nlohmann::json;
using test::scripted;
using test::scripted_hit;
using testing::FakeOpenAi;
using testing::Reply;

// One pipeline run against a fake model, with the events it sends.
struct PipelineRun {
    FakeOpenAi model;
    std::shared_ptr<test::RecordingEvents> events = std::make_shared<test::RecordingEvents>();
    std::shared_ptr<connectors::ConnectorRegistry> registry = test::scripted_registry({});
    config::AppConfig settings = config::default_app_config();
    RagRequest request;
    std::optional<core::RequestContext> context;

    PipelineRun() {
        request.provider = llm::LlmProvider::OpenAICompatible;
        request.base_url = model.base_url();
        request.model = "answer-model";
    }

    Result<RagAnswer> go(bool stream = true, const std::string& id = "stream-1") {
        context = core::new_request_context(id, 90s);
        core::RequestContextScope scope(*context);
        std::optional<StreamTarget> target;
        if (stream) target = StreamTarget{id, events};
        return run_rag_pipeline(target, request, *registry, settings);
    }

    std::vector<std::string> data_of(const std::string& event) const {
        std::vector<std::string> out;
        for (const auto& payload : events->payloads(event)) out.push_back(payload["data"].get<std::string>());
        return out;
    }
    std::vector<std::string> statuses() const { return data_of("rag-status-stream-1"); }
    std::vector<std::string> tokens() const { return data_of("rag-token-stream-1"); }
};

// A summary request over the page's own results.
void summarise(PipelineRun& run, std::vector<connectors::SearchResult> hits,
               std::vector<SourceOutcome> outcomes) {
    run.request.query = "Summarise these results";
    run.request.mode = RagMode::Summary;
    run.request.provided_results = std::move(hits);
    run.request.provided_outcomes = std::move(outcomes);
}

SourceOutcome outcome(std::string id, SourceStatus status) { return {std::move(id), {}, std::move(status)}; }

connectors::SearchResult scored_hit(std::string title, std::string snippet, std::optional<double> fused) {
    json metadata = json::object();
    if (fused) metadata["fused_score"] = *fused;
    return scripted_hit("paperless", std::move(title), std::move(snippet), std::nullopt, 0.5, metadata);
}

TEST(AnswerPipeline, AskWithHistoryRewritesSearchesPacksAndStreams) {
    PipelineRun run;
    test::SourceScript invoices;
    invoices.hits = {
        scripted_hit("paperless", "Invoice March", "Invoice of March 2023: 120 EUR, due on 31 March.",
                     "http://127.0.0.1:9/d/1", 0.9),
        scripted_hit("paperless", "Empty scan", "   ", "http://127.0.0.1:9/d/2", 0.8),
        scripted_hit("paperless", "Invoice April", "Invoice of April 2023: 80 EUR, paid.",
                     "http://127.0.0.1:9/d/3", 0.7),
    };
    auto paperless = scripted("paperless", invoices);
    auto obsidian = scripted("obsidian");
    run.registry = test::scripted_registry({paperless, obsidian});
    run.request.connector_ids = {"paperless", "obsidian"};
    run.request.query = "tell me more";
    run.request.history = std::vector<llm::ChatMessage>{{"system", "ignored"},
                                                        {"user", "Which invoices came in 2023?"},
                                                        {"assistant", "Two invoices [1][2]."}};
    run.model.reply_whole(R"({"standalone_query":"  invoices 2023  "})");
    run.model.reply_stream({"Two ", "invoices: ", "March [1] and April [2]."}, 7);

    auto answer = run.go();
    ASSERT_TRUE(answer) << answer.error();

    // The rewrite: the same model, temperature 0, 400 tokens, the schema.
    auto requests = run.model.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto helper = testing::body_json(requests[0]);
    EXPECT_EQ(helper["temperature"], 0.0);
    EXPECT_EQ(helper["max_tokens"], 400);
    EXPECT_EQ(helper["model"], "answer-model");
    ASSERT_EQ(helper["messages"].size(), 4u);
    EXPECT_EQ(helper["messages"][0]["content"].get<std::string>().size(), 414u);
    EXPECT_EQ(helper["messages"][1]["content"], "Which invoices came in 2023?");
    EXPECT_EQ(helper["messages"][3]["content"], "Latest message: tell me more");
    EXPECT_EQ(helper["response_format"]["json_schema"]["schema"]["required"],
              json::array({"standalone_query"}));

    // The search got the trimmed rewrite (as keywords).
    EXPECT_EQ(paperless->queries(), std::vector<std::string>{"invoices 2023"});
    EXPECT_EQ(answer->retrieval_query, "invoices 2023");

    // The generation: the whole budget's reserve, the packed prompt, the history.
    auto generation = testing::body_json(requests[1]);
    EXPECT_EQ(generation["stream"], true);
    EXPECT_EQ(generation["max_tokens"], 4096);
    const auto& messages = generation["messages"];
    ASSERT_EQ(messages.size(), 4u);
    const auto system = messages[0]["content"].get<std::string>();
    EXPECT_TRUE(system.starts_with(build_grounded_system_prompt(false)));
    EXPECT_NE(system.find("\n[1] Invoice March (from: paperless)\nInvoice of March 2023"), std::string::npos)
        << system;
    EXPECT_NE(system.find("\n[2] Invoice April (from: paperless)\nInvoice of April 2023"), std::string::npos);
    EXPECT_EQ(system.find("[3]"), std::string::npos);
    EXPECT_EQ(messages[1], json({{"content", "Which invoices came in 2023?"}, {"role", "user"}}));
    EXPECT_EQ(messages[2]["role"], "assistant");
    EXPECT_EQ(messages[3], json({{"content", "tell me more"}, {"role", "user"}}));

    EXPECT_EQ(run.statuses(), (std::vector<std::string>{"searching", "generating", "done"}));
    auto tokens = run.tokens();
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.back(), "Two invoices: March [1] and April [2].");
    for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_TRUE(tokens[i].starts_with(tokens[i - 1]));
    for (const auto& event : run.events->events())
        if (event.name.starts_with("rag-")) {
            EXPECT_EQ(event.payload["requestId"], "stream-1") << event.name;
        }

    // Events in their order: search events, sources, then the generation.
    std::vector<std::string> order;
    for (const auto& event : run.events->events())
        if (order.empty() || order.back() != event.name) order.push_back(event.name);
    auto position = [&](const std::string& name) {
        return std::find(order.begin(), order.end(), name) - order.begin();
    };
    EXPECT_LT(position("search:source_done"), position("rag-sources-stream-1"));
    EXPECT_LT(position("rag-sources-stream-1"), position("rag-token-stream-1"));

    auto sources = run.events->payloads("rag-sources-stream-1");
    ASSERT_EQ(sources.size(), 1u);
    ASSERT_EQ(sources[0]["data"].size(), 2u);
    EXPECT_EQ(sources[0]["data"][0].dump().substr(0, 15), R"({"documentKey":)");
    EXPECT_EQ(sources[0]["data"][0]["title"], "Invoice March");

    EXPECT_EQ(answer->answer, "Two invoices: March [1] and April [2].");
    ASSERT_EQ(answer->sources.size(), 2u);
    EXPECT_EQ(answer->sources[0].url, "http://127.0.0.1:9/d/1");
    EXPECT_EQ(answer->sources[1].title, "Invoice April");
    EXPECT_EQ(answer->search_results_count, 3u);
    EXPECT_EQ(answer->retrieval_status, RetrievalStatus::Complete);
    EXPECT_NE(answer->grounding, Grounding::None);
    ASSERT_EQ(answer->outcomes.size(), 2u);
    // Sorted by connector id.
    EXPECT_EQ(answer->outcomes[0].connector_id, "obsidian");
    EXPECT_EQ(answer->outcomes[0].status, SourceStatus::empty());
    EXPECT_EQ(answer->outcomes[1].status, SourceStatus::success(3));
    EXPECT_EQ(answer->context_chars_used, answer->usage.evidence_chars);
    EXPECT_EQ(answer->usage.evidence_chars,
              llm::count_chars(answer->sources[0].snippet) + llm::count_chars(answer->sources[1].snippet));
    EXPECT_GT(answer->usage.prompt_bytes, system.size());
    EXPECT_GT(answer->usage.prompt_tokens_upper_bound, answer->usage.prompt_bytes);

    auto timings = core::stage_timings(*run.context);
    for (const char* stage : {"helper", "retrieval", "assembly", "generation", "first_token"})
        EXPECT_TRUE(timings.contains(stage)) << stage;
}

TEST(AnswerPipeline, SummaryAnswersFromTheProvidedResults) {
    PipelineRun run;
    auto paperless = scripted("paperless");
    run.registry = test::scripted_registry({paperless});
    summarise(run, {scored_hit("Report", std::string(9000, 'r'), 0.9)},
              {outcome("paperless", SourceStatus::success(1))});
    run.request.connector_ids = {"paperless"};
    run.request.history = std::vector<llm::ChatMessage>{{"user", "earlier question"}};
    run.request.max_tokens = 2000;
    run.model.reply_stream({"Summary [1]."});

    auto answer = run.go();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(paperless->queries().empty());
    auto requests = run.model.requests();
    ASSERT_EQ(requests.size(), 1u);  // no rewrite
    auto body = testing::body_json(requests[0]);
    EXPECT_EQ(body["max_tokens"], 512);
    EXPECT_EQ(body["messages"].size(), 2u);  // no history in summary mode
    EXPECT_EQ(answer->retrieval_query, "Summarise these results");
    EXPECT_EQ(answer->usage.evidence_chars, 6000u);
    EXPECT_EQ(answer->search_results_count, 1u);
    EXPECT_EQ(answer->grounding, Grounding::Grounded);
    EXPECT_EQ(run.statuses(), (std::vector<std::string>{"searching", "generating", "done"}));
}

TEST(AnswerPipeline, GateDecidesWhetherTheModelIsAsked) {
    const auto evidence = scored_hit("Doc", "Some evidence.", 0.9);
    const auto blank = scored_hit("Blank", "  ", 0.9);
    struct Case {
        const char* name;
        std::vector<connectors::SearchResult> hits;
        std::vector<SourceOutcome> outcomes;
        bool allow_ungrounded;
        std::string word;
        bool asked;
        RetrievalStatus status;
        bool partial_note;
    };
    const Case cases[] = {
        {"every source failed",
         {},
         {outcome("a", SourceStatus::error("x")), outcome("b", SourceStatus::timeout())},
         false,
         "retrieval_failed",
         false,
         RetrievalStatus::Failed,
         false},
        {"query rejected",
         {},
         {outcome("a", SourceStatus::empty()), outcome("b", SourceStatus::gate_rejected())},
         true,
         "gate_rejected",
         false,
         RetrievalStatus::GateRejected,
         false},
        {"hits without evidence",
         {blank},
         {outcome("a", SourceStatus::success(1))},
         false,
         "no_sources",
         false,
         RetrievalStatus::Empty,
         false},
        {"nothing found",
         {},
         {outcome("a", SourceStatus::empty())},
         false,
         "no_sources",
         false,
         RetrievalStatus::Empty,
         false},
        {"no evidence, partial",
         {blank},
         {outcome("a", SourceStatus::error("x")), outcome("b", SourceStatus::success(1))},
         true,
         "retrieval_partial",
         false,
         RetrievalStatus::PartialFailure,
         false},
        {"no evidence, unreported",
         {},
         {},
         false,
         "retrieval_unreported",
         false,
         RetrievalStatus::Unreported,
         false},
        {"ungrounded allowed, unreported",
         {},
         {},
         true,
         "retrieval_unreported",
         false,
         RetrievalStatus::Unreported,
         false},
        {"ungrounded allowed, empty",
         {},
         {outcome("a", SourceStatus::empty())},
         true,
         "generating",
         true,
         RetrievalStatus::Empty,
         false},
        {"evidence, partial",
         {evidence},
         {outcome("a", SourceStatus::error("x"))},
         false,
         "generating_partial",
         true,
         RetrievalStatus::PartialFailure,
         true},
        {"evidence, unreported",
         {evidence},
         {},
         false,
         "generating",
         true,
         RetrievalStatus::Unreported,
         true},
        {"evidence, complete",
         {evidence},
         {outcome("a", SourceStatus::success(1))},
         false,
         "generating",
         true,
         RetrievalStatus::Complete,
         false},
    };
    for (const auto& c : cases) {
        PipelineRun run;
        summarise(run, c.hits, c.outcomes);
        run.request.allow_ungrounded = c.allow_ungrounded;
        if (c.asked) run.model.reply_stream({"An answer."});
        auto answer = run.go();
        ASSERT_TRUE(answer) << c.name << ": " << answer.error();
        std::vector<std::string> words = {"searching", c.word};
        if (c.asked) words.push_back("done");
        EXPECT_EQ(run.statuses(), words) << c.name;
        // The sources are sent before the gate, also when the model is not asked.
        EXPECT_EQ(run.events->payloads("rag-sources-stream-1").size(), 1u) << c.name;
        EXPECT_EQ(run.model.request_count(), c.asked ? 1u : 0u) << c.name;
        EXPECT_EQ(answer->retrieval_status, c.status) << c.name;
        EXPECT_EQ(answer->search_results_count, c.hits.size()) << c.name;
        EXPECT_EQ(answer->outcomes, c.outcomes) << c.name;
        if (c.asked) {
            EXPECT_EQ(answer->answer, "An answer.") << c.name;
            auto system =
                testing::body_json(run.model.requests().at(0))["messages"][0]["content"].get<std::string>();
            EXPECT_EQ(system.starts_with(build_grounded_system_prompt(true)), c.partial_note) << c.name;
        } else {
            EXPECT_EQ(answer->answer, "") << c.name;
            EXPECT_TRUE(answer->sources.empty()) << c.name;
            EXPECT_EQ(answer->grounding, Grounding::None) << c.name;
            EXPECT_EQ(answer->context_chars_used, 0u) << c.name;
            EXPECT_EQ(answer->usage, RagUsage{}) << c.name;
            EXPECT_TRUE(run.tokens().empty()) << c.name;
        }
    }
}

TEST(AnswerPipeline, GroundingFollowsTheFirstHitWithText) {
    struct Case {
        const char* name;
        std::vector<connectors::SearchResult> hits;
        Grounding grounding;
    };
    const Case cases[] = {
        {"exactly 0.55", {scored_hit("A", "text", 0.55)}, Grounding::Grounded},
        {"just below", {scored_hit("A", "text", 0.5499)}, Grounding::Weak},
        {"an integer score", {scored_hit("A", "text", 1)}, Grounding::Grounded},
        {"no score on the first hit with text",
         {scored_hit("A", "text", std::nullopt), scored_hit("B", "t", 0.2)},
         Grounding::Grounded},
        {"a blank first hit is passed over",
         {scored_hit("A", " ", 0.9), scored_hit("B", "text", 0.3)},
         Grounding::Weak},
    };
    for (const auto& c : cases) {
        PipelineRun run;
        summarise(run, c.hits, {outcome("paperless", SourceStatus::success(1))});
        run.model.reply_stream({"ok"});
        auto answer = run.go();
        ASSERT_TRUE(answer) << c.name << ": " << answer.error();
        EXPECT_EQ(answer->grounding, c.grounding) << c.name;
    }
}

TEST(AnswerPipeline, WithoutAStreamTargetNothingIsSent) {
    PipelineRun run;
    summarise(run, {scored_hit("A", "text", 0.9)}, {outcome("paperless", SourceStatus::success(1))});
    run.model.reply_whole("<think>x</think>Whole answer.");
    auto answer = run.go(false);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->answer, "Whole answer.");
    EXPECT_TRUE(run.events->events().empty());
    EXPECT_EQ(testing::body_json(run.model.requests().at(0))["stream"], false);
}

TEST(AnswerPipeline, FailuresEndTheRequest) {
    {
        PipelineRun run;
        summarise(run, {}, {});
        auto answer = run_rag_pipeline(std::nullopt, run.request, *run.registry, run.settings);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), kMissingContextText);
    }
    {
        // A failed budget check comes before "searching" and any search.
        PipelineRun run;
        auto paperless = scripted("paperless");
        run.registry = test::scripted_registry({paperless});
        run.request.connector_ids = {"paperless"};
        run.request.query = "q";
        run.request.max_tokens = 0;
        auto answer = run.go();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), kInvalidBudgetText);
        EXPECT_TRUE(run.events->events().empty());
        EXPECT_TRUE(paperless->queries().empty());
    }
    {
        PipelineRun run;
        summarise(run, {scored_hit("A", "text", 0.9)}, {outcome("paperless", SourceStatus::success(1))});
        run.model.enqueue(Reply::text(500, "boom"));
        auto answer = run.go();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "LLM HTTP 500 Internal Server Error: boom");
        EXPECT_EQ(run.statuses(), (std::vector<std::string>{"searching", "generating"}));
    }
    {
        PipelineRun run;
        summarise(run, {scored_hit("A", "text", 0.9)}, {outcome("paperless", SourceStatus::success(1))});
        run.request.provider = llm::LlmProvider::Anthropic;
        auto answer = run.go();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "Anthropic API key is required. Add your API key in Settings.");
    }
}

TEST(AnswerPipeline, AnthropicStreamsToo) {
    testing::FakeAnthropic model;
    PipelineRun run;
    summarise(run, {scored_hit("A", "text", 0.9)}, {outcome("paperless", SourceStatus::success(1))});
    run.request.provider = llm::LlmProvider::Anthropic;
    run.request.base_url = model.base_url();
    run.request.api_key = "sk-ant-test";
    model.reply_stream({"From ", "Anthropic."});
    auto answer = run.go();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->answer, "From Anthropic.");
    EXPECT_EQ(run.tokens().back(), "From Anthropic.");
    auto body = testing::body_json(model.requests().at(0));
    EXPECT_EQ(body["max_tokens"], 512);
    EXPECT_TRUE(body["system"].get<std::string>().starts_with(build_grounded_system_prompt(false)));
}

}  // namespace
}  // namespace orvik::rag
