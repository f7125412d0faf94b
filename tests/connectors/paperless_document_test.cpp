/*
 * Tests fetch_paperless_document(base, token, id), which reads one document record and then looks
 * up its correspondent and document-type names. The tests run against FakePaperless or a scripted
 * HttpPeer whose replies are used in request order. Success rests on the document read alone: its
 * failures become errors and stop further requests, while a failed lookup only leaves the name
 * empty. Fields of the wrong JSON type fall back to defaults, and the JSON form of
 * PaperlessDocumentDetail is pinned member by member and in order. Every request carries "Token
 * <token>", and the header stays with the given origin.
 */
#include "connectors/paperless_document.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connectors/service_fixture.hpp"
#include "support/fake_paperless.hpp"

namespace orvik::connectors {
namespace {

using orvik::testing::FakePaperless;
using orvik::testing::HttpPeer;
using orvik::testing::Reply;

TEST(PaperlessDocumentFetch, DocumentThenBothNamesInOrder) {
    FakePaperless archive("tok");
    // FakePaperless::document supplies the created, added and original_file_name values expected
    // below. The links and the serial number are set here.
    auto record = FakePaperless::document(5, "Lease", "The full text");
    record["correspondent"] = 3;
    record["document_type"] = 4;
    record["archive_serial_number"] = 1207;
    archive.add_document(record);
    archive.add_correspondent(3, "Landlord GmbH");
    archive.add_document_type(4, "Contract");

    // A base ending in "//" must still produce single-slash request paths.
    auto detail = fetch_paperless_document(archive.base_url() + "//", "tok", 5);
    ASSERT_TRUE(detail) << detail.error();
    PaperlessDocumentDetail expected;
    expected.id = 5;
    expected.title = "Lease";
    expected.content = "The full text";
    expected.document_type = 4;
    expected.correspondent = 3;
    expected.created = "2024-03-01T00:00:00+01:00";
    expected.added = "2024-03-02T09:00:00+01:00";
    expected.archive_serial_number = 1207;
    expected.original_file_name = "document-5.pdf";
    expected.correspondent_name = "Landlord GmbH";
    expected.document_type_name = "Contract";
    EXPECT_EQ(*detail, expected);

    auto requests = archive.requests();
    // Exactly three GETs in a fixed order: the document, then the correspondent, then the type.
    // They carry no content-type because they have no body.
    ASSERT_EQ(requests.size(), 3u);
    const char* paths[] = {"/api/documents/5/", "/api/correspondents/3/", "/api/document_types/4/"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].target, paths[i]) << "the slashes of the address are not repeated";
        EXPECT_EQ(requests[i].header("authorization"), "Token tok");
        EXPECT_FALSE(requests[i].header("content-type"));
    }

    // ordered_json keeps the order of insertion, so the dump checks the conversion's member order
    // as well as its values.
    nlohmann::ordered_json written = *detail;
    EXPECT_EQ(written.dump(),
              R"({"id":5,"title":"Lease","content":"The full text","document_type":4,"correspondent":3,)"
              R"("created":"2024-03-01T00:00:00+01:00","added":"2024-03-02T09:00:00+01:00",)"
              R"("archive_serial_number":1207,"original_file_name":"document-5.pdf",)"
              R"("correspondent_name":"Landlord GmbH","document_type_name":"Contract"})");
}

TEST(PaperlessDocumentFetch, LookupsNeverFailTheCommand) {
    FakePaperless archive("tok");
    auto record = FakePaperless::document(6, "Invoice", "x");
    record["document_type"] = 9;  // no such type: 404
    archive.add_document(record);

    // The unknown type only leaves document_type_name empty. document_type itself stays 9.
    auto detail = fetch_paperless_document(archive.base_url(), "tok", 6);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(detail->correspondent, std::nullopt);
    EXPECT_EQ(detail->correspondent_name, std::nullopt);
    EXPECT_EQ(detail->document_type, 9);
    EXPECT_EQ(detail->document_type_name, std::nullopt);
    auto requests = archive.requests();
    // The record has no correspondent, so no lookup is sent for it; only the document and the type
    // are requested.
    ASSERT_EQ(requests.size(), 2u) << "no correspondent request for a null correspondent";
    EXPECT_EQ(requests[1].target, "/api/document_types/9/");

    HttpPeer odd;
    struct Case {
        const char* what;
        Reply correspondent;
    };
    // Each reply answers the correspondent lookup. Every one of them must leave correspondent_name
    // empty while the fetch still succeeds and keeps correspondent 1.
    const Case cases[] = {
        {"name not a text", Reply::json(200, R"({"id":1,"name":7})")},
        {"record an array", Reply::json(200, R"([{"name":"x"}])")},
        {"not JSON", Reply::text(200, "<html>")},
        {"server error", Reply::json(500, R"({"name":"x"})")},
        {"connection closed", Reply::close()},
    };
    for (const auto& c : cases) {
        // Two replies per round: the document, then its correspondent. The record has no
        // document_type, so no third request follows.
        odd.enqueue(Reply::json(200, R"({"id":1,"title":"t","correspondent":1})"));
        odd.enqueue(c.correspondent);
        auto got = fetch_paperless_document(odd.origin(), "tok", 1);
        ASSERT_TRUE(got) << c.what << ": " << got.error();
        EXPECT_EQ(got->correspondent, 1) << c.what;
        EXPECT_EQ(got->correspondent_name, std::nullopt) << c.what;
    }
}

TEST(PaperlessDocumentFetch, OddRecords) {
    HttpPeer archive;
    struct Case {
        const char* what;
        std::string body;
        PaperlessDocumentDetail expected;
    };
    PaperlessDocumentDetail defaults;
    PaperlessDocumentDetail numbers;
    numbers.document_type = -2;
    // A field is taken only if it has the expected type and fits. Fractional or text ids,
    // 9223372036854775808 (one past the largest signed 64-bit value), a non-text title or file
    // name, and fractional or text links all fall back to defaults. A negative integer type is
    // kept as -2.
    const Case cases[] = {
        {"no members", "{}", defaults},
        {"an array", "[1,2]", defaults},
        {"a number", "42", defaults},
        {"fractional id, numeric title", R"({"id":5.5,"title":3,"content":false})", defaults},
        {"text id", R"({"id":"5","title":null})", defaults},
        {"id beyond range", R"({"id":9223372036854775808})", defaults},
        {"fractional links", R"({"correspondent":1.5,"archive_serial_number":"7","original_file_name":3})",
         defaults},
        {"negative type", R"({"document_type":-2})", numbers},
    };
    for (const auto& c : cases) {
        archive.enqueue(Reply::json(200, c.body));
        auto got = fetch_paperless_document(archive.origin(), "t", 1);
        ASSERT_TRUE(got) << c.what << ": " << got.error();
        EXPECT_EQ(got->id, c.expected.id) << c.what;
        EXPECT_EQ(got->title, c.expected.title) << c.what;
        EXPECT_EQ(got->content, c.expected.content) << c.what;
        EXPECT_EQ(got->correspondent, c.expected.correspondent) << c.what;
        EXPECT_EQ(got->document_type, c.expected.document_type) << c.what;
        EXPECT_EQ(got->archive_serial_number, c.expected.archive_serial_number) << c.what;
        EXPECT_EQ(got->original_file_name, c.expected.original_file_name) << c.what;
    }
}

TEST(PaperlessDocumentFetch, Failures) {
    HttpPeer archive;
    // A non-2xx document read fails with the status line, a colon and the response body.
    archive.enqueue(Reply::json(401, R"({"detail":"Invalid token."})"));
    auto unauthorized = fetch_paperless_document(archive.origin(), "bad", 1);
    ASSERT_FALSE(unauthorized);
    EXPECT_EQ(unauthorized.error(), R"(Paperless HTTP 401 Unauthorized: {"detail":"Invalid token."})");

    // A 400-character error body is cut to its first 300 characters in the message.
    archive.enqueue(Reply::text(500, std::string(400, 'e')));
    auto long_body = fetch_paperless_document(archive.origin(), "t", 1);
    ASSERT_FALSE(long_body);
    EXPECT_EQ(long_body.error(), "Paperless HTTP 500 Internal Server Error: " + std::string(300, 'e'));

    // A 200 reply that is not JSON is a parse error, not an empty record.
    archive.enqueue(Reply::text(200, "<html><body>Sign in</body></html>", "text/html"));
    auto html = fetch_paperless_document(archive.origin(), "t", 1);
    ASSERT_FALSE(html);
    EXPECT_TRUE(html.error().starts_with("Paperless JSON parse error: ")) << html.error();
    // Three requests for three failed fetches, so no lookup follows a failed document read.
    EXPECT_EQ(archive.request_count(), 3u) << "no lookups after a failed document read";

    // Transport failures get the "Paperless request failed: " prefix before the client's error,
    // and that error's causes are joined by " -> ".
    auto refused = fetch_paperless_document(test::closed_origin(), "t", 1);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(
        "Paperless request failed: error sending request for url (http://127.0.0.1:"))
        << refused.error();
    EXPECT_NE(refused.error().find(" -> "), std::string::npos) << refused.error();
}

TEST(PaperlessDocumentFetch, EmptyTokenStillSendsTheHeader) {
    HttpPeer archive;
    archive.enqueue(Reply::json(200, R"({"id":1})"));
    ASSERT_TRUE(fetch_paperless_document(archive.origin(), "", 1));
    auto sent = archive.requests().at(0);
    auto authorization = sent.header("authorization");
    ASSERT_TRUE(authorization) << "the header goes out even with an empty token";
    // The header is "Token " followed by an empty token.
    EXPECT_EQ(*authorization, "Token ");
}

// The fetch uses the redirect-following "search" client: the token stays
// with the origin it was given for.
TEST(PaperlessDocumentFetch, TokenStaysWithItsOrigin) {
    FakePaperless moved("tok");
    moved.add_document(FakePaperless::document(2, "Moved", "x"));
    HttpPeer archive;
    // The archive redirects to a second fake that also accepts "tok". That fake gets the request
    // without the header, answers 401, and the fetch reports it with the body appended.
    archive.enqueue(Reply::redirect(301, moved.url("/api/documents/2/")));
    auto detail = fetch_paperless_document(archive.origin(), "tok", 2);
    ASSERT_FALSE(detail);
    EXPECT_TRUE(detail.error().starts_with("Paperless HTTP 401 Unauthorized: ")) << detail.error();
    ASSERT_EQ(moved.request_count(), 1u);
    EXPECT_FALSE(moved.requests()[0].header("authorization"));
}

}  // namespace
}  // namespace orvik::connectors
