/*
 * Runs complete_chat, stream_chat and the request-context wrappers against fake OpenAI-compatible
 * and Anthropic servers on loopback. openai_request and anthropic_request build minimal requests
 * with a trailing slash on the base URL, and closed_origin gives an address that refuses
 * connections. The tests check paths and headers, think-block stripping, and streamed text split
 * across chunk and character boundaries. They also check the error text for each failure, how the
 * Anthropic key behaves on redirects, and how a request context's deadline or stop signal ends
 * calls early and silences the token sink.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/request_context.hpp"
#include "llm/chat.hpp"
#include "support/fake_anthropic.hpp"
#include "support/fake_openai.hpp"

namespace orvik::llm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAnthropic;
using testing::FakeOpenAi;
using testing::Reply;

LlmRequest openai_request(const std::string& base_url, std::optional<std::string> key = std::nullopt) {
    LlmRequest request;
    request.provider = LlmProvider::OpenAICompatible;
    // The trailing slash must not double up, since the server still sees exactly
    // /v1/chat/completions.
    request.base_url = base_url + "/";
    request.model = "local-model";
    request.api_key = std::move(key);
    request.messages = {{"system", "Be brief."}, {"user", "Hi"}};
    return request;
}

LlmRequest anthropic_request(const std::string& base_url, std::optional<std::string> key = "sk-ant") {
    // This reuses the OpenAI messages and URL, so "Be brief." becomes the Anthropic system field
    // in the tests below.
    auto request = openai_request(base_url, std::move(key));
    request.provider = LlmProvider::Anthropic;
    request.model = "claude-test";
    return request;
}

// A port nothing listens on: a peer's, after it stopped.
std::string closed_origin() {
    // The fake server's origin is read while it listens, then the server stops, so later requests
    // to that origin fail to connect.
    FakeOpenAi peer;
    auto origin = peer.origin();
    peer.stop();
    return origin;
}

TEST(OpenAiChat, WholeReplyOverLoopback) {
    struct Case {
        const char* name;
        std::optional<std::string> key;
        std::optional<std::string> authorization;
    };
    // Only a non-empty key produces an Authorization header; empty and absent keys behave the
    // same.
    const Case cases[] = {
        {"key sends a bearer header", "sk-1", "Bearer sk-1"},
        {"empty key sends none", "", std::nullopt},
        {"absent key sends none", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeOpenAi server;
        // The think block and the whitespace around the answer are stripped, so the reply becomes
        // "Hello there" without its leading line feeds or trailing space.
        server.reply_whole("<think>reasoning</think>\n\nHello there ");
        auto reply = complete_chat(openai_request(server.base_url(), c.key));
        ASSERT_TRUE(reply) << c.name << ": " << reply.error();
        EXPECT_EQ(*reply, "Hello there") << c.name;
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, "/v1/chat/completions") << c.name;
        EXPECT_EQ(requests[0].header("authorization"), c.authorization) << c.name;
        EXPECT_EQ(requests[0].header("content-type"), "application/json");
        // Whole replies keep the default accept header, with none asking for an event stream.
        EXPECT_EQ(requests[0].header("accept"), "*/*");  // no event-stream accept header
        auto body = testing::body_json(requests[0]);
        EXPECT_EQ(body["stream"], false);
        EXPECT_EQ(body["messages"][1], json({{"role", "user"}, {"content", "Hi"}}));
    }
}

TEST(OpenAiChat, StreamedReplyInSplitPieces) {
    FakeOpenAi server;
    // Pieces of 5 bytes split events and the two-byte characters inside them.
    server.reply_stream({"<think>", "x", "</think>", "\n\nGr\xC3\xBC",
                         "\xC3\x9F"
                         "e"},
                        5);
    std::vector<std::string> seen;
    auto reply =
        stream_chat(openai_request(server.base_url()), [&](const std::string& t) { seen.push_back(t); });
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply,
              "Gr\xC3\xBC\xC3\x9F"
              "e");
    // The sink receives the full visible text so far on each delta, not the delta itself. While
    // only the think block has arrived it sees that raw text, once the block closes it sees "",
    // and then the answer grows. The returned reply has the think block and leading line feeds
    // removed.
    const std::vector<std::string> expected = {"<think>", "<think>x", "", "Gr\xC3\xBC",
                                               "Gr\xC3\xBC\xC3\x9F"
                                               "e"};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(testing::body_json(server.requests().at(0))["stream"], true);
}

TEST(OpenAiChat, FailuresCarryTheirTexts) {
    const std::string long_html = "<html>" + std::string(400, 'x') + "</html>";
    struct Case {
        const char* name;
        std::function<void(FakeOpenAi&)> script;
        bool stream;
        std::string expected_prefix;
        std::size_t expected_size = 0;  // 0: not checked
    };
    // Error bodies are cut to 300 characters after the status prefix. The 413-character HTML body
    // (6 + 400 + 7) therefore gives a message exactly prefix plus 300 long.
    const Case cases[] = {
        {"error status keeps 300 characters of the body",
         [&](FakeOpenAi& s) { s.enqueue(Reply::text(500, long_html, "text/html")); }, false,
         "LLM HTTP 500 Internal Server Error: <html>xxx",
         std::string("LLM HTTP 500 Internal Server Error: ").size() + 300},
        {"streamed error status", [&](FakeOpenAi& s) { s.enqueue(Reply::text(429, "slow down")); }, true,
         "LLM HTTP 429 Too Many Requests: slow down"},
        {"whole reply that is not json", [](FakeOpenAi& s) { s.enqueue(Reply::text(200, "<html>")); }, false,
         "LLM JSON parse error: expected value at line 1 column 1"},
        {"error object inside the stream",
         [](FakeOpenAi& s) {
             // A valid delta arrives before the error event, so the error must still fail the call
             // after text has streamed.
             s.enqueue(Reply::stream(
                 testing::pieces_of("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: "
                                    "{\"error\":{\"message\":\"quota\"}}\n\n",
                                    0)));
         },
         true, "LLM stream error: quota"},
        {"stream that breaks off",
         [](FakeOpenAi& s) {
             Reply reply =
                 Reply::text(200, testing::openai_stream_body({"one", "two", "three"}), "text/event-stream");
             // The connection closes partway through the body, and the stream reader reports a
             // read error instead of returning the partial text.
             reply.action = Reply::Action::CloseMidBody;
             s.enqueue(reply);
         },
         true, "Stream read error: request or response body error"},
    };
    for (const auto& c : cases) {
        FakeOpenAi server;
        c.script(server);
        auto request = openai_request(server.base_url());
        auto reply = c.stream ? stream_chat(request, [](const std::string&) {}) : complete_chat(request);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_TRUE(reply.error().starts_with(c.expected_prefix)) << c.name << ": " << reply.error();
        if (c.expected_size) {
            EXPECT_EQ(reply.error().size(), c.expected_size) << c.name;
        }
    }
}

TEST(OpenAiChat, SendFailuresNameTheirContext) {
    auto origin = closed_origin();
    auto whole = complete_chat(openai_request(origin));
    ASSERT_FALSE(whole);
    // A failed whole OpenAI send names the full request URL, origin plus fixed path. The streamed
    // and Anthropic failures are only checked by their prefixes.
    EXPECT_TRUE(whole.error().starts_with("LLM request failed: error sending request for url (" + origin +
                                          "/v1/chat/completions)"))
        << whole.error();
    auto streamed = stream_chat(openai_request(origin), [](const std::string&) {});
    ASSERT_FALSE(streamed);
    EXPECT_TRUE(streamed.error().starts_with("LLM stream request failed: ")) << streamed.error();
    auto anthropic = complete_chat(anthropic_request(origin));
    ASSERT_FALSE(anthropic);
    EXPECT_TRUE(anthropic.error().starts_with("Anthropic request failed: ")) << anthropic.error();
}

TEST(AnthropicChat, WholeAndStreamedRepliesOverLoopback) {
    FakeAnthropic server;
    // One server answers both calls in order: the first request gets these content blocks whole,
    // and the second gets the stream in 7-byte pieces. The whole reply drops the thinking and
    // tool_use blocks and joins the text blocks into "AB".
    server.reply_content(R"([{"type":"thinking","thinking":"hm"},{"type":"text","text":"A"},
                            {"type":"tool_use","id":"t","name":"x","input":{}},{"type":"text","text":"B"}])");
    server.reply_stream({"Hel", "lo \xE2\x82\xAC"}, 7);
    auto whole = complete_chat(anthropic_request(server.base_url()));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, "AB");
    std::vector<std::string> seen;
    auto streamed =
        stream_chat(anthropic_request(server.base_url()), [&](const std::string& t) { seen.push_back(t); });
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_EQ(*streamed, "Hello \xE2\x82\xAC");
    // As on the OpenAI side, the sink sees the growing full text, once per streamed text piece.
    EXPECT_EQ(seen, (std::vector<std::string>{"Hel", "Hello \xE2\x82\xAC"}));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.path, "/v1/messages");
        EXPECT_EQ(request.header("x-api-key"), "sk-ant");
        EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
        EXPECT_EQ(request.header("content-type"), "application/json");
        // Anthropic auth goes only in x-api-key, never in an Authorization header, and is sent on
        // both the whole and the streamed call.
        EXPECT_FALSE(request.header("authorization"));
    }
    auto whole_body = testing::body_json(requests[0]);
    EXPECT_EQ(whole_body["system"], "Be brief.");
    EXPECT_FALSE(whole_body.contains("stream"));
    EXPECT_EQ(testing::body_json(requests[1])["stream"], true);
}

TEST(AnthropicChat, KeyStatusAndStreamErrors) {
    FakeAnthropic server;
    // Absent and empty keys fail before connecting, for both the whole and the streamed calls, so
    // request_count stays 0 across all four.
    for (std::optional<std::string> key : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        auto reply = complete_chat(anthropic_request(server.base_url(), key));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "Anthropic API key is required. Add your API key in Settings.");
        auto streamed = stream_chat(anthropic_request(server.base_url(), key), [](const std::string&) {});
        EXPECT_EQ(streamed.error(), "Anthropic API key is required. Add your API key in Settings.");
    }
    EXPECT_EQ(server.request_count(), 0u);

    // Anthropic status errors start with "Anthropic HTTP" and the status line, followed by the
    // body.
    server.reply_error(401, "invalid x-api-key");
    auto unauthorized = complete_chat(anthropic_request(server.base_url()));
    ASSERT_FALSE(unauthorized);
    EXPECT_TRUE(unauthorized.error().starts_with("Anthropic HTTP 401 Unauthorized: {"))
        << unauthorized.error();

    // Part of a normal stream is followed by an error event. The call fails with that event's
    // message even though text was already delivered.
    server.enqueue(Reply::stream(testing::pieces_of(
        testing::anthropic_stream_body({"part"}).substr(0, 400) +
            "event: error\ndata: "
            "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n",
        0)));
    auto overloaded = stream_chat(anthropic_request(server.base_url()), [](const std::string&) {});
    ASSERT_FALSE(overloaded);
    EXPECT_EQ(overloaded.error(), "Anthropic stream error: Overloaded");
}

TEST(AnthropicChat, KeyLeavesWithACrossOriginRedirectOnly) {
    FakeAnthropic target;
    FakeAnthropic origin;
    target.reply_whole({"moved"});
    // A 307 redirect to a different origin is followed, but x-api-key is not sent there, while
    // anthropic-version still is.
    origin.enqueue(Reply::redirect(307, target.base_url() + "/v1/messages"));
    auto moved = complete_chat(anthropic_request(origin.base_url()));
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, "moved");
    EXPECT_EQ(origin.requests().at(0).header("x-api-key"), "sk-ant");
    EXPECT_FALSE(target.requests().at(0).header("x-api-key"));
    EXPECT_EQ(target.requests().at(0).header("anthropic-version"), "2023-06-01");

    // A redirect back to the same origin keeps the key. It is origin's third request (first
    // redirect, this redirect, the followed call), hence at(2).
    origin.enqueue(Reply::redirect(307, origin.base_url() + "/v1/messages"));
    origin.reply_whole({"same"});
    auto same = complete_chat(anthropic_request(origin.base_url()));
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(origin.requests().at(2).header("x-api-key"), "sk-ant");
}

TEST(RequestGuard, EndedRequestsSendNothingAndCancelStopsAtOnce) {
    FakeOpenAi server;
    {
        // A zero deadline has already passed, so both the plain and the structured call fail with
        // the deadline error and send nothing.
        auto expired = core::new_request_context("r1", 0ns);
        core::RequestContextScope scope(expired);
        auto reply = chat_in_request_context(openai_request(server.base_url()));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "Request deadline exceeded");
        auto structured_request = openai_request(server.base_url());
        structured_request.response_schema =
            std::make_shared<const json>(json{{"type", "object"}, {"properties", json::object()}});
        EXPECT_EQ(chat_json(structured_request).error(), "Request deadline exceeded");
    }
    EXPECT_EQ(server.request_count(), 0u);

    // The server holds this request open. The canceller sends stop only once the request has
    // arrived, and the call must then return "Response stopped" well before the 60 s deadline,
    // within the 5 s bound checked below.
    server.enqueue(Reply::hang());
    core::StopSender stop;
    auto context = core::new_request_context("r2", 60s, stop.receiver());
    std::thread canceller([&] {
        server.wait_for_requests(1);
        stop.send(true);
    });
    auto started = std::chrono::steady_clock::now();
    // Declared outside the scope so the result outlives it; the placeholder failure is replaced by
    // the call's result.
    Result<std::string> reply = fail("not run");
    {
        core::RequestContextScope scope(context);
        reply = chat_in_request_context(openai_request(server.base_url()));
    }
    canceller.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Response stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    server.release_hangs();
}

TEST(RequestGuard, CancelEndsAStreamThatStalls) {
    FakeAnthropic server;
    Reply stalled = Reply::stream(testing::pieces_of(testing::anthropic_stream_body({"never"}), 0));
    // Headers go out, then the body stalls. run_until_request_end must return on the stop signal
    // instead of waiting for the stream to finish.
    stalled.action = Reply::Action::HangAfterHeaders;
    server.enqueue(stalled);
    core::StopSender stop;
    auto context = core::new_request_context("r4", 60s, stop.receiver());
    std::thread canceller([&] {
        server.wait_for_requests(1);
        stop.send(true);
    });
    auto started = std::chrono::steady_clock::now();
    auto request = anthropic_request(server.base_url());
    auto reply = core::run_until_request_end(
        context, [request] { return stream_chat(request, [](const std::string&) {}); });
    canceller.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Response stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    server.release_hangs();
}

TEST(RequestGuard, WithoutARequestTheCallRunsPlainly) {
    FakeOpenAi server;
    // With no RequestContextScope active, chat_in_request_context simply makes the call and
    // returns its reply.
    server.reply_whole("plain");
    EXPECT_EQ(chat_in_request_context(openai_request(server.base_url())).value(), "plain");
}

TEST(RequestTokenSink, MarksFirstVisibleTextAndGoesQuietAfterTheEnd) {
    FakeOpenAi server;
    server.reply_stream({"<think>", "plan", "</think>", "Yes"});
    core::StopSender stop;
    auto context = core::new_request_context("r3", 60s, stop.receiver());
    std::vector<std::string> emitted;
    {
        core::RequestContextScope scope(context);
        // The sink forwards the growing text to the callback while the request is live and records
        // a single first_token timing. After stop is sent it drops text, so "after the end" never
        // reaches emitted.
        auto sink = request_token_sink([&](const std::string& text) { emitted.push_back(text); });
        auto reply = stream_chat(openai_request(server.base_url()), sink);
        ASSERT_TRUE(reply) << reply.error();
        stop.send(true);
        sink("after the end");
    }
    // Text inside the think block is forwarded like any other, including the empty string once the
    // block closes.
    EXPECT_EQ(emitted, (std::vector<std::string>{"<think>", "<think>plan", "", "Yes"}));
    auto timings = core::stage_timings(context);
    ASSERT_TRUE(timings.contains("first_token"));
    EXPECT_EQ(timings["first_token"].size(), 1u);
}

}  // namespace
}  // namespace orvik::llm
