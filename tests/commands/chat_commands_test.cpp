/*
 * Tests the chat commands against fake model servers that replay scripted replies. `run`
 * dispatches a command on the `Shell`'s state and blocks until it answers. The shell's event
 * recorder keeps every payload by event name, so each test checks the emitted
 * `lm-stream-token-<id>` and `lm-stream-done-<id>` payloads after the call returns. Cancellation
 * goes through `rag::cancel_stream`, and each test checks the mark with
 * `rag::is_stream_cancelled`, so one test can show how a stream's start and end affect a cancel
 * made earlier or during it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/answer_test_support.hpp"
#include "rag/streams.hpp"
#include "support/fake_anthropic.hpp"
#include "support/fake_openai.hpp"

namespace orvik::commands {
namespace {

using answer_test::run;
using answer_test::Shell;
using nlohmann::json;
using testing::FakeOpenAi;
using testing::Reply;

// Builds the arguments shared by `llm_chat` and `llm_chat_stream` for the openAICompatible
// provider. The keys are camelCase, and the request-body checks below show that `maxTokens` is
// sent as `max_tokens`.
json chat_args(const std::string& base_url, const std::string& stream_id = "") {
    json args = {{"messages", {{{"role", "user"}, {"content", "Hi"}}}},
                 {"provider", "openAICompatible"},
                 {"baseUrl", base_url},
                 {"model", "chat-model"},
                 {"temperature", 0.3},
                 {"maxTokens", 99}};
    // Only a non-empty id adds `streamId`, so `chat_args(url)` gives `llm_chat` no stream id at
    // all.
    if (!stream_id.empty()) args["streamId"] = stream_id;
    return args;
}

// `get<std::string>` throws if a payload is not a JSON string, so an event that carries an object
// fails the test loudly instead of comparing wrongly.
std::vector<std::string> strings(const std::vector<json>& payloads) {
    std::vector<std::string> out;
    for (const auto& p : payloads) out.push_back(p.get<std::string>());
    return out;
}

TEST(ChatCommands, StreamSendsTokensThenDone) {
    FakeOpenAi model;
    model.reply_stream({"<think>plan</think>", "Hel", "lo ", "there"}, 9);
    Shell shell;
    auto reply = run(shell.state, "llm_chat_stream", chat_args(model.base_url(), "chat-1"));
    ASSERT_TRUE(reply) << reply.error();
    // The `<think>` chunk is dropped and the rest is joined: "Hel" + "lo " + "there" gives "Hello
    // there".
    EXPECT_EQ(*reply, "Hello there");
    // Bare JSON strings, each the whole visible text so far.
    auto tokens = strings(shell.events->payloads("lm-stream-token-chat-1"));
    ASSERT_FALSE(tokens.empty());
    // The token payloads are cumulative, so the last token equals the whole reply.
    EXPECT_EQ(tokens.back(), "Hello there");
    EXPECT_EQ(strings(shell.events->payloads("lm-stream-done-chat-1")),
              std::vector<std::string>{"Hello there"});
    // The first request the fake server received is parsed; `stream: true` shows the streaming
    // path was taken.
    auto body = testing::body_json(model.requests().at(0));
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["temperature"], 0.3);
    EXPECT_EQ(body["max_tokens"], 99);
    EXPECT_EQ(body["model"], "chat-model");
}

TEST(ChatCommands, CancelSilencesTokensButTheRequestRunsToItsEnd) {
    FakeOpenAi model;
    model.reply_stream({"one ", "two ", "three ", "four"}, 12);
    Shell shell;
    // The cancel arrives while the first token is being sent.
    shell.events->on_first("lm-stream-token-chat-2", [] { rag::cancel_stream("chat-2"); });
    auto reply = run(shell.state, "llm_chat_stream", chat_args(model.base_url(), "chat-2"));
    ASSERT_TRUE(reply) << reply.error();
    // Cancelling does not cut the request short: the reply still holds all four chunks.
    EXPECT_EQ(*reply, "one two three four");
    // Only the token sent before the cancel is recorded; no later token events follow.
    EXPECT_EQ(shell.events->payloads("lm-stream-token-chat-2").size(), 1u);
    EXPECT_EQ(strings(shell.events->payloads("lm-stream-done-chat-2")),
              std::vector<std::string>{"one two three four"});
    // The stream's end removed the mark.
    EXPECT_FALSE(rag::is_stream_cancelled("chat-2"));
}

TEST(ChatCommands, CancelBeforeTheStreamIsOverwritten) {
    FakeOpenAi model;
    model.reply_stream({"a", "b"});
    Shell shell;
    // The cancel is recorded before any stream with this id exists.
    ASSERT_TRUE(run(shell.state, "cancel_stream", {{"streamId", "chat-3"}}));
    EXPECT_TRUE(rag::is_stream_cancelled("chat-3"));
    auto reply = run(shell.state, "llm_chat_stream", chat_args(model.base_url(), "chat-3"));
    ASSERT_TRUE(reply) << reply.error();
    // Both cumulative tokens arrive, so the stream's start cleared the earlier mark rather than
    // obeying it.
    EXPECT_EQ(strings(shell.events->payloads("lm-stream-token-chat-3")),
              (std::vector<std::string>{"a", "ab"}));
}

TEST(ChatCommands, FailingStreamSendsNoDone) {
    FakeOpenAi model;
    Reply broken =
        Reply::text(200, testing::openai_stream_body({"one", "two", "three"}), "text/event-stream");
    // The fake server drops the connection partway through the body, so the read fails after some
    // tokens have been emitted.
    broken.action = Reply::Action::CloseMidBody;
    model.enqueue(broken);
    Shell shell;
    shell.events->on_first("lm-stream-token-chat-4", [] { rag::cancel_stream("chat-4"); });
    auto reply = run(shell.state, "llm_chat_stream", chat_args(model.base_url(), "chat-4"));
    // A broken stream reports a "Stream read error" instead of the partial text, and it sends no
    // done event.
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("Stream read error")) << reply.error();
    EXPECT_TRUE(shell.events->payloads("lm-stream-done-chat-4").empty());
    // The mark set during the stream is gone even on the failure path.
    EXPECT_FALSE(rag::is_stream_cancelled("chat-4"));

    auto anthropic = chat_args(model.base_url(), "chat-5");
    anthropic["provider"] = "anthropic";
    // No `apiKey` is given, so the anthropic provider refuses before sending a request, and no
    // done event follows.
    auto no_key = run(shell.state, "llm_chat_stream", anthropic);
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error(), "Anthropic API key is required. Add your API key in Settings.");
    EXPECT_TRUE(shell.events->payloads("lm-stream-done-chat-5").empty());
}

TEST(ChatCommands, WholeRepliesAndLmStudio) {
    FakeOpenAi model;
    Shell shell;
    model.reply_whole("<think>only</think>");
    auto thinking = run(shell.state, "llm_chat", chat_args(model.base_url()));
    ASSERT_TRUE(thinking) << thinking.error();
    // A whole reply that holds only a think block comes back as an empty string.
    EXPECT_EQ(*thinking, "");

    testing::FakeAnthropic claude;
    claude.reply_whole({"Hello ", "from Claude"});
    auto args = chat_args(claude.base_url());
    args["provider"] = "anthropic";
    args["apiKey"] = "sk-ant";
    auto whole = run(shell.state, "llm_chat", args);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, "Hello from Claude");
    // The key is sent in the `x-api-key` header of the first request.
    EXPECT_EQ(claude.requests().at(0).header("x-api-key"), "sk-ant");

    model.reply_whole("Local answer");
    // The base URL has a trailing slash added, and the command still reaches the server.
    auto local = run(shell.state, "lm_studio_chat",
                     {{"baseUrl", model.base_url() + "/"}, {"model", "local"}, {"messages", json::array()}});
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(*local, "Local answer");
    // `lm_studio_chat` takes no stream id, and nothing was sent on the done event with an empty
    // suffix.
    EXPECT_TRUE(shell.events->payloads("lm-stream-done-").empty());

    auto missing =
        run(shell.state, "lm_studio_chat", {{"baseUrl", model.base_url()}, {"messages", json::array()}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `model` for command `lm_studio_chat`: command lm_studio_chat missing required "
              "key model");
    auto bad = chat_args(model.base_url(), "chat-6");
    // 1.5 is rejected because `maxTokens` must decode as an unsigned 32-bit integer; the error
    // names both the key and the command.
    bad["maxTokens"] = 1.5;
    auto refused = run(shell.state, "llm_chat_stream", bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "invalid args `maxTokens` for command `llm_chat_stream`: invalid type: floating point `1.5`, "
              "expected u32");
}

}  // namespace
}  // namespace orvik::commands
