#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "http/client.hpp"
#include "shell/assets.hpp"
#include "support/orvik_process.hpp"
#include "support/temp_env.hpp"

namespace orvik::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// `orvik --headless --bridge 0` with a client for its HTTP side.
class BridgeProcess : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            env.set(name, std::nullopt);
        orvik.emplace(env.root() / "run", std::vector<std::string>{"--headless", "--bridge", "0"});
        auto ready = orvik->wait_event("bridge:ready", 20s);
        ASSERT_TRUE(ready) << orvik->stderr_text();
        port = (*ready)["payload"]["port"].get<int>();
        token = (*ready)["payload"]["token"].get<std::string>();
        EXPECT_EQ((*ready)["payload"]["url"], fmt::format("http://127.0.0.1:{}/#token={}", port, token));
        EXPECT_EQ(token.size(), 64u);
    }
    void TearDown() override {
        if (!orvik) return;
        orvik->close_stdin();
        EXPECT_EQ(orvik->wait(), 0) << orvik->stderr_text();
    }

    http::Outcome invoke(const std::string& body, http::Headers headers) {
        http::Request request;
        request.method = "POST";
        request.url = fmt::format("http://127.0.0.1:{}/invoke", port);
        request.body = body;
        headers.push_back({"Content-Type", "application/json"});
        request.headers = std::move(headers);
        return client.send(request);
    }
    http::Header bearer() const { return {"Authorization", "Bearer " + token}; }

    test::TempEnv env;
    std::optional<test::OrvikProcess> orvik;
    int port = 0;
    std::string token;
    http::Client client = http::build_http_client({.connect_timeout = 5s,
                                                   .total_timeout = 20s,
                                                   .idle_per_host = std::nullopt,
                                                   .follow_redirects = false},
                                                  "bridge test");
};

TEST_F(BridgeProcess, ChannelRequestsNeedTheTokenAndAreAnsweredWithIt) {
    const std::string version = R"({"cmd":"plugin:app|version","args":{}})";
    auto without = invoke(version, {});
    ASSERT_TRUE(without);
    EXPECT_EQ(without->status, 401);
    EXPECT_EQ(without->body, "");
    auto wrong = invoke(version, {{"Authorization", "Bearer " + std::string(64, '0')}});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    auto basic = invoke(version, {{"Authorization", "Basic " + token}});
    ASSERT_TRUE(basic);
    EXPECT_EQ(basic->status, 401);

    auto answered = invoke(version, {bearer()});
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(json::parse(answered->body), json({{"ok", "1.10.2"}}));

    auto unknown = invoke(R"({"cmd":"nope"})", {bearer()});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(json::parse(unknown->body), json({{"error", "Command nope not found"}}));
    auto refused = invoke(R"({"cmd":"plugin:dialog|open","args":{}})", {bearer()});
    ASSERT_TRUE(refused);
    EXPECT_EQ(json::parse(refused->body), json({{"error", "Command plugin:dialog|open not allowed by ACL"}}));
    auto malformed = invoke("[1,2]", {bearer()});
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->status, 400);
    EXPECT_TRUE(json::parse(malformed->body).contains("error"));
}

TEST_F(BridgeProcess, RequestsFromAnotherHostOrOriginAreRefused) {
    const std::string version = R"({"cmd":"plugin:app|version"})";
    auto host = invoke(version, {bearer(), {"Host", fmt::format("evil.test:{}", port)}});
    ASSERT_TRUE(host);
    EXPECT_EQ(host->status, 403);
    auto origin = invoke(version, {bearer(), {"Origin", "http://evil.test"}});
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->status, 403);
    auto own = invoke(version, {bearer(), {"Origin", fmt::format("http://localhost:{}", port)}});
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200);
}

TEST_F(BridgeProcess, TheEventStreamCarriesEveryEventSentToTheWindow) {
    http::Request unauthorised;
    unauthorised.url = fmt::format("http://127.0.0.1:{}/events", port);
    auto refused = client.send(unauthorised);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    std::mutex mutex;
    std::condition_variable changed;
    std::string received;
    http::Outcome outcome = std::unexpected(http::Error{});
    std::thread reader([&] {
        http::Request request;
        request.url = fmt::format("http://127.0.0.1:{}/events", port);
        request.headers = {bearer(), {"Accept", "text/event-stream"}};
        outcome = client.stream(request, [&](std::string_view chunk) {
            std::lock_guard lock(mutex);
            received.append(chunk);
            changed.notify_all();
            return received.find("bridge-ping") == std::string::npos;
        });
        std::lock_guard lock(mutex);
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return received.find(": connected") != std::string::npos; });
    }
    auto emitted =
        invoke(R"({"cmd":"plugin:event|emit","args":{"event":"bridge-ping","payload":{"n":1}}})", {bearer()});
    ASSERT_TRUE(emitted);
    EXPECT_EQ(emitted->status, 200);
    reader.join();
    ASSERT_TRUE(outcome) << http::format_error_chain("events", outcome.error());
    EXPECT_EQ(outcome->status, 200);
    EXPECT_EQ(outcome->header("content-type"), "text/event-stream");
    EXPECT_TRUE(received.starts_with(": connected\n\n")) << received;
    EXPECT_NE(received.find("data: {\"event\":\"bridge-ping\",\"payload\":{\"n\":1}}\n\n"), std::string::npos)
        << received;
    // The JSON-lines channel still sees it too.
    EXPECT_TRUE(orvik->wait_event("bridge-ping"));
}

TEST_F(BridgeProcess, ThePageIsServedWithItsContentSecurityPolicy) {
    http::Request request;
    request.url = fmt::format("http://127.0.0.1:{}/", port);
    auto page = client.send(request);
    ASSERT_TRUE(page);
    if (find_asset(kPageDocumentPath) == nullptr) {
        // Built without the page: nothing to serve, and no way in without the token.
        EXPECT_EQ(page->status, 401);
        return;
    }
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->header("content-security-policy"), std::string(kPageContentSecurityPolicy));
    EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");
}

TEST(BridgeOption, IsRefusedWithoutHeadless) {
    test::TempEnv env;
    std::string out, err;
    int code = test::OrvikProcess::run_to_end(env.root() / "run", {"--bridge", "0"}, 20s, &out, &err);
    EXPECT_EQ(code, 2);
    EXPECT_NE(err.find("option --bridge needs --headless"), std::string::npos) << err;
}

}  // namespace
}  // namespace orvik::shell
