/*
 * Drives the answer commands in-process through the dispatcher, against a fake OpenAI-compatible
 * server and scripted sources. The tests check the replies, the status, token and source events,
 * and the stream-control table across cancels, duplicate ids, deadlines and bad arguments. run
 * waits for a reply, while dispatch returns a future so a test can act while a call is still
 * working.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/answer_test_support.hpp"
#include "rag/streams.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_openai.hpp"

namespace orvik::commands {
namespace {

using namespace std::chrono_literals;
using answer_test::dispatch;
using answer_test::run;
using answer_test::Shell;
using answer_test::summary_request;
using nlohmann::json;
using test::scripted;
using test::scripted_hit;
using testing::FakeOpenAi;
using testing::Reply;

// Unlike summary_request, this request names a connector and brings no results of its own.
json ask_request(const std::string& base_url) {
    return {{"query", "invoices"},
            {"connectorIds", {"paperless"}},
            {"provider", "openAICompatible"},
            {"baseUrl", base_url},
            {"model", "m"}};
}

// A paperless source whose query does not return until the request ends. This keeps a call in the
// searching stage while the test cancels it or lets it time out.
std::shared_ptr<test::ScriptedConnector> held_source() {
    test::SourceScript script;
    script.hold = test::SourceScript::Hold::UntilRequestEnd;
    script.hits = {scripted_hit("paperless", "Invoice", "Invoice of March.")};
    return scripted("paperless", script);
}

TEST(AnswerCommands, StreamedAnswerFromReadyToDone) {
    FakeOpenAi model;
    model.reply_stream({"March ", "[1]."});
    Shell shell;
    auto reply = run(shell.state, "rag_query_stream",
                     {{"req", summary_request(model.base_url())}, {"streamId", "a-1"}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["answer"], "March [1].");
    EXPECT_EQ((*reply)["retrievalStatus"], "complete");
    EXPECT_EQ((*reply)["grounding"], "grounded");
    EXPECT_EQ((*reply)["sources"][0]["snippet"], "Invoice of March: 120 EUR.");
    // 26 is the length of the one snippet, "Invoice of March: 120 EUR.".
    EXPECT_EQ((*reply)["usage"]["evidenceChars"], 26);
    EXPECT_EQ(shell.events->data("rag-status-a-1"),
              (std::vector<std::string>{"ready", "searching", "generating", "done"}));
    // The last token event holds the whole answer, not only the final fragment "[1].".
    EXPECT_EQ(shell.events->data("rag-token-a-1").back(), "March [1].");
    auto sources = shell.events->payloads("rag-sources-a-1");
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0]["requestId"], "a-1");
    EXPECT_EQ(sources[0]["data"][0]["sourceType"], "paperless");
    // The stream's control entry is removed once the call ends.
    EXPECT_FALSE(rag::has_stream_control("a-1"));
}

TEST(AnswerCommands, CancelDuringRetrievalStopsTheAnswer) {
    FakeOpenAi model;
    auto source = held_source();
    Shell shell({source});
    // dispatch returns before the reply, so the test can cancel while the call is still in
    // retrieval.
    auto pending = dispatch(shell.state, "rag_query_stream",
                            {{"req", ask_request(model.base_url())}, {"streamId", "a-2"}});
    // Waiting until the source has started makes sure the cancel lands during retrieval.
    ASSERT_TRUE(source->wait_started());
    EXPECT_TRUE(rag::has_stream_control("a-2"));
    auto cancelled = run(shell.state, "cancel_stream", {{"streamId", "a-2"}});
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, nullptr);
    // A ten-second bound keeps a hung call from stalling the suite.
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto reply = pending.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Response stopped");
    EXPECT_EQ(shell.events->data("rag-status-a-2"), (std::vector<std::string>{"ready", "searching"}));
    EXPECT_TRUE(shell.events->payloads("rag-sources-a-2").empty());
    // A cancel during retrieval means the model is never asked and no sources event is sent. Both
    // the control entry and the cancelled mark are cleared.
    EXPECT_EQ(model.request_count(), 0u);
    EXPECT_FALSE(rag::has_stream_control("a-2"));
    EXPECT_FALSE(rag::is_stream_cancelled("a-2"));
}

TEST(AnswerCommands, CancelDuringStreamingStopsAtOnce) {
    FakeOpenAi model;
    // The first fragment, then a stall far longer than the test may take.
    auto body = testing::openai_stream_body({"The first words", " and the rest"});
    // Splits at the next "data: " line after the first fragment, so only that fragment arrives at
    // once and the rest waits 60 s.
    auto split = body.find("data: ", body.find("The first words"));
    model.enqueue(Reply::stream({{0ms, body.substr(0, split)}, {60s, body.substr(split)}}));
    Shell shell;
    auto pending = dispatch(shell.state, "rag_query_stream",
                            {{"req", summary_request(model.base_url())}, {"streamId", "a-3"}});
    ASSERT_TRUE(shell.events->wait_for("rag-token-a-3"));
    ASSERT_TRUE(run(shell.state, "cancel_stream", {{"streamId", "a-3"}}));
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto reply = pending.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Response stopped");
    EXPECT_EQ(shell.events->data("rag-token-a-3"), std::vector<std::string>{"The first words"});
    EXPECT_EQ(shell.events->data("rag-status-a-3"),
              (std::vector<std::string>{"ready", "searching", "generating"}));
    // Ends the stalled reply before the fake server goes out of scope.
    model.release_hangs();
}

TEST(AnswerCommands, CancelBeforeReadyLeavesTheAnswerAlone) {
    FakeOpenAi model;
    model.reply_stream({"Still answered."});
    Shell shell;
    // A cancel for an id with no answer in flight does not mark a later answer with that id.
    ASSERT_TRUE(run(shell.state, "cancel_stream", {{"streamId", "a-4"}}));
    auto reply = run(shell.state, "rag_query_stream",
                     {{"req", summary_request(model.base_url())}, {"streamId", "a-4"}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["answer"], "Still answered.");
    // The cancel went to the chat streams' table instead.
    EXPECT_TRUE(rag::is_stream_cancelled("a-4"));
    // Removes the leftover mark from the shared chat-stream table.
    rag::clear_active_stream("a-4");
}

TEST(AnswerCommands, TheSameIdTwiceStopsTheOlderCall) {
    FakeOpenAi model;
    auto source = held_source();
    Shell shell({source});
    const json args = {{"req", ask_request(model.base_url())}, {"streamId", "a-5"}};
    auto older = dispatch(shell.state, "rag_query_stream", args);
    ASSERT_TRUE(source->wait_started(1));
    auto newer = dispatch(shell.state, "rag_query_stream", args);
    ASSERT_EQ(older.wait_for(10s), std::future_status::ready);
    auto older_reply = older.get();
    ASSERT_FALSE(older_reply);
    EXPECT_EQ(older_reply.error(), "Response stopped");
    ASSERT_TRUE(source->wait_started(2));
    // The older call's clean-up left the newer entry in place.
    EXPECT_TRUE(rag::has_stream_control("a-5"));
    // The newer call is still held in retrieval, so it stays pending until it is cancelled.
    EXPECT_EQ(newer.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(run(shell.state, "cancel_stream", {{"streamId", "a-5"}}));
    ASSERT_EQ(newer.wait_for(10s), std::future_status::ready);
    auto newer_reply = newer.get();
    ASSERT_FALSE(newer_reply);
    EXPECT_EQ(newer_reply.error(), "Response stopped");
    EXPECT_FALSE(rag::has_stream_control("a-5"));
}

TEST(AnswerCommands, DeadlineEndsTheAnswer) {
    // A fake clock lets the test pass the deadline without waiting.
    test::ScopedFakeClock clock;
    FakeOpenAi model;
    auto source = held_source();
    Shell shell({source});
    auto pending = dispatch(shell.state, "rag_query_stream",
                            {{"req", ask_request(model.base_url())}, {"streamId", "a-6"}});
    ASSERT_TRUE(source->wait_started());
    // Jumping 91 s ahead ends the held call with a deadline error before any model request.
    clock->advance(91s);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto reply = pending.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Request deadline exceeded");
    EXPECT_EQ(model.request_count(), 0u);
}

TEST(AnswerCommands, CancelDuringTheSecretsWait) {
    FakeOpenAi model;
    auto source = scripted("paperless");
    // false leaves the secrets unloaded, so the call waits for them after its ready status.
    Shell shell({source}, false);
    auto pending = dispatch(shell.state, "rag_query_stream",
                            {{"req", ask_request(model.base_url())}, {"streamId", "a-7"}});
    // The first status event shows the call is under way before the cancel is sent.
    ASSERT_TRUE(shell.events->wait_for("rag-status-a-7"));
    ASSERT_TRUE(run(shell.state, "cancel_stream", {{"streamId", "a-7"}}));
    // Well before the five seconds of the secrets wait are over.
    ASSERT_EQ(pending.wait_for(4s), std::future_status::ready);
    auto reply = pending.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Response stopped");
    // Only ready was sent and the source was never queried, so the cancel ended the secrets wait
    // itself.
    EXPECT_EQ(shell.events->data("rag-status-a-7"), std::vector<std::string>{"ready"});
    EXPECT_TRUE(source->queries().empty());
}

TEST(AnswerCommands, ACancelStopsTheAnswerNotTheChatOfTheSameId) {
    FakeOpenAi answer_model;
    FakeOpenAi chat_model;
    chat_model.reply_stream({"one ", "two"});
    auto source = held_source();
    Shell shell({source});
    auto answer = dispatch(shell.state, "rag_query_stream",
                           {{"req", ask_request(answer_model.base_url())}, {"streamId", "a-8"}});
    ASSERT_TRUE(source->wait_started());
    // The chat's first token triggers a cancel of a-8 from the emitting thread, while both calls
    // share that id.
    shell.events->on_first("lm-stream-token-a-8", [] { rag::cancel_stream("a-8"); });
    auto chat = run(shell.state, "llm_chat_stream",
                    {{"messages", {{{"role", "user"}, {"content", "Hi"}}}},
                     {"provider", "openAICompatible"},
                     {"baseUrl", chat_model.base_url()},
                     {"model", "m"},
                     {"streamId", "a-8"}});
    ASSERT_TRUE(chat) << chat.error();
    // Both chat tokens still arrive: the cancel stopped the answer, not the chat.
    EXPECT_EQ(shell.events->payloads("lm-stream-token-a-8").size(), 2u);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto stopped = answer.get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Response stopped");
}

TEST(AnswerCommands, WholeReplyQuery) {
    FakeOpenAi model;
    model.reply_whole("Whole answer [1].");
    Shell shell;
    auto reply = run(shell.state, "rag_query", {{"req", summary_request(model.base_url())}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["answer"], "Whole answer [1].");
    EXPECT_EQ((*reply)["sources"].size(), 1u);
    // rag_query asks the model with stream false, and no status event goes out under the bare
    // rag-status- name.
    EXPECT_EQ(testing::body_json(model.requests().at(0))["stream"], false);
    EXPECT_TRUE(shell.events->payloads("rag-status-").empty());
}

TEST(AnswerCommands, ArgumentsAreChecked) {
    Shell shell;
    struct Case {
        const char* command;
        json args;
        std::string error;
    };
    // Each case names one missing or malformed argument and the exact error text returned for it.
    const Case cases[] = {
        {"rag_query_stream",
         {{"req", summary_request("http://127.0.0.1:9")}},
         "invalid args `streamId` for command `rag_query_stream`: command rag_query_stream missing required "
         "key "
         "streamId"},
        {"rag_query",
         {{"req", {{"query", "q"}}}},
         "invalid args `req` for command `rag_query`: missing field `connectorIds`"},
        {"cancel_stream", json::object(),
         "invalid args `streamId` for command `cancel_stream`: command cancel_stream missing required key "
         "streamId"},
    };
    for (const auto& c : cases) {
        auto reply = run(shell.state, c.command, c.args);
        ASSERT_FALSE(reply) << c.command;
        EXPECT_EQ(reply.error(), c.error) << c.command;
    }
    // Rejected calls send no status events.
    EXPECT_TRUE(shell.events->payloads("rag-status-").empty());
}

}  // namespace
}  // namespace orvik::commands
