#include "shell/http_bridge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http_peer.hpp"
#include "support/temp_env.hpp"

namespace orvik::shell {
namespace {

using nlohmann::json;
using orvik::testing::HttpPeer;
using orvik::testing::Reply;

class HttpBridgeTest : public ::testing::Test {
protected:
    HttpBridgeTest() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            env.set(name, std::nullopt);
        peer.route("GET", "/v1/models",
                   [](const auto&) { return Reply::json(200, R"({"data":[{"id":"m"}]})"); });
        peer.route("POST", "/echo",
                   [](const testing::RecordedRequest& r) { return Reply::text(201, r.body); });
        peer.route("GET", "/away",
                   [](const auto&) { return Reply::redirect(302, "http://192.168.1.10/v1/models"); });
    }

    Result<json> run(std::string_view op, const json& args) { return bridge.run(op, args); }
    std::string error(std::string_view op, const json& args) {
        auto result = run(op, args);
        return result ? "ok: " + result->dump() : result.error();
    }
    json fetch(const std::string& url, const json& extra = json::object()) {
        json config = {{"url", url}, {"method", "GET"}};
        config.update(extra);
        auto rid = run("fetch", {{"clientConfig", config}});
        EXPECT_TRUE(rid) << rid.error();
        return rid ? *rid : json();
    }
    static std::string text_of(const json& bytes) {
        std::string out;
        for (const auto& b : bytes) out.push_back(static_cast<char>(b.get<int>()));
        return out;
    }

    test::TempEnv env;
    HttpPeer peer;
    HttpBridge bridge{app_context()};
};

TEST_F(HttpBridgeTest, FetchSendAndReadTheBodyOfALocalModelServer) {
    auto rid = fetch(fmt::format("http://localhost:{}/v1/models", peer.port()),
                     {{"headers", json::array({json::array({"Authorization", "Bearer lm"})})}});
    auto sent = run("fetch_send", {{"rid", rid}});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ((*sent)["status"], 200);
    EXPECT_EQ((*sent)["statusText"], "OK");
    EXPECT_EQ((*sent)["rid"], rid);
    auto body = run("fetch_read_body", {{"rid", rid}});
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(text_of(*body), R"({"data":[{"id":"m"}]})");
    // The body is handed over once.
    EXPECT_EQ(error("fetch_read_body", {{"rid", rid}}), "resource id is invalid");

    auto post = fetch(peer.url("/echo"), {{"method", "POST"}, {"data", json::array({104, 105})}});
    auto echoed = run("fetch_send", {{"rid", post}});
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ((*echoed)["status"], 201);
    EXPECT_EQ(text_of(*run("fetch_read_body", {{"rid", post}})), "hi");

    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer lm");
}

TEST_F(HttpBridgeTest, RefusesWhatTheScopeDoesNotCoverBeforeSendingAnything) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://192.168.1.10:1234/v1/models",
         "url not allowed on the configured scope: http://192.168.1.10:1234/v1/models"},
        {"http://127.0.0.1.evil.test/",
         "url not allowed on the configured scope: http://127.0.0.1.evil.test/"},
        {"http://127.0.0.1@evil.test/", "url not allowed on the configured scope: http://evil.test/"},
        {fmt::format("http://user:secret@127.0.0.1:{}/v1/models?key=k", peer.port()),
         fmt::format("url not allowed on the configured scope: http://127.0.0.1:{}/v1/models", peer.port())},
        {"file:///etc/passwd", "url not allowed on the configured scope: file:///etc/passwd"},
    };
    for (const auto& [url, text] : cases)
        EXPECT_EQ(error("fetch", {{"clientConfig", {{"url", url}, {"method", "GET"}}}}), text) << url;
    EXPECT_EQ(error("fetch", {{"clientConfig",
                               {{
                                    "url",
                                    peer.url("/"),
                                },
                                {"method", "GET\r\nX: 1"}}}}),
              "invalid args `method` for command `fetch`: not an HTTP method");
    EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(HttpBridgeTest, ARedirectIsHandedBackNotFollowed) {
    auto rid = fetch(peer.url("/away"));
    auto sent = run("fetch_send", {{"rid", rid}});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ((*sent)["status"], 302);
    bool has_location = false;
    for (const auto& header : (*sent)["headers"])
        has_location |= header[0] == "Location" && header[1] == "http://192.168.1.10/v1/models";
    EXPECT_TRUE(has_location) << sent->dump();
    EXPECT_EQ(peer.request_count(), 1u);
}

TEST_F(HttpBridgeTest, ACancelledRequestIsGone) {
    auto rid = fetch(peer.url("/v1/models"));
    EXPECT_EQ(run("fetch_cancel", {{"rid", rid}}).value_or("failed"), nullptr);
    EXPECT_EQ(error("fetch_send", {{"rid", rid}}), "resource id is invalid");
    EXPECT_EQ(peer.request_count(), 0u);
}

}  // namespace
}  // namespace orvik::shell
