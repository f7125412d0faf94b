/*
 * Tests the wiki connector against local fake servers. It covers HTML-to-text conversion, the
 * shape of the search request and how replies map to results, tolerance of malformed replies,
 * where tokens go across redirects, health verdicts, and discovery without credentials.
 * FakeBookStack acts as a working wiki that records every request, while HttpPeer serves queued
 * Reply values so a case can script one status, header or body. Each test counts requests on these
 * servers to prove what was sent and what was not. The helpers below build a config from a URL and
 * a token pair, and a connector whose discovery targets one base.
 */
#include "connectors/bookstack.hpp"

#include <gtest/gtest.h>

#include "connectors/service_fixture.hpp"
#include "http/client.hpp"
#include "support/fake_bookstack.hpp"

namespace orvik::connectors {
namespace {

using orvik::testing::FakeBookStack;
using orvik::testing::HttpPeer;
using orvik::testing::Reply;
using test::config_of;

// Fills the three keys the connector reads. Passing an empty id or secret lets tests reach the
// paths for a connector that is not configured.
ConnectorConfig wiki_config(const std::string& url, const std::string& id = "bookstack-id",
                            const std::string& secret = "bookstack-secret") {
    return config_of({{"url", url}, {"token_id", id}, {"token_secret", secret}});
}

// Discovery takes its base from DiscoveryTargets, not from a ConnectorConfig, so each discovery
// check builds a fresh connector aimed at a single server.
std::shared_ptr<const Connector> discovering(std::string base) {
    DiscoveryTargets targets;
    targets.bookstack = std::move(base);
    return make_bookstack_connector(targets);
}

// Markup is removed first and entity references are decoded afterwards in one pass, so "&amp;lt;"
// ends as "&lt;" and not "<". Only &amp;, &quot;, &lt;, &gt; and &#039; are decoded, and &nbsp;
// and &apos; stay as typed. A '<' with no later '>' is kept as text. A tag runs to the next '>',
// so "<open <b>" goes as one piece. White space is never touched.
TEST(BookStackHtml, TagsThenFiveReferencesOnce) {
    struct Case {
        std::string html, text;
    };
    const Case cases[] = {
        {"<strong>Install &amp; Setup</strong>", "Install & Setup"},
        {"Run the <strong class=\"hl\">backup</strong> nightly", "Run the backup nightly"},
        {"a &amp;lt; b", "a &lt; b"},
        {"&nbsp;and&apos;", "&nbsp;and&apos;"},
        {"it&#039;s &quot;x&quot; &lt;y&gt;", "it's \"x\" <y>"},
        {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
        {"1 < 2 and more", "1 < 2 and more"},
        {"x <open <b>y</b>", "x y"},
        {"  spaced\n\ttext  ", "  spaced\n\ttext  "},
        {"<p>caf\u00e9</p><br/>", "caf\u00e9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(bookstack_html_to_text(c.html), c.text) << c.html;
}

// The base URL ends in a double slash, yet the request target starts with a single "/api/search",
// so trailing slashes are dropped before the path is joined. The query goes out once,
// percent-encoded, with count fixed at 5.
TEST(BookStackSearch, SendsOneEncodedQueryAndMapsThePages) {
    FakeBookStack wiki;
    wiki.add_page({12, "Install &amp; Setup", std::string("How to install: ") + test::kAwkwardQuery, "page",
                   "install-setup"});
    wiki.add_page({13, "Backups", std::string("Nightly ") + test::kAwkwardQuery, "chapter"});
    // This page does not contain the query, so only the first two pages come back as hits.
    wiki.add_page({14, "Other", "unrelated"});
    auto hits = make_bookstack_connector()->search(test::kAwkwardQuery, wiki_config(wiki.base_url() + "//"));
    ASSERT_TRUE(hits) << hits.error();

    auto requests = wiki.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, std::string("/api/search?query=") + test::kAwkwardEncoded + "&count=5");
    // Decoding the sent parameter must give back the exact query, which shows it was encoded once
    // and not twice.
    EXPECT_EQ(orvik::testing::query_value(requests[0].query, "query"), test::kAwkwardQuery);
    // The token id and secret are joined by a colon after the word "Token".
    EXPECT_EQ(requests[0].header("authorization"), "Token bookstack-id:bookstack-secret");

    ASSERT_EQ(hits->size(), 2u);
    const auto& first = (*hits)[0];
    EXPECT_EQ(first.source, "bookstack");
    EXPECT_EQ(first.title, "Install & Setup") << "reference decoded";
    EXPECT_EQ(first.snippet, std::string("How to install: ") + test::kAwkwardQuery)
        << "the wiki's highlight tags are removed";
    EXPECT_EQ(first.url, wiki.base_url() + "/books/handbook/page/install-setup");
    // The first hit scores 1.0 and the second 0.9, so scores follow position in the reply, not
    // anything the wiki sends.
    EXPECT_DOUBLE_EQ(first.relevance_score, 1.0);
    // Metadata carries only the id and the type, with the type taken from the page record.
    EXPECT_EQ(first.metadata, nlohmann::json({{"id", 12}, {"type", "page"}}));
    EXPECT_DOUBLE_EQ((*hits)[1].relevance_score, 0.9);
    EXPECT_EQ((*hits)[1].metadata, nlohmann::json({{"id", 13}, {"type", "chapter"}}));
}

// Every element of data becomes a hit, whatever its fields. A field of the wrong JSON type reads
// as empty. An id that is missing, fractional or too large reads as 0. The type defaults to
// "page". The url is always set, even when empty.
TEST(BookStackSearch, OddHitsRepliesAndFailures) {
    HttpPeer wiki;
    auto connector = make_bookstack_connector();
    auto config = wiki_config(wiki.origin());
    wiki.enqueue(Reply::json(200, R"({"data":[
        {"id":1,"name":"<b>A</b>","type":"book","url":"http://w/a","preview_html":{"name":"x","content":"<strong>a</strong> b"}},
        {"name":"No url or type","preview_html":"not an object"},
        {"id":2.5,"name":5,"type":7,"url":9,"preview_html":{"content":3}},
        {"id":18446744073709551615,"preview_html":{}}
    ],"total":4})"));
    auto hits = connector->search("q", config);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 4u);
    struct Row {
        std::string title, snippet, url;
        nlohmann::json metadata;
    };
    // Row 0 shows that tags are stripped from the title as well, and that the snippet comes from
    // preview_html.content with its tags removed. A preview_html that is not an object gives an
    // empty snippet.
    const Row rows[] = {
        {"A", "a b", "http://w/a", {{"id", 1}, {"type", "book"}}},
        {"No url or type", "", "", {{"id", 0}, {"type", "page"}}},
        {"", "", "", {{"id", 0}, {"type", "page"}}},
        {"", "", "", {{"id", 0}, {"type", "page"}}},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ((*hits)[i].title, rows[i].title) << i;
        EXPECT_EQ((*hits)[i].snippet, rows[i].snippet) << i;
        EXPECT_EQ((*hits)[i].url, std::optional<std::string>(rows[i].url))
            << i << ": present even when empty";
        EXPECT_EQ((*hits)[i].metadata, rows[i].metadata) << i;
    }

    // When data is null, an object, or the whole reply is an array, the result is an empty list
    // with no error. A body that is not JSON, or a 401 or 429 status, is an error starting with
    // the given prefix.
    struct Case {
        const char* what;
        Reply reply;
        std::optional<std::string> error_prefix;
    };
    const Case cases[] = {
        {"data null", Reply::json(200, R"({"data":null})"), std::nullopt},
        {"data an object", Reply::json(200, R"({"data":{}})"), std::nullopt},
        {"reply an array", Reply::json(200, R"([{"name":"x"}])"), std::nullopt},
        {"not JSON", Reply::text(200, "<!doctype html>"), "error decoding response body for url ("},
        {"bad tokens", Reply::json(401, "{}"), "BookStack HTTP 401 Unauthorized"},
        {"rate limited", Reply::json(429, "{}"), "BookStack HTTP 429 Too Many Requests"},
    };
    for (const auto& c : cases) {
        wiki.enqueue(c.reply);
        auto result = connector->search("q", config);
        if (!c.error_prefix) {
            ASSERT_TRUE(result) << c.what << ": " << result.error();
            EXPECT_TRUE(result->empty()) << c.what;
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_TRUE(result.error().starts_with(*c.error_prefix)) << c.what << ": " << result.error();
        }
    }
    // A missing URL, token id or token secret returns an empty success before any request is made,
    // which the unchanged request count proves.
    auto before = wiki.request_count();
    for (const auto& missing :
         {wiki_config(""), wiki_config(wiki.origin(), ""), wiki_config(wiki.origin(), "i", "")}) {
        auto nothing = connector->search("q", missing);
        ASSERT_TRUE(nothing);
        EXPECT_TRUE(nothing->empty());
    }
    EXPECT_EQ(wiki.request_count(), before);
    // A closed port fails with the transport error kind shown in brackets.
    auto refused = connector->search("q", wiki_config(test::closed_origin()));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(" [connect"), std::string::npos) << refused.error();
}

// The search client follows redirects; the token pair stays with its origin.
TEST(BookStackSearch, TokensStayWithTheirOrigin) {
    FakeBookStack wiki;
    wiki.add_page({1, "Page", "needle"});
    HttpPeer elsewhere;
    elsewhere.set_handler([](const auto&) { return Reply::json(200, R"({"data":[]})"); });
    auto connector = make_bookstack_connector();

    // The first reply is a redirect on the same origin. The connector follows it with the token
    // still attached, so the search reaches the fake and finds the page.
    wiki.enqueue(Reply::redirect(302, "/api/search?query=needle&count=5"));
    auto same = connector->search("needle", wiki_config(wiki.base_url()));
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->size(), 1u) << "a same-origin redirect keeps the token";

    // A redirect to another origin is still followed, and the request arrives at the other server,
    // but without an authorization header.
    wiki.enqueue(Reply::redirect(302, elsewhere.url("/api/search?query=needle&count=5")));
    auto moved = connector->search("needle", wiki_config(wiki.base_url()));
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_EQ(elsewhere.request_count(), 1u);
    EXPECT_FALSE(elsewhere.requests()[0].header("authorization"));
}

// The health probe asks for one book and never follows a redirect. If the Location ends with the
// probe path, that suffix is removed and the rest is offered as the URL to configure. Any other
// location is quoted as is. A 401 or 403 adds a hint to check the tokens, and other statuses give
// only the status line.
TEST(BookStackHealth, Verdicts) {
    HttpPeer wiki;
    auto connector = make_bookstack_connector();
    // A token id with a space and a secret with a colon are sent unaltered, joined by one colon. A
    // trailing slash on the base still yields the plain probe path.
    auto config = wiki_config(wiki.origin() + "/", "id 1", "s:2");
    const std::string probe = "/api/books?count=1";
    struct Case {
        const char* what;
        Reply reply;
        HealthStatus expected;
    };
    const Case cases[] = {
        {"answers", Reply::json(200, R"({"data":[],"total":0})"), HealthStatus::healthy()},
        {"another base", Reply::redirect(301, "https://wiki.example/bookstack" + probe),
         HealthStatus::degraded("Redirect detected. Update URL to: https://wiki.example/bookstack")},
        {"shorter location", Reply::redirect(302, "/books?count=1"),
         HealthStatus::degraded("Redirect detected. Redirects to /books?count=1")},
        {"login", Reply::redirect(302, "https://wiki.example/login"),
         HealthStatus::degraded("Redirect detected. Redirects to https://wiki.example/login")},
        {"bad tokens", Reply::json(401, "{}"),
         HealthStatus::degraded("HTTP 401 Unauthorized \u2014 check Token ID and Secret are correct")},
        {"no permission", Reply::json(403, "{}"),
         HealthStatus::degraded("HTTP 403 Forbidden \u2014 check Token ID and Secret are correct")},
        {"missing", Reply::json(404, "{}"), HealthStatus::degraded("HTTP 404 Not Found")},
    };
    for (const auto& c : cases) {
        auto before = wiki.request_count();
        wiki.enqueue(c.reply);
        EXPECT_EQ(connector->health_check(config), c.expected) << c.what;
        // Exactly one request per check proves the probe stopped at the redirect and did not
        // follow it.
        ASSERT_EQ(wiki.request_count(), before + 1) << c.what << ": redirects are not followed";
        auto request = wiki.requests().back();
        EXPECT_EQ(request.target, probe) << c.what;
        EXPECT_EQ(request.header("authorization"), "Token id 1:s:2") << c.what;
    }
    // A redirect status with no Location header is reported as redirecting to "unknown".
    Reply bare;
    bare.status = 302;
    wiki.enqueue(bare);
    EXPECT_EQ(connector->health_check(config),
              HealthStatus::degraded("Redirect detected. Redirects to unknown"));

    // Against the working fake, the right tokens give healthy and a wrong secret gives the 401
    // hint. An empty token id gives unreachable as not configured.
    FakeBookStack real;
    EXPECT_EQ(connector->health_check(wiki_config(real.base_url())), HealthStatus::healthy());
    EXPECT_EQ(connector->health_check(wiki_config(real.base_url(), "bookstack-id", "wrong")),
              HealthStatus::degraded("HTTP 401 Unauthorized \u2014 check Token ID and Secret are correct"));
    EXPECT_EQ(connector->health_check(wiki_config(real.base_url(), "")),
              HealthStatus::unreachable("URL or tokens not configured"));
    // A connection that cannot be made counts as unreachable, not degraded, and keeps the client's
    // send-error text.
    auto refused = connector->health_check(wiki_config(test::closed_origin()));
    EXPECT_EQ(refused.kind, HealthStatus::Kind::Unreachable);
    EXPECT_TRUE(refused.reason.starts_with("error sending request for url (")) << refused.reason;
}

// A check client that cannot be built fails closed: no request goes out on a
// client with default settings, which would follow the redirect with the tokens.
TEST(BookStackHealth, UnbuildableClientSendsNothing) {
    // fail_builds makes client builds fail for as long as scoped lives. Both the health check and
    // discovery must then give up, and the fake must see no request at all.
    FakeBookStack wiki;
    orvik::http::testing::Overrides broken;
    broken.fail_builds = true;
    orvik::http::testing::ScopedOverrides scoped(broken);
    auto health = make_bookstack_connector()->health_check(wiki_config(wiki.base_url()));
    EXPECT_EQ(health.kind, HealthStatus::Kind::Unreachable);
    EXPECT_NE(health.reason.find("the BookStack health HTTP client could not be built"), std::string::npos)
        << health.reason;
    EXPECT_EQ(discovering(wiki.base_url())->discover(), std::nullopt);
    EXPECT_EQ(wiki.request_count(), 0u);
}

// Discovery fetches the API docs without credentials. Its signature is the path, a colon, and the
// first 100 bytes of the body.
TEST(BookStackDiscovery, NeedsTheApplicationsName) {
    FakeBookStack wiki;
    auto found = discovering(wiki.base_url())->discover();
    ASSERT_TRUE(found);
    const std::string docs = R"({"docs":{"books":[{"name":"list","uri":"api/books","method":"GET"}]},)"
                             R"("app":"BookStack","version":"v24.02"})";
    EXPECT_EQ(*found,
              (DiscoveryResult{"bookstack", wiki.base_url(), true, "/api/docs.json:" + docs.substr(0, 100)}));
    auto probe = wiki.requests().back();
    EXPECT_EQ(probe.target, "/api/docs.json");
    EXPECT_FALSE(probe.header("authorization"));

    // A docs body without the application's name is not taken as a match.
    wiki.set_docs_body(R"({"docs":{}})");
    EXPECT_EQ(discovering(wiki.base_url())->discover(), std::nullopt);
    // An error status counts as not detected, as does a refused connection on the next line.
    wiki.enqueue(Reply::json(500, "BookStack error"));
    EXPECT_EQ(discovering(wiki.base_url())->discover(), std::nullopt);
    EXPECT_EQ(discovering(test::closed_origin())->discover(), std::nullopt);
}

}  // namespace
}  // namespace orvik::connectors
