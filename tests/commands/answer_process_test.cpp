/*
 * Runs the answer and chat commands through a headless process over its request channel, with a
 * fake model server. The tests check the events and replies as the page would see them. Each test
 * gets a fresh process and root, and TearDown closes stdin and expects exit code 0 before removing
 * the folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "commands/answer_test_support.hpp"
#include "support/fake_openai.hpp"
#include "support/orvik_process.hpp"

namespace orvik::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeOpenAi;
using testing::Reply;

class HeadlessAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("orvik-answer-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_);
        // The session bus address points at a socket that does not exist, so the process cannot
        // reach a real desktop bus.
        orvik_.emplace(root_, std::vector<std::string>{"--headless"},
                       std::map<std::string, std::string>{
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()}});
    }
    void TearDown() override {
        orvik_->close_stdin();
        EXPECT_EQ(orvik_->wait(), 0) << orvik_->stderr_text();
        orvik_.reset();
        fs::remove_all(root_);
    }

    fs::path root_;
    std::optional<test::OrvikProcess> orvik_;
};

TEST_F(HeadlessAnswers, StreamedAnswerSendsTheThreeEventFamilies) {
    FakeOpenAi model;
    model.reply_stream({"Pay ", "in March [1]."});
    auto reply = orvik_->request(
        "rag_query_stream", {{"req", answer_test::summary_request(model.base_url())}, {"streamId", "p-1"}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"]["answer"], "Pay in March [1].");
    EXPECT_EQ(reply["ok"]["sources"][0]["title"], "Invoice");

    // Events are written before the reply, so all of them have been read by now.
    std::vector<std::string> statuses;
    // Reads status events in order until done; a missing event fails with the number seen so far.
    while (statuses.empty() || statuses.back() != "done") {
        auto status = orvik_->wait_event("rag-status-p-1");
        ASSERT_TRUE(status) << "statuses so far: " << statuses.size();
        statuses.push_back((*status)["payload"]["data"]);
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"ready", "searching", "generating", "done"}));
    auto sources = orvik_->wait_event("rag-sources-p-1");
    ASSERT_TRUE(sources);
    EXPECT_EQ((*sources)["payload"]["requestId"], "p-1");
    EXPECT_EQ((*sources)["payload"]["data"][0]["snippet"], "Invoice of March: 120 EUR.");
    std::string last;
    // Reads token events until one holds the whole answer, checking that each is tagged with the
    // stream id.
    while (last != "Pay in March [1].") {
        auto token = orvik_->wait_event("rag-token-p-1");
        ASSERT_TRUE(token) << "last token: " << last;
        EXPECT_EQ((*token)["payload"]["requestId"], "p-1");
        last = (*token)["payload"]["data"];
    }
}

TEST_F(HeadlessAnswers, CancelMidStreamEndsWithResponseStopped) {
    FakeOpenAi model;
    auto body = testing::openai_stream_body({"Restart", " later"});
    // Splits at the next "data: " line after the first fragment, so "Restart" is sent at once and
    // the rest only after 60 s.
    auto split = body.find("data: ", body.find("Restart"));
    model.enqueue(Reply::stream({{0ms, body.substr(0, split)}, {60s, body.substr(split)}}));
    // Sent with a fixed id and not awaited, so the cancel can go out while the answer is
    // streaming.
    orvik_->send({{"id", "answer"},
                  {"cmd", "rag_query_stream"},
                  {"args", {{"req", answer_test::summary_request(model.base_url())}, {"streamId", "p-2"}}}});
    ASSERT_TRUE(orvik_->wait_event("rag-token-p-2"));
    auto cancelled = orvik_->request("cancel_stream", {{"streamId", "p-2"}});
    // The cancel's reply is ok null under its own id.
    EXPECT_EQ(cancelled, json({{"id", cancelled["id"]}, {"ok", nullptr}}));
    // The answer's reply, found by its id, arrives within ten seconds instead of after the stall.
    auto reply = orvik_->wait_reply("answer", 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("error", ""), "Response stopped") << reply->dump();
    // Ends the stall so the fake server can close.
    model.release_hangs();
}

TEST_F(HeadlessAnswers, EventNamesTheShellRefusesStillAnswer) {
    FakeOpenAi model;
    model.reply_stream({"Fine."});
    auto reply = orvik_->request("rag_query_stream", {{"req", answer_test::summary_request(model.base_url())},
                                                      {"streamId", "bad id!"}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"]["answer"], "Fine.");
    // The answer still succeeds, though no status event reaches the page within 200 ms.
    EXPECT_FALSE(orvik_->wait_event("rag-status-bad id!", 200ms));
}

TEST_F(HeadlessAnswers, ChatStreamSendsTokensAndDone) {
    FakeOpenAi model;
    model.reply_stream({"Hel", "lo"});
    auto reply = orvik_->request("llm_chat_stream", {{"messages", {{{"role", "user"}, {"content", "Hi"}}}},
                                                     {"provider", "openAICompatible"},
                                                     {"baseUrl", model.base_url()},
                                                     {"model", "m"},
                                                     {"streamId", "c-1"}});
    // The reply is the joined text; the first token event holds only the first fragment, and the
    // done event holds the whole text.
    EXPECT_EQ(reply.value("ok", json()), "Hello") << reply.dump();
    auto first = orvik_->wait_event("lm-stream-token-c-1");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["payload"], "Hel");
    auto done = orvik_->wait_event("lm-stream-done-c-1");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["payload"], "Hello");
}

}  // namespace
}  // namespace orvik::commands
