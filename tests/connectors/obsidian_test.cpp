/*
 * Tests the vault connector from make_obsidian_connector, covering search, health_check and
 * discover. They run against a fake vault (FakeObsidian) or a scripted peer (HttpPeer) that uses
 * up one queued reply per request. Each test checks the connector's result and also the requests
 * the peer recorded, so the wire format is pinned along with the mapped hits: target, method,
 * authorization header and body. Later tests check that the bearer key goes only to loopback hosts
 * (whose self-signed certificate is accepted) or to hosts with a trusted certificate, and never
 * across a redirect to another origin. Discovery is judged by HTTP status alone and sends no key.
 */
#include "connectors/obsidian.hpp"

#include <gtest/gtest.h>

#include "connectors/service_fixture.hpp"
#include "http/client.hpp"
#include "support/fake_obsidian.hpp"

namespace orvik::connectors {
namespace {

using orvik::testing::FakeObsidian;
using orvik::testing::HttpPeer;
using orvik::testing::Reply;
using test::config_of;

// Builds a config with url and api_key. The key defaults to the one FakeObsidian accepts, so a
// default call authenticates. Passing "wrong" or "" exercises the 401 path and the not-configured
// path.
ConnectorConfig vault_config(const std::string& url, const std::string& key = "obsidian-key") {
    return config_of({{"url", url}, {"api_key", key}});
}

// Returns a connector whose only discovery target is base, so discover() probes just that origin.
// Tests that don't exercise discovery call make_obsidian_connector() with no targets.
std::shared_ptr<const Connector> discovering(std::string base) {
    DiscoveryTargets targets;
    targets.obsidian = std::move(base);
    return make_obsidian_connector(targets);
}

// Fifteen notes get scores -0.5, -1.5 … -14.5, so each hit's score and position show which note it
// came from.
TEST(ObsidianSearch, PostsOneEncodedQueryAndKeepsTheFirstTenHits) {
    FakeObsidian vault;
    for (int i = 0; i < 15; ++i)
        vault.add_note(
            {"notes/n" + std::to_string(i) + ".md",
             "Intro text. Meeting with Café Müller about " + std::string(test::kAwkwardQuery) + " end.",
             -0.5 - i});
    // The base URL has a trailing slash, yet the expected target has a single slash before
    // "search", so the connector must not double it.
    auto hits = make_obsidian_connector()->search(test::kAwkwardQuery, vault_config(vault.base_url() + "/"));
    ASSERT_TRUE(hits) << hits.error();

    auto requests = vault.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The query travels in the URL, percent-encoded, with contextLength=200. The POST body stays
    // empty.
    EXPECT_EQ(requests[0].target,
              std::string("/search/simple/?query=") + test::kAwkwardEncoded + "&contextLength=200");
    // Decoding the recorded query must give back the original text, which shows it was encoded
    // exactly once.
    EXPECT_EQ(orvik::testing::query_value(requests[0].query, "query"), test::kAwkwardQuery);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer obsidian-key");
    EXPECT_EQ(requests[0].body, "");

    // All fifteen notes match, but only the first ten come back, in the plug-in's order. So hit i
    // is note n<i> with score -0.5 - i, for example hit 9 is n9 with -9.5.
    ASSERT_EQ(hits->size(), 10u);
    for (std::size_t i = 0; i < hits->size(); ++i) {
        const auto& hit = (*hits)[i];
        auto name = "notes/n" + std::to_string(i) + ".md";
        EXPECT_EQ(hit.source, "obsidian");
        EXPECT_EQ(hit.title, name) << "the plug-in's order is kept";
        EXPECT_DOUBLE_EQ(hit.relevance_score, -0.5 - double(i)) << "the plug-in's own score";
        EXPECT_EQ(hit.url, std::nullopt);
        // Metadata holds only the filename, and vault hits never carry a url.
        EXPECT_EQ(hit.metadata, nlohmann::json({{"filename", name}}));
        EXPECT_NE(hit.snippet.find(test::kAwkwardQuery), std::string::npos) << hit.snippet;
    }
}

TEST(ObsidianSearch, OddHitsAndReplies) {
    HttpPeer vault;
    auto connector = make_obsidian_connector();
    auto config = vault_config(vault.origin());
    // Six entries: a full hit with two matches, an empty match list, a bare filename, a wrong type
    // in every field, a hit without filename, and a bare string.
    vault.enqueue(Reply::json(200, R"([
        {"filename":"a.md","score":3,"matches":[{"match":{"start":0,"end":1},"context":"first"},{"context":"second"}]},
        {"filename":"b.md","score":-1.25,"matches":[]},
        {"filename":"c.md"},
        {"filename":7,"score":"high","matches":[{"context":5}]},
        {"matches":"none"},
        "not a hit"
    ])"));
    auto hits = connector->search("q", config);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 6u);
    struct Row {
        std::string title, snippet;
        double score;
    };
    // The snippet is the first match's context only ("first", not "second"). A missing or mistyped
    // filename, score or context falls back to "", 0.0 and "". Even a non-object entry still
    // yields a hit instead of being dropped.
    const Row rows[] = {{"a.md", "first", 3.0}, {"b.md", "", -1.25}, {"c.md", "", 0.0},
                        {"", "", 0.0},          {"", "", 0.0},       {"", "", 0.0}};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ((*hits)[i].title, rows[i].title) << i;
        EXPECT_EQ((*hits)[i].snippet, rows[i].snippet) << i;
        EXPECT_DOUBLE_EQ((*hits)[i].relevance_score, rows[i].score) << i;
        EXPECT_EQ((*hits)[i].metadata, nlohmann::json({{"filename", rows[i].title}})) << i;
    }

    struct Case {
        const char* what;
        Reply reply;
        std::optional<std::string> error_prefix;
    };
    // A 200 reply that is not an array (an error object or null) gives an empty list. A body that
    // fails to decode, or a non-2xx status, gives an error. Each case uses one queued reply.
    const Case cases[] = {
        {"an error object with 200", Reply::json(200, R"({"message":"oops","errorCode":50000})"),
         std::nullopt},
        {"null", Reply::json(200, "null"), std::nullopt},
        {"not JSON", Reply::text(200, "<html></html>"), "error decoding response body for url ("},
        {"bad key", Reply::json(401, "{}"), "Obsidian HTTP 401 Unauthorized"},
        {"server error", Reply::json(500, "{}"), "Obsidian HTTP 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        vault.enqueue(c.reply);
        auto result = connector->search("q", config);
        if (!c.error_prefix) {
            ASSERT_TRUE(result) << c.what << ": " << result.error();
            EXPECT_TRUE(result->empty()) << c.what;
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_TRUE(result.error().starts_with(*c.error_prefix)) << c.what << ": " << result.error();
        }
    }

    // A config missing either url or api_key returns an empty success and sends nothing, which the
    // unchanged request count proves.
    auto before = vault.request_count();
    for (const auto& missing : {config_of({{"url", vault.origin()}}), config_of({{"api_key", "k"}})}) {
        auto nothing = connector->search("q", missing);
        ASSERT_TRUE(nothing);
        EXPECT_TRUE(nothing->empty());
    }
    EXPECT_EQ(vault.request_count(), before);

    // A refused connection becomes an error that starts with the client's send error and lists its
    // causes joined by " -> ".
    auto refused = connector->search("q", vault_config(test::closed_origin()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("error sending request for url (")) << refused.error();
    EXPECT_NE(refused.error().find(" -> "), std::string::npos) << "the causes follow: " << refused.error();
}

TEST(ObsidianHealth, Verdicts) {
    FakeObsidian vault;
    auto connector = make_obsidian_connector();
    EXPECT_EQ(connector->health_check(vault_config(vault.base_url() + "/")), HealthStatus::healthy());
    ASSERT_EQ(vault.request_count(), 1u);
    // The base ends in "/", but the health probe goes to "/vault/" with one slash.
    EXPECT_EQ(vault.requests()[0].target, "/vault/") << "the trailing slash is not doubled";
    EXPECT_EQ(vault.requests()[0].header("authorization"), "Bearer obsidian-key");

    // 401 and 403 add the "check API key" hint, while other failing statuses report only the
    // status line. All HTTP failures are Degraded.
    EXPECT_EQ(connector->health_check(vault_config(vault.base_url(), "wrong")),
              HealthStatus::degraded("HTTP 401 Unauthorized \u2014 check API key"));
    struct Case {
        Reply reply;
        HealthStatus expected;
    };
    const Case cases[] = {
        {Reply::json(403, "{}"), HealthStatus::degraded("HTTP 403 Forbidden \u2014 check API key")},
        {Reply::json(404, "{}"), HealthStatus::degraded("HTTP 404 Not Found")},
        {Reply::json(502, "{}"), HealthStatus::degraded("HTTP 502 Bad Gateway")},
    };
    for (const auto& c : cases) {
        vault.enqueue(c.reply);
        EXPECT_EQ(connector->health_check(vault_config(vault.base_url())), c.expected) << c.expected.reason;
    }
    // An empty key or an empty URL counts as not configured and reports Unreachable with the fixed
    // reason.
    EXPECT_EQ(connector->health_check(vault_config(vault.base_url(), "")),
              HealthStatus::unreachable("URL or API key not configured"));
    EXPECT_EQ(connector->health_check(vault_config("")),
              HealthStatus::unreachable("URL or API key not configured"));
    // A transport failure is Unreachable, unlike HTTP failures, and its reason is the client's
    // send error.
    auto refused = connector->health_check(vault_config(test::closed_origin()));
    EXPECT_EQ(refused.kind, HealthStatus::Kind::Unreachable);
    EXPECT_TRUE(refused.reason.starts_with("error sending request for url (")) << refused.reason;
}

// The plug-in's self-signed certificate is accepted on loopback only; a vault
// on another host must present a certificate the system trusts.
TEST(ObsidianCertificates, RelaxedOnlyForLoopbackHosts) {
    FakeObsidian vault;
    vault.add_note({"a.md", "the needle is here"});
    auto connector = make_obsidian_connector();
    auto port = std::to_string(vault.port());
    // The numeric loopback base_url and the "localhost" name both count as loopback, so the
    // self-signed certificate is accepted for health, search and discovery alike.
    for (const auto& local : {vault.base_url(), "https://localhost:" + port}) {
        EXPECT_EQ(connector->health_check(vault_config(local)), HealthStatus::healthy()) << local;
        auto hits = connector->search("needle", vault_config(local));
        ASSERT_TRUE(hits) << local << ": " << hits.error();
        EXPECT_EQ(hits->size(), 1u) << local;
    }
    auto found = discovering("https://localhost:" + port)->discover();
    ASSERT_TRUE(found);
    // The discovery signature is the probed path plus the status line, and detected is true.
    EXPECT_EQ(*found, (DiscoveryResult{"obsidian", "https://localhost:" + port, true, "/:status=200 OK"}));

    orvik::http::testing::Overrides mapped;
    // Resolves vault.test to loopback, so the same fake server is reached under a non-loopback
    // name, where normal certificate checks apply.
    mapped.resolve = {"vault.test:" + port + ":127.0.0.1"};
    auto elsewhere = "https://vault.test:" + port;
    {
        // The overrides last only for this block, and request_count before and after shows whether
        // anything reached the server.
        orvik::http::testing::ScopedOverrides untrusted(mapped);
        auto before = vault.request_count();
        auto health = connector->health_check(vault_config(elsewhere));
        EXPECT_EQ(health.kind, HealthStatus::Kind::Unreachable);
        EXPECT_NE(health.reason.find("certificate"), std::string::npos) << health.reason;
        auto hits = connector->search("needle", vault_config(elsewhere));
        ASSERT_FALSE(hits);
        // The error quotes the search URL ending at "/search/simple/", with no query string after
        // it.
        EXPECT_TRUE(hits.error().starts_with("error sending request for url (https://vault.test:" + port +
                                             "/search/simple/)"))
            << hits.error();
        EXPECT_NE(hits.error().find("certificate"), std::string::npos) << hits.error();
        EXPECT_EQ(discovering(elsewhere)->discover(), std::nullopt);
        // The TLS handshake fails before any request is recorded, so health, search and discovery
        // all leave the count unchanged.
        EXPECT_EQ(vault.request_count(), before) << "no request, and so no key, reached the untrusted host";
    }
    // Trusting the peer's certificate file makes the non-loopback name verifiable, so the same
    // host then passes health.
    mapped.ca_file = orvik::testing::HttpPeer::certificate_file();
    orvik::http::testing::ScopedOverrides trusted(mapped);
    EXPECT_EQ(connector->health_check(vault_config(elsewhere)), HealthStatus::healthy())
        << "a trusted certificate on another host is verified and accepted";
}

// A followed redirect to another origin leaves the API key behind.
TEST(ObsidianRedirects, KeyStaysWithItsOrigin) {
    FakeObsidian vault;
    vault.add_note({"a.md", "needle"});
    // A second vault that also requires "obsidian-key". If the key reached it, the request would
    // succeed, so a 401 from it proves the key was dropped.
    FakeObsidian other("obsidian-key");
    other.add_note({"b.md", "needle"});
    auto connector = make_obsidian_connector();

    // The 307 points back at the same origin, so the follow-up request (the second recorded) still
    // carries the key.
    vault.enqueue(Reply::redirect(307, vault.url("/search/simple/?query=needle&contextLength=200")));
    auto same = connector->search("needle", vault_config(vault.base_url()));
    ASSERT_TRUE(same) << same.error();
    ASSERT_EQ(vault.request_count(), 2u);
    EXPECT_EQ(vault.requests()[1].header("authorization"), "Bearer obsidian-key") << "same origin keeps it";

    vault.enqueue(Reply::redirect(307, other.url("/search/simple/?query=needle&contextLength=200")));
    auto moved = connector->search("needle", vault_config(vault.base_url()));
    // The other origin got exactly one request, still a POST after the 307, with no authorization
    // header. It answered 401, and that status becomes the search error.
    ASSERT_EQ(other.request_count(), 1u);
    EXPECT_EQ(other.requests()[0].method, "POST");
    EXPECT_FALSE(other.requests()[0].header("authorization")) << "another origin never sees the key";
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "Obsidian HTTP 401 Unauthorized");
}

TEST(ObsidianDiscovery, StatusDecides) {
    HttpPeer plugin({.tls = true});
    auto connector = discovering(plugin.origin());
    struct Case {
        Reply reply;
        std::optional<std::string> signature;
    };
    // Only 200 and 401 count as detected, since a 401 still shows a plug-in that wants a key. 404,
    // 500 and a closed connection are not detected.
    const Case cases[] = {
        {Reply::json(200, "{}"), "/:status=200 OK"},
        {Reply::json(401, "{}"), "/:status=401 Unauthorized"},
        {Reply::json(404, "{}"), std::nullopt},
        {Reply::json(500, "{}"), std::nullopt},
        {Reply::close(), std::nullopt},
    };
    for (const auto& c : cases) {
        plugin.enqueue(c.reply);
        auto found = connector->discover();
        if (!c.signature) {
            EXPECT_EQ(found, std::nullopt);
        } else {
            EXPECT_EQ(found, (DiscoveryResult{"obsidian", plugin.origin(), true, *c.signature}));
        }
        // Every probe, detected or not, goes to "/" and carries no authorization header.
        auto request = plugin.requests().back();
        EXPECT_EQ(request.target, "/");
        EXPECT_FALSE(request.header("authorization"));
    }
    // An origin that refuses connections yields no result rather than an error.
    EXPECT_EQ(discovering(test::closed_origin())->discover(), std::nullopt);
}

}  // namespace
}  // namespace orvik::connectors
