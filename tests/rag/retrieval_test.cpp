/*
 * Tests for is_follow_up_query and condense_and_retrieve, which pick the search query from the
 * question, the history and the page's retrieval context, then search the chosen connectors. The
 * Retrieve fixture joins a fake OpenAI-compatible server, one scripted connector named paperless
 * in its own registry, default settings and a request aimed at the fake server. Each test scripts
 * the fake model's replies and then checks the chosen query, how many helper requests reached the
 * model and what the connector was asked. The tests also cover the fallback when the helper
 * rewrite fails, the byte and character limits, the five-second helper timeout and a request
 * stopped before it starts.
 */
#include "rag/retrieval.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "core/request_context.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_openai.hpp"
#include "support/scripted_connector.hpp"

namespace orvik::rag {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeOpenAi;
using testing::Reply;

// The table shows that matching ignores case ("SUMMARISE") and trims punctuation off word ends
// ("(Them)", "it,"). Only whole words match, so "themselves" and "explaining" do not count. A
// non-ASCII word before "them" does not stop the match.
TEST(FollowUpQuery, Table) {
    struct Case {
        const char* text;
        bool follow_up;
    };
    const Case cases[] = {
        {"Tell me more!", true},
        {"tell me more ?", false},  // the lone "?" is an empty word
        {"Explain that in detail", true},
        {"explaining that", false},
        {"explain that", true},
        {"What are these invoices?", true},
        {"(Them)", true},
        {"themselves", false},
        {"SUMMARISE", true},
        {"summarize the report", false},
        {"Summarize it, please", true},  // "it," trims to "it": the leading phrase and a space
        {"summarize it please", true},
        {"What does that mean?", true},
        {"more  detail", true},  // runs of white space split once
        {"", false},
        {"   \t ", false},
        {"Invoices of 2023", false},
        {"\xC3\x9C"
         "ber them",
         true},
    };
    // The text is printed in quotes so that blank and white-space cases can be told apart in the
    // output.
    for (const auto& c : cases) EXPECT_EQ(is_follow_up_query(c.text), c.follow_up) << '"' << c.text << '"';
}

// A retrieval against one scripted source and a fake model.
struct Retrieve {
    // Serves the helper calls; tests queue its replies before calling go.
    FakeOpenAi model;
    std::shared_ptr<test::ScriptedConnector> source = test::scripted("paperless");
    // The registry holds only source, so any search that runs shows up in source->queries().
    std::shared_ptr<connectors::ConnectorRegistry> registry = test::scripted_registry({source});
    config::AppConfig settings = config::default_app_config();
    RagRequest request;

    // Points the request at the fake server so any helper call lands there, and selects the one
    // scripted connector.
    Retrieve() {
        request.base_url = model.base_url();
        request.model = "m";
        request.connector_ids = {"paperless"};
    }
    Result<Retrieval> go() { return condense_and_retrieve(request, *registry, settings, nullptr); }
    // Gives the newest search query. When none was made it gives a marker, so a missing search
    // reads plainly in the failure output instead of as an empty string.
    std::string searched() const {
        auto queries = source->queries();
        return queries.empty() ? std::string("<no search>") : queries.back();
    }
};

// Ends with a follow-up. The earlier user message is the one the fallback picks when no rewrite is
// used.
std::vector<llm::ChatMessage> invoice_history() {
    return {{"user", "Show the invoices of 2023"}, {"assistant", "There are two."}, {"user", "tell me more"}};
}

// With no history, or an empty one, the helper model is never called. A follow-up searches the
// page's context when that context is not blank, and a plain question ignores the context. The
// context "  bills  " is searched untrimmed, while "   " counts as blank.
TEST(RetrievalQuery, HeuristicWithoutARewrite) {
    struct Case {
        const char* name;
        std::string query;
        std::optional<std::vector<llm::ChatMessage>> history;
        std::optional<std::string> context;
        std::string expected;
    };
    const Case cases[] = {
        {"a plain question is searched", "invoices of 2023", std::nullopt, "ignored", "invoices of 2023"},
        {"a follow-up takes the page's context", "tell me more", std::nullopt, "utility bills",
         "utility bills"},
        {"a blank context leaves the question", "tell me more", std::nullopt, "   ", "tell me more"},
        {"an empty history has no rewrite", "tell me more", std::vector<llm::ChatMessage>{}, "  bills  ",
         "  bills  "},
    };
    for (const auto& c : cases) {
        Retrieve r;
        r.request.query = c.query;
        r.request.history = c.history;
        r.request.retrieval_context = c.context;
        auto retrieval = r.go();
        ASSERT_TRUE(retrieval) << c.name << ": " << retrieval.error();
        EXPECT_EQ(retrieval->query, c.expected) << c.name;
        EXPECT_EQ(r.model.request_count(), 0u) << c.name;
    }
}

// Each case makes the single helper call fail in a different way. Every case falls back to the
// same query taken from the history.
TEST(RetrievalQuery, FailedRewritesFallBackToTheHeuristic) {
    struct Case {
        const char* name;
        std::function<void(FakeOpenAi&)> script;
    };
    const Case cases[] = {
        {"model fails", [](FakeOpenAi& m) { m.enqueue(Reply::text(500, "down")); }},
        {"blank query", [](FakeOpenAi& m) { m.reply_whole(R"({"standalone_query":"   "})"); }},
        {"wrong shape", [](FakeOpenAi& m) { m.reply_whole(R"({"query":"x"})"); }},
        {"not json", [](FakeOpenAi& m) { m.reply_whole("invoices"); }},
        {"over 2000 bytes",
         [](FakeOpenAi& m) {
             std::string text;
             // 1001 two-byte characters make 2002 bytes, just over the 2000-byte limit on the
             // rewrite.
             for (int i = 0; i < 1001; ++i) text += "\xC3\xA9";
             m.reply_whole(json({{"standalone_query", text}}).dump());
         }},
    };
    for (const auto& c : cases) {
        Retrieve r;
        r.request.query = "tell me more";
        r.request.history = invoice_history();
        c.script(r.model);
        auto retrieval = r.go();
        ASSERT_TRUE(retrieval) << c.name << ": " << retrieval.error();
        // The newest user message that is not itself a follow-up.
        EXPECT_EQ(retrieval->query, "Show the invoices of 2023") << c.name;
        EXPECT_EQ(r.model.request_count(), 1u) << c.name;
    }
}

// A valid rewrite is trimmed of its spaces and newline and then becomes the searched query. The
// api key goes out as a Bearer authorization header.
TEST(RetrievalQuery, RewriteReplacesTheQuestion) {
    Retrieve r;
    r.request.query = "tell me more";
    r.request.history = invoice_history();
    r.request.api_key = "sk-local";
    r.model.reply_whole(R"({"standalone_query":" invoices 2023 totals\n"})");
    auto retrieval = r.go();
    ASSERT_TRUE(retrieval) << retrieval.error();
    EXPECT_EQ(retrieval->query, "invoices 2023 totals");
    EXPECT_EQ(r.searched(), "invoices 2023 totals");
    auto request = r.model.requests().at(0);
    EXPECT_EQ(request.header("authorization"), "Bearer sk-local");
    auto body = testing::body_json(request);
    // Five messages: the helper's system prompt, the three history messages, and the latest
    // question.
    EXPECT_EQ(body["messages"].size(), 5u);
    EXPECT_EQ(body["messages"].back()["content"], "Latest message: tell me more");
}

TEST(RetrievalQuery, HelperPromptWithinItsLimit) {
    std::vector<llm::ChatMessage> history;
    history.push_back({"system", "never sent"});
    // Letters a to h alternate user and assistant, so the newest message is assistant 'h' and the
    // newest user message is 'g'. The leading system entry is never sent.
    for (int i = 0; i < 8; ++i) history.push_back({i % 2 ? "assistant" : "user", std::string(100, 'a' + i)});
    // System 420 bytes and user 32 ("Latest message: tell me more"): with the
    // 32-byte overheads, 256 and the 512 for the reply, 1284. Each history
    // message adds its role, 100 and 32.
    struct Case {
        const char* name;
        std::uint64_t context;  // margin 256, so the limit is context - 656
        std::size_t history_sent;
    };
    // 141 is "assistant" (9) + 100 + 32, and 136 is "user" (4) + 100 + 32. The newest two
    // therefore fit exactly at this sum, and one byte less leaves room only for the newest.
    const Case cases[] = {
        {"six newest of eight", 100'000, 6},
        {"two newest fit", 656 + 1284 + 141 + 136, 2},
        {"one byte short of two", 656 + 1284 + 141 + 135, 1},
        {"nothing fits beside the question", 656 + 1283, 0},
        {"context below margin and output", 655, 0},
    };
    for (const auto& c : cases) {
        Retrieve r;
        r.settings.rag_safety_margin_tokens = 256;
        r.settings.model_context_tokens = c.context;
        r.request.query = "tell me more";
        r.request.history = history;
        r.model.reply_whole(R"({"standalone_query":"letters"})");
        auto retrieval = r.go();
        ASSERT_TRUE(retrieval) << c.name << ": " << retrieval.error();
        // Below 656 + 1284 even the bare question does not fit. The helper is skipped, and the
        // fallback searches the newest user message.
        if (c.context < 656 + 1284) {
            EXPECT_EQ(r.model.request_count(), 0u) << c.name;
            EXPECT_EQ(retrieval->query, std::string(100, 'g')) << c.name;  // the newest user message
            continue;
        }
        ASSERT_EQ(r.model.request_count(), 1u) << c.name;
        auto messages = testing::body_json(r.model.requests().at(0))["messages"];
        // Two more than the history sent: the system prompt and the latest question.
        ASSERT_EQ(messages.size(), c.history_sent + 2) << c.name;
        if (c.history_sent > 0) {
            // The last history message sent sits just before the question and is always the
            // newest, 'h'.
            EXPECT_EQ(messages[messages.size() - 2]["content"], std::string(100, 'h')) << c.name;
        }
        EXPECT_EQ(retrieval->query, "letters") << c.name;
    }
}

// 2000 two-byte characters (4000 bytes) are cut to 1500 characters. The cut counts characters, so
// no UTF-8 sequence is split.
TEST(RetrievalQuery, HistoryContentIsCutForTheHelper) {
    Retrieve r;
    r.request.query = "tell me more";
    std::string long_text;
    for (int i = 0; i < 2000; ++i) long_text += "\xC3\xA9";
    r.request.history = std::vector<llm::ChatMessage>{{"user", long_text}};
    r.model.reply_whole(R"({"standalone_query":"x"})");
    ASSERT_TRUE(r.go());
    auto messages = testing::body_json(r.model.requests().at(0))["messages"];
    EXPECT_EQ(messages[1]["content"].get<std::string>().size(), 3000u);  // 1500 characters
}

// The question is cut to 2000 characters, not bytes: 3000 four-byte characters become 8000 bytes.
// In Summary mode the provided results and outcomes are used as they are, and the connector is
// never searched.
TEST(RetrievalQuery, LongQuestionsAreCut) {
    Retrieve ask;
    ask.request.query = std::string(3000, 'q');
    auto asked = ask.go();
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(asked->query.size(), 2000u);

    Retrieve summary;
    summary.request.mode = RagMode::Summary;
    for (int i = 0; i < 3000; ++i) summary.request.query += "\xF0\x9F\x98\x80";
    summary.request.provided_results =
        std::vector<connectors::SearchResult>{test::scripted_hit("email", "T", "S")};
    summary.request.provided_outcomes = {{"email", {}, connectors::SourceStatus::success(1)}};
    auto summarised = summary.go();
    ASSERT_TRUE(summarised) << summarised.error();
    EXPECT_EQ(summarised->query.size(), 8000u);  // 2000 characters
    EXPECT_EQ(summarised->hits.size(), 1u);
    EXPECT_EQ(summarised->outcomes.size(), 1u);
    EXPECT_TRUE(summary.source->queries().empty());
}

// Runs on the fake clock with a helper reply that never arrives. Moving the clock past five
// seconds makes retrieval give up on the helper, fall back to the history query and search once,
// and both stages are recorded in the request's timings.
TEST(RetrievalQuery, SlowHelperGivesWayAfterFiveSeconds) {
    test::ScopedFakeClock clock;
    Retrieve r;
    r.request.query = "tell me more";
    r.request.history = invoice_history();
    r.model.enqueue(Reply::hang());
    auto context = core::new_request_context("slow-helper", kAnswerTimeout);
    auto pending = std::async(std::launch::async, [&] {
        core::RequestContextScope scope(context);
        return r.go();
    });
    // Waits until the helper request has arrived, so the helper's wait has started before the
    // clock moves.
    ASSERT_TRUE(r.model.wait_for_requests(1));
    clock->advance(6s);
    // This ten-second bound is real time and only keeps a broken run from hanging the test.
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto retrieval = pending.get();
    ASSERT_TRUE(retrieval) << retrieval.error();
    EXPECT_EQ(retrieval->query, "Show the invoices of 2023");
    EXPECT_EQ(r.source->queries().size(), 1u);
    auto timings = core::stage_timings(context);
    EXPECT_TRUE(timings.contains("helper"));
    EXPECT_TRUE(timings.contains("retrieval"));
    // Frees the hung reply so the fake server is not left blocked when the fixture is destroyed.
    r.model.release_hangs();
}

// The stop is sent before retrieval begins, and the scope makes the context current on this
// thread. Retrieval returns "Response stopped" and no source is searched.
TEST(RetrievalQuery, AnEndedRequestStopsIt) {
    core::StopSender stop;
    auto context = core::new_request_context("ended", kAnswerTimeout, stop.receiver());
    stop.send(true);
    core::RequestContextScope scope(context);
    Retrieve r;
    r.request.query = "invoices";
    auto retrieval = r.go();
    ASSERT_FALSE(retrieval);
    EXPECT_EQ(retrieval.error(), "Response stopped");
    EXPECT_TRUE(r.source->queries().empty());
}

}  // namespace
}  // namespace orvik::rag
