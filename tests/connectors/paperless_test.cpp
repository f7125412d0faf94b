/*
 * Tests the archive connector from make_paperless_connector, covering search, health_check and
 * discover, against FakePaperless and scripted HttpPeer replies. Search sends one GET with the
 * query encoded once and page_size=5, and maps each result to a hit. Each hit gets a details link
 * on the configured base and a score that drops 0.1 per position. Search never follows redirects.
 * Health probes "/api/documents/?page_size=1" with the token and explains any redirect, because a
 * redirect drops the auth. Discovery probes each candidate's "/api/" in order without credentials
 * and stops at the first 2xx body that names documents.
 */
#include "connectors/paperless.hpp"

#include <gtest/gtest.h>

#include "connectors/service_fixture.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "support/fake_paperless.hpp"

namespace orvik::connectors {
namespace {

using orvik::testing::FakePaperless;
using orvik::testing::HttpPeer;
using orvik::testing::Reply;
using test::config_of;

// A reply with only a status and so no Location header, which feeds the "Redirects to unknown"
// case.
Reply status_only(int status) {
    Reply reply;
    reply.status = status;
    return reply;
}

// Discovery candidates are tried in the order given here.
std::shared_ptr<const Connector> discovering(std::vector<std::string> bases) {
    DiscoveryTargets targets;
    targets.paperless = std::move(bases);
    return make_paperless_connector(targets);
}

// The suffix is appended to the fake's base URL to test handling of trailing slashes.
ConnectorConfig paperless_config(const FakePaperless& archive, std::string suffix = "") {
    return config_of({{"url", archive.base_url() + suffix}, {"token", archive.token()}});
}

TEST(PaperlessSearch, SendsOneEncodedQueryAndMapsTheDocuments) {
    FakePaperless archive;
    std::string long_content;
    // Over 300 characters of multi-byte letters, so the snippet cut must count characters, not
    // bytes.
    for (int i = 0; i < 40; ++i) long_content += "Ärger über Café Müller ";  // multi-byte letters
    long_content += test::kAwkwardQuery;
    archive.add_document(FakePaperless::document(7, "Rechnung", long_content));
    archive.add_document(FakePaperless::document(9, "Mahnung", std::string("Müller ") + test::kAwkwardQuery));
    archive.add_document(FakePaperless::document(11, "Unrelated", "nothing here"));
    auto connector = make_paperless_connector();

    // The "///" suffix must leave both the request target and the hit links with single slashes.
    auto hits = connector->search(test::kAwkwardQuery, paperless_config(archive, "///"));
    ASSERT_TRUE(hits) << hits.error();

    auto requests = archive.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target,
              std::string("/api/documents/?query=") + test::kAwkwardEncoded + "&page_size=5");
    EXPECT_EQ(orvik::testing::query_value(requests[0].query, "query"), test::kAwkwardQuery)
        << "encoded exactly once";
    EXPECT_EQ(requests[0].header("authorization"), "Token paperless-token");

    // The fake leaves out the unrelated document, so two hits remain, in the archive's order.
    ASSERT_EQ(hits->size(), 2u);
    const auto& first = (*hits)[0];
    EXPECT_EQ(first.source, "paperless");
    EXPECT_EQ(first.title, "Rechnung");
    EXPECT_EQ(first.snippet, http::first_characters(long_content, 300));
    EXPECT_EQ(core::char_count(first.snippet), 300u);
    EXPECT_EQ(first.url, archive.base_url() + "/documents/7/details") << "no trailing slashes in links";
    // Scores start at 1.0 and fall by 0.1 per position, so the second hit has 0.9.
    EXPECT_DOUBLE_EQ(first.relevance_score, 1.0);
    EXPECT_EQ(first.metadata, nlohmann::json({{"id", 7}, {"created", "2024-03-01T00:00:00+01:00"}}));
    EXPECT_EQ((*hits)[1].url, archive.base_url() + "/documents/9/details");
    EXPECT_DOUBLE_EQ((*hits)[1].relevance_score, 0.9);
}

TEST(PaperlessSearch, OddDocumentsAndOverlongPages) {
    HttpPeer archive;
    nlohmann::json results = nlohmann::json::array();
    results.push_back(nlohmann::json::object());  // no id, title, content or created
    results.push_back({{"id", 2.5}, {"title", 42}, {"content", nullptr}, {"created", 7}});
    results.push_back({{"id", 18446744073709551615u}, {"title", "Big"}, {"content", "x"}});
    results.push_back({{"id", "12"}, {"title", "Text id"}});
    // Ids 4 to 11 bring the reply to twelve results, more than the page_size of 5 that was asked
    // for.
    for (int i = 4; i < 12; ++i) results.push_back({{"id", i}, {"title", "Doc"}, {"content", ""}});
    archive.enqueue(Reply::json(200, nlohmann::json({{"count", 12}, {"results", results}}).dump()));

    auto hits =
        make_paperless_connector()->search("q", config_of({{"url", archive.origin()}, {"token", "t"}}));
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 12u) << "the archive ignored the page size; every hit is kept";
    struct Row {
        std::size_t index;
        std::string title, snippet, url_tail;
        nlohmann::json metadata;
    };
    // A missing or non-text title becomes "Untitled". The id is kept only as a fitting integer, so
    // 2.5, the 64-bit unsigned maximum and "12" all give 0 and link to "/documents/0/details". A
    // missing or non-text created or content becomes "".
    const Row rows[] = {
        {0, "Untitled", "", "/documents/0/details", {{"id", 0}, {"created", ""}}},
        {1, "Untitled", "", "/documents/0/details", {{"id", 0}, {"created", ""}}},
        {2, "Big", "x", "/documents/0/details", {{"id", 0}, {"created", ""}}},
        {3, "Text id", "", "/documents/0/details", {{"id", 0}, {"created", ""}}},
        {4, "Doc", "", "/documents/4/details", {{"id", 4}, {"created", ""}}},
    };
    for (const auto& row : rows) {
        const auto& hit = (*hits)[row.index];
        EXPECT_EQ(hit.title, row.title) << row.index;
        EXPECT_EQ(hit.snippet, row.snippet) << row.index;
        EXPECT_EQ(hit.url, archive.origin() + row.url_tail) << row.index;
        EXPECT_EQ(hit.metadata, row.metadata) << row.index;
    }
    // Position 10 scores 1.0 - 10 × 0.1, which is near 0 but is floating point, hence EXPECT_NEAR.
    // Position 11 comes out about -0.1.
    EXPECT_NEAR((*hits)[10].relevance_score, 0.0, 1e-12);
    EXPECT_LT((*hits)[11].relevance_score, 0.0) << "scores are not clamped";
}

TEST(PaperlessSearch, RepliesAndFailures) {
    HttpPeer archive;
    auto config = config_of({{"url", archive.origin()}, {"token", "t"}});
    auto connector = make_paperless_connector();
    struct Case {
        const char* what;
        Reply reply;
        std::optional<std::string> error_prefix;  // none: an empty hit list
    };
    // A 200 reply whose results is not an array, or which is not an object, gives an empty list. A
    // non-JSON body gives a decode error naming the URL without its query. Any non-2xx status, 302
    // included, gives the status line.
    const Case cases[] = {
        {"results null", Reply::json(200, R"({"results":null})"), std::nullopt},
        {"results an object", Reply::json(200, R"({"results":{"id":1}})"), std::nullopt},
        {"no results member", Reply::json(200, R"({"count":0})"), std::nullopt},
        {"reply an array", Reply::json(200, R"([{"id":1,"title":"x"}])"), std::nullopt},
        {"reply not JSON", Reply::text(200, "<html>login</html>", "text/html"),
         "error decoding response body for url (" + archive.origin() + "/api/documents/)"},
        {"server error", Reply::json(500, "{}"), "Paperless HTTP 500 Internal Server Error"},
        {"redirect, not followed", Reply::redirect(302, archive.url("/elsewhere/")),
         "Paperless HTTP 302 Found"},
        {"bad token", Reply::json(401, R"({"detail":"Invalid token."})"), "Paperless HTTP 401 Unauthorized"},
    };
    for (const auto& c : cases) {
        auto before = archive.request_count();
        archive.enqueue(c.reply);
        auto hits = connector->search("q", config);
        // One request per case, which shows the 302 is not followed.
        EXPECT_EQ(archive.request_count(), before + 1) << c.what << ": one request, nothing followed";
        if (!c.error_prefix) {
            ASSERT_TRUE(hits) << c.what << ": " << hits.error();
            EXPECT_TRUE(hits->empty()) << c.what;
        } else {
            ASSERT_FALSE(hits) << c.what;
            EXPECT_TRUE(hits.error().starts_with(*c.error_prefix)) << c.what << ": " << hits.error();
        }
    }
    // The exact status text, nothing after it.
    archive.enqueue(Reply::json(503, "busy"));
    // Search errors carry the status line only, with no body, unlike fetch_paperless_document.
    EXPECT_EQ(connector->search("q", config).error(), "Paperless HTTP 503 Service Unavailable");

    auto refused = connector->search("q", config_of({{"url", test::closed_origin()}, {"token", "t"}}));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("error sending request for url"), std::string::npos) << refused.error();
    // The transport error includes a " [connect" part after the URL.
    EXPECT_NE(refused.error().find(" [connect"), std::string::npos) << refused.error();
}

TEST(PaperlessSearch, MissingSettingsSendNothing) {
    FakePaperless archive;
    auto connector = make_paperless_connector();
    // A url without a token, a token without a url, an empty token and an empty config each return
    // an empty success, and none of them sends a request.
    for (const auto& config : {config_of({{"url", archive.base_url()}}), config_of({{"token", "t"}}),
                               config_of({{"url", archive.base_url()}, {"token", ""}}), ConnectorConfig{}}) {
        auto hits = connector->search("q", config);
        ASSERT_TRUE(hits);
        EXPECT_TRUE(hits->empty());
    }
    EXPECT_EQ(archive.request_count(), 0u);
}

TEST(PaperlessHealth, Verdicts) {
    HttpPeer archive;
    auto connector = make_paperless_connector();
    // The base ends in "/", but the probe target below has a single slash.
    auto config = config_of({{"url", archive.origin() + "/"}, {"token", "secret-token"}});
    const std::string probe = "/api/documents/?page_size=1";
    Reply odd_location = Reply::redirect(302, "");
    // A Location holding a non-ASCII byte, which must be reported as "unknown".
    odd_location.headers = {{"Location", "http://h\xc3\xa9st/api/documents/?page_size=1"}};
    struct Case {
        const char* what;
        Reply reply;
        HealthStatus expected;
    };
    // If the Location ends with the probe path, the text before it is suggested as the new URL,
    // which is empty for a bare probe path. Any other Location is quoted as sent. A missing or
    // non-visible-ASCII one becomes "unknown". 401 and 403 add the token hint, and 599 has no
    // reason phrase.
    const Case cases[] = {
        {"answers", Reply::json(200, R"({"count":3,"results":[]})"), HealthStatus::healthy()},
        {"another base", Reply::redirect(302, "https://archive.example/paperless" + probe),
         HealthStatus::degraded(
             "Redirect drops auth \u2014 Update URL to: https://archive.example/paperless")},
        {"bare probe path", Reply::redirect(301, probe),
         HealthStatus::degraded("Redirect drops auth \u2014 Update URL to: ")},
        {"no location", status_only(302),
         HealthStatus::degraded("Redirect drops auth \u2014 Redirects to unknown")},
        {"short location", Reply::redirect(307, "/api/?page_size=1"),
         HealthStatus::degraded("Redirect drops auth \u2014 Redirects to /api/?page_size=1")},
        {"login page", Reply::redirect(302, "/accounts/login/?next=/api/"),
         HealthStatus::degraded("Redirect drops auth \u2014 Redirects to /accounts/login/?next=/api/")},
        {"not visible ASCII", odd_location,
         HealthStatus::degraded("Redirect drops auth \u2014 Redirects to unknown")},
        {"bad token", Reply::json(401, "{}"),
         HealthStatus::degraded("HTTP 401 Unauthorized \u2014 check API token")},
        {"forbidden", Reply::json(403, "{}"),
         HealthStatus::degraded("HTTP 403 Forbidden \u2014 check API token")},
        {"server error", Reply::json(500, "{}"), HealthStatus::degraded("HTTP 500 Internal Server Error")},
        {"unknown code", Reply::json(599, "{}"), HealthStatus::degraded("HTTP 599 <unknown status code>")},
    };
    for (const auto& c : cases) {
        auto before = archive.request_count();
        archive.enqueue(c.reply);
        EXPECT_EQ(connector->health_check(config), c.expected) << c.what;
        // Each case costs exactly one request, every probe hits the same target, and every probe
        // carries the configured token.
        ASSERT_EQ(archive.request_count(), before + 1) << c.what << ": redirects are never followed";
        auto request = archive.requests().back();
        EXPECT_EQ(request.target, probe) << c.what;
        EXPECT_EQ(request.header("authorization"), "Token secret-token") << c.what;
    }

    EXPECT_EQ(connector->health_check(config_of({{"url", archive.origin()}})),
              HealthStatus::unreachable("URL or token not configured"));
    EXPECT_EQ(connector->health_check(config_of({{"token", "t"}})),
              HealthStatus::unreachable("URL or token not configured"));
    auto refused = connector->health_check(config_of({{"url", test::closed_origin()}, {"token", "t"}}));
    EXPECT_EQ(refused.kind, HealthStatus::Kind::Unreachable);
    EXPECT_TRUE(refused.reason.starts_with("error sending request for url (")) << refused.reason;
    // A URL the client cannot build a request from is Unreachable with the client's "builder
    // error" reason.
    auto unusable = connector->health_check(config_of({{"url", "not a url"}, {"token", "t"}}));
    EXPECT_EQ(unusable.kind, HealthStatus::Kind::Unreachable);
    EXPECT_TRUE(unusable.reason.starts_with("builder error")) << unusable.reason;
}

TEST(PaperlessHealth, AgainstTheArchive) {
    FakePaperless archive;
    auto connector = make_paperless_connector();
    EXPECT_EQ(connector->health_check(paperless_config(archive)), HealthStatus::healthy());
    EXPECT_EQ(connector->health_check(config_of({{"url", archive.base_url()}, {"token", "wrong"}})),
              HealthStatus::degraded("HTTP 401 Unauthorized \u2014 check API token"));
}

TEST(PaperlessDiscovery, ProbesTheCandidatesInOrder) {
    FakePaperless archive;
    HttpPeer other;  // answers 200 without naming documents
    other.set_handler([](const auto&) { return Reply::json(200, R"({"service":"something else"})"); });
    auto closed = test::closed_origin();

    // The refused origin and the non-matching peer come before the archive, so discovery has to
    // pass over both.
    auto found = discovering({closed, other.origin(), archive.base_url()})->discover();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->connector_id, "paperless");
    EXPECT_EQ(found->url, archive.base_url());
    EXPECT_TRUE(found->detected);
    ASSERT_EQ(archive.request_count(), 1u);
    auto probe = archive.requests()[0];
    EXPECT_EQ(probe.target, "/api/");
    EXPECT_FALSE(probe.header("authorization")) << "discovery sends no credentials";
    // The other peer answered 200, but its body lacks "documents", so probing went on to the next
    // candidate.
    EXPECT_EQ(other.request_count(), 1u) << "a body without \"documents\" does not stop the probe";
    http::Request root_request;
    root_request.url = archive.url("/api/");
    // Fetches "/api/" again, without credentials, to build the expected signature: "/api/:" plus
    // the first 100 bytes of the body.
    auto root = http::search_http_client().send(root_request);
    ASSERT_TRUE(root);
    ASSERT_GT(root->body.size(), 100u);
    EXPECT_EQ(found->response_signature, "/api/:" + root->body.substr(0, 100));

    // The first match wins; later candidates are not asked.
    FakePaperless second;
    auto first_wins = discovering({archive.base_url(), second.base_url()})->discover();
    ASSERT_TRUE(first_wins);
    EXPECT_EQ(first_wins->url, archive.base_url());
    // The first archive matched, so the second was never asked.
    EXPECT_EQ(second.request_count(), 0u);

    // The archive now answers 500 with a body containing "documents". Discovery still rejects it,
    // and the other two candidates fail as before, so nothing is found.
    archive.enqueue(Reply::json(500, R"({"documents":"broken"})"));
    EXPECT_EQ(discovering({closed, other.origin(), archive.base_url()})->discover(), std::nullopt)
        << "a failing status is skipped even when its body names documents";
}

}  // namespace
}  // namespace orvik::connectors
