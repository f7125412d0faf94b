/*
 * Exercises the web-search connector from make_searxng_connector against local servers.
 * FakeSearxng answers searches from the results a test adds and records each request; HttpPeer
 * returns queued replies or the reply of a handler. The tests pin the single request a search
 * sends and how reply fields, odd types included, map onto SearchResult. They also pin the error
 * wording for bad replies and failed connections, the health verdicts, and what a discovery probe
 * counts as a match.
 */
#include "connectors/searxng.hpp"

#include <gtest/gtest.h>

#include "connectors/service_fixture.hpp"
#include "support/fake_searxng.hpp"

namespace orvik::connectors {
namespace {

using orvik::testing::FakeSearxng;
using orvik::testing::HttpPeer;
using orvik::testing::Reply;
using test::config_of;

// Points discovery at a single base URL through DiscoveryTargets and leaves its other targets
// unset.
std::shared_ptr<const Connector> discovering(std::string base) {
    DiscoveryTargets targets;
    targets.searxng = std::move(base);
    return make_searxng_connector(targets);
}

TEST(SearxngSearch, SendsOneEncodedQueryAndKeepsTheInstancesScores) {
    FakeSearxng instance;
    // Thirty results with scores 5.0, 4.75, 4.5 and so on, so keeping the instance's scores can be
    // told apart from re-scoring by position.
    for (int i = 0; i < 30; ++i)
        instance.add_result(FakeSearxng::result("Result " + std::to_string(i),
                                                "https://example.org/" + std::to_string(i), "about caf\u00e9",
                                                5.0 - 0.25 * i));
    // The configured URL ends in a slash, yet the expected request target below begins with a
    // single one.
    auto hits = make_searxng_connector()->search(test::kAwkwardQuery,
                                                 config_of({{"url", instance.base_url() + "/"}}));
    ASSERT_TRUE(hits) << hits.error();

    auto requests = instance.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The query goes out percent-encoded, followed by fixed format and category parameters.
    EXPECT_EQ(requests[0].target,
              std::string("/search?q=") + test::kAwkwardEncoded + "&format=json&categories=general");
    EXPECT_EQ(orvik::testing::query_value(requests[0].query, "q"), test::kAwkwardQuery);
    EXPECT_FALSE(requests[0].header("authorization")) << "no credentials go to a web search";

    ASSERT_EQ(hits->size(), 10u) << "at most ten of the thirty";
    for (std::size_t i = 0; i < hits->size(); ++i) {
        const auto& hit = (*hits)[i];
        EXPECT_EQ(hit.source, "searxng");
        EXPECT_EQ(hit.title, "Result " + std::to_string(i));
        EXPECT_EQ(hit.snippet, "about caf\u00e9");
        EXPECT_EQ(hit.url, "https://example.org/" + std::to_string(i));
        // For example, the hit at index 3 must carry 5.0 - 0.75 = 4.25.
        EXPECT_DOUBLE_EQ(hit.relevance_score, 5.0 - 0.25 * double(i)) << "not re-scored by position";
        // Engine and category come from the fields the fake supplies for each added result.
        EXPECT_EQ(hit.metadata, nlohmann::json({{"engine", "duckduckgo"}, {"category", "general"}}));
    }
}

TEST(SearxngSearch, OddResultsRepliesAndFailures) {
    HttpPeer instance;
    auto connector = make_searxng_connector();
    auto config = config_of({{"url", instance.origin()}});
    // Three results: one well formed, one with every field of the wrong type, and one empty
    // object.
    instance.enqueue(Reply::json(200, R"({"results":[
        {"title":"T","content":"C","url":"https://a.example/","engine":"bing","score":2},
        {"title":1,"content":null,"engine":5,"score":"9","category":"news"},
        {}
    ]})"));
    auto hits = connector->search("q", config);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 3u);
    EXPECT_EQ((*hits)[0].metadata, nlohmann::json({{"engine", "bing"}})) << "no category key without one";
    EXPECT_DOUBLE_EQ((*hits)[0].relevance_score, 2.0);
    EXPECT_EQ((*hits)[1].title, "");
    EXPECT_EQ((*hits)[1].snippet, "");
    EXPECT_EQ((*hits)[1].url, std::optional<std::string>("")) << "present even when missing";
    // A string score such as "9" counts as 0.0 and is not parsed.
    EXPECT_DOUBLE_EQ((*hits)[1].relevance_score, 0.0);
    // A non-string engine falls back to unknown, while a string category is kept.
    EXPECT_EQ((*hits)[1].metadata, nlohmann::json({{"engine", "unknown"}, {"category", "news"}}));
    EXPECT_EQ((*hits)[2].metadata, nlohmann::json({{"engine", "unknown"}}));

    struct Case {
        const char* what;
        Reply reply;
        std::optional<std::string> error_prefix;
    };
    // Bodies without a usable results list give an empty success. An HTML body fails to decode,
    // and non-success statuses give the connector's name followed by the HTTP status line.
    const Case cases[] = {
        {"results null", Reply::json(200, R"({"results":null})"), std::nullopt},
        {"no results", Reply::json(200, R"({"query":"q"})"), std::nullopt},
        {"reply an array", Reply::json(200, R"([{"title":"x"}])"), std::nullopt},
        {"HTML page", Reply::text(200, "<html></html>", "text/html"),
         "error decoding response body for url ("},
        {"JSON switched off", Reply::text(403, "Forbidden", "text/html"), "SearXNG HTTP 403 Forbidden"},
        {"overloaded", Reply::json(503, "{}"), "SearXNG HTTP 503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        instance.enqueue(c.reply);
        auto result = connector->search("q", config);
        if (!c.error_prefix) {
            ASSERT_TRUE(result) << c.what << ": " << result.error();
            EXPECT_TRUE(result->empty()) << c.what;
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_TRUE(result.error().starts_with(*c.error_prefix)) << c.what << ": " << result.error();
        }
    }
    auto before = instance.request_count();
    // An empty URL gives an empty success and sends nothing, which the unchanged request count
    // confirms.
    auto unset = connector->search("q", config_of({{"url", ""}}));
    ASSERT_TRUE(unset);
    EXPECT_TRUE(unset->empty());
    EXPECT_EQ(instance.request_count(), before);
    auto refused = connector->search("q", config_of({{"url", test::closed_origin()}}));
    ASSERT_FALSE(refused);
    // A refused connection reports its cause with a bracketed connect marker.
    EXPECT_NE(refused.error().find(" [connect"), std::string::npos) << refused.error();
}

TEST(SearxngHealth, Verdicts) {
    FakeSearxng instance;
    auto connector = make_searxng_connector();
    auto config = config_of({{"url", instance.base_url() + "/"}});
    EXPECT_EQ(connector->health_check(config), HealthStatus::healthy());
    // The health probe searches for test with format=json and no category.
    EXPECT_EQ(instance.requests().back().target, "/search?q=test&format=json");

    instance.set_json_enabled(false);
    // With JSON switched off the instance answers 403. Health reports this as degraded with the
    // bare status line, while search fails with the prefixed message.
    EXPECT_EQ(connector->health_check(config), HealthStatus::degraded("HTTP 403 Forbidden"));
    auto search = connector->search("q", config);
    ASSERT_FALSE(search);
    EXPECT_EQ(search.error(), "SearXNG HTTP 403 Forbidden");
    // The queued 401 answers the next request, and the verdict stays a plain degraded status.
    instance.enqueue(Reply::json(401, "{}"));
    EXPECT_EQ(connector->health_check(config), HealthStatus::degraded("HTTP 401 Unauthorized"))
        << "no token advice for a web search";

    EXPECT_EQ(connector->health_check(config_of({})), HealthStatus::unreachable("URL not configured"));
    auto refused = connector->health_check(config_of({{"url", test::closed_origin()}}));
    EXPECT_EQ(refused.kind, HealthStatus::Kind::Unreachable);
    // A refused connection is unreachable, with the send error as its reason.
    EXPECT_TRUE(refused.reason.starts_with("error sending request for url (")) << refused.reason;
}

TEST(SearxngDiscovery, NeedsResultsInTheBody) {
    FakeSearxng instance;
    // A match carries the connector id, the probed base URL, true and a fixed signature.
    EXPECT_EQ(discovering(instance.base_url())->discover(),
              (DiscoveryResult{"searxng", instance.base_url(), true, "SearXNG"}));
    EXPECT_EQ(instance.requests().back().target, "/search?q=test&format=json");

    HttpPeer other;  // any local service whose body says "results" counts
    // Each set_handler replaces the peer's answer for later requests. A body without the word, an
    // instance refusing JSON and a closed port all give no finding.
    other.set_handler([](const auto&) { return Reply::text(200, "no results here"); });
    EXPECT_EQ(discovering(other.origin())->discover(),
              (DiscoveryResult{"searxng", other.origin(), true, "SearXNG"}));
    other.set_handler([](const auto&) { return Reply::text(200, "hello"); });
    EXPECT_EQ(discovering(other.origin())->discover(), std::nullopt);
    instance.set_json_enabled(false);
    EXPECT_EQ(discovering(instance.base_url())->discover(), std::nullopt);
    EXPECT_EQ(discovering(test::closed_origin())->discover(), std::nullopt);
}

}  // namespace
}  // namespace orvik::connectors
