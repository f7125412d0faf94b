/*
 * Tests the HTTP error texts. Error descriptions are worded by kind and show the URL when one is
 * present. Status errors show the URL without user credentials or query. The error chain joins
 * causes after a context. The classifier appends a kind word and distinct causes.
 * ensure_http_success passes 2xx responses unchanged and turns any other status into a labelled
 * message, cutting the body to 300 characters and decoding it by its charset. The status text and
 * reason phrase lookups are also checked.
 */
#include "http/errors.hpp"

#include <gtest/gtest.h>

namespace orvik::http {
namespace {

// Builds an error with a fixed URL, so every expected description ends in the same "for url (…)"
// part.
Error error_of(ErrorKind kind, std::vector<std::string> causes = {}, bool connect = false,
               bool timeout = false) {
    Error error;
    error.kind = kind;
    error.url = "http://h.test/x";
    error.causes = std::move(causes);
    error.connect = connect;
    error.timeout = timeout;
    return error;
}

TEST(HttpError, DescriptionPerKind) {
    struct Case {
        ErrorKind kind;
        const char* text;
    };
    const Case cases[] = {
        {ErrorKind::Builder, "builder error"},
        {ErrorKind::Request, "error sending request"},
        {ErrorKind::Redirect, "error following redirect"},
        {ErrorKind::Body, "request or response body error"},
        {ErrorKind::Decode, "error decoding response body"},
        {ErrorKind::Upgrade, "error upgrading connection"},
    };
    for (const auto& c : cases) {
        auto error = error_of(c.kind);
        // With a URL the description is the kind text followed by "for url (…)". With the URL
        // cleared, only the kind text remains.
        EXPECT_EQ(error.description(), std::string(c.text) + " for url (http://h.test/x)");
        error.url.reset();
        EXPECT_EQ(error.description(), c.text);
    }
}

TEST(HttpError, StatusDescription) {
    struct Case {
        int status;
        const char* sent_reason;
        const char* text;
    };
    // 4xx reads as a client error and 5xx as a server error. A reason sent by the server replaces
    // the standard phrase. An empty reason falls back to the standard phrase, and 599 has none, so
    // it reads "<unknown status code>".
    const Case cases[] = {
        {404, "", "HTTP status client error (404 Not Found)"},
        {401, "Go Away", "HTTP status client error (401 Go Away)"},
        {500, "", "HTTP status server error (500 Internal Server Error)"},
        {599, "", "HTTP status server error (599 <unknown status code>)"},
    };
    for (const auto& c : cases) {
        Response response;
        response.status = c.status;
        response.reason = c.sent_reason;
        response.url = "http://user:pw@h.test/x?token=t";
        // The URL sent carries a user, a password and a query, and the description must drop all
        // three.
        EXPECT_EQ(Error::from_status(response).description(),
                  std::string(c.text) + " for url (http://h.test/x)");
    }
}

TEST(FormatErrorChain, ContextDescriptionThenEveryCause) {
    EXPECT_EQ(format_error_chain("Connection failed", error_of(ErrorKind::Request)),
              "Connection failed: error sending request for url (http://h.test/x)");
    // Every cause is kept, repeats included, each after " -> ".
    EXPECT_EQ(format_error_chain("LLM request failed", error_of(ErrorKind::Request, {"a", "b", "a"})),
              "LLM request failed: error sending request for url (http://h.test/x) -> a -> b -> a");
}

TEST(ClassifyHttpError, KindWordAndDistinctCauses) {
    struct Case {
        const char* name;
        Error error;
        const char* suffix;
    };
    // A connect flag beats a timeout flag. Decode reads as body, while builder and redirect read
    // as other. With no causes, only the word is bracketed. Causes are listed once each, in
    // first-seen order: x, y, x becomes "x -> y".
    const Case cases[] = {
        {"connect wins over timeout", error_of(ErrorKind::Request, {"timed out"}, true, true),
         " [connect: timed out]"},
        {"timeout", error_of(ErrorKind::Body, {"timed out"}, false, true), " [timeout: timed out]"},
        {"request", error_of(ErrorKind::Request, {"reset"}), " [request: reset]"},
        {"body", error_of(ErrorKind::Body, {"eof"}), " [body: eof]"},
        {"decode reads as body", error_of(ErrorKind::Decode, {"bad json"}), " [body: bad json]"},
        {"builder is other", error_of(ErrorKind::Builder, {"bad header"}), " [other: bad header]"},
        {"redirect is other", error_of(ErrorKind::Redirect), " [other]"},
        {"repeated causes once", error_of(ErrorKind::Request, {"x", "y", "x"}), " [request: x -> y]"},
        {"same text twice", error_of(ErrorKind::Request, {"dup", "dup"}), " [request: dup]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_http_error(c.error), c.error.description() + c.suffix) << c.name;
}

// Builds a response whose Content-Type header drives how the body text is decoded.
Response answer(int status, std::string body, std::string content_type = "text/plain") {
    Response response;
    response.status = status;
    response.body = std::move(body);
    response.headers.push_back({"Content-Type", std::move(content_type)});
    return response;
}

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

TEST(EnsureHttpSuccess, StatusTable) {
    struct Case {
        int status;
        std::string body;
        std::string expected;  // "" when the response passes
    };
    // Only 200 to 299 pass, so 300 already fails. Messages read "<label> HTTP <status text>:
    // <body>". The body is cut to 300 characters, not bytes: 1000 two-byte characters and 400
    // four-byte characters both end at 300. The lone 0xFF byte comes out replaced rather than
    // copied.
    const Case cases[] = {
        {200, "fine", ""},
        {204, "", ""},
        {299, "odd but fine", ""},
        {300, "choose", "Paperless HTTP 300 Multiple Choices: choose"},
        {302, "", "Paperless HTTP 302 Found: "},
        {401, "{\"detail\":\"no\"}", "Paperless HTTP 401 Unauthorized: {\"detail\":\"no\"}"},
        {599, "odd", "Paperless HTTP 599 <unknown status code>: odd"},
        {500, repeat("\xC3\xA9", 1000),
         "Paperless HTTP 500 Internal Server Error: " + repeat("\xC3\xA9", 300)},
        {503, repeat("\xF0\x9F\x98\x80", 400),
         "Paperless HTTP 503 Service Unavailable: " + repeat("\xF0\x9F\x98\x80", 300)},
        {400, "bad \xFF byte", "Paperless HTTP 400 Bad Request: bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        auto result = ensure_http_success(answer(c.status, c.body), "Paperless");
        if (c.expected.empty()) {
            ASSERT_TRUE(result) << c.status;
            // A passing response is returned with its body untouched.
            EXPECT_EQ(result->body, c.body) << "passed unchanged";
        } else {
            ASSERT_FALSE(result) << c.status;
            EXPECT_EQ(result.error(), c.expected);
        }
    }
}

TEST(EnsureHttpSuccess, UnreadableBodyAndCharsets) {
    auto lost = answer(500, "partial");
    lost.body_error = "connection closed";
    // When reading the body failed, the message leaves the body out, even though a partial body is
    // present.
    EXPECT_EQ(ensure_http_success(lost, "LLM").error(), "LLM HTTP 500 Internal Server Error: ");

    auto latin = answer(400, "caf\xE9", "text/plain; charset=ISO-8859-1");
    // A single Latin-1 byte in the body is converted to its two-byte UTF-8 form. The quoted
    // charset value below is read the same way, and an unknown charset leaves the body as it is.
    EXPECT_EQ(ensure_http_success(latin, "LLM").error(), "LLM HTTP 400 Bad Request: caf\xC3\xA9");
    auto quoted = answer(400, "caf\xE9", "text/html; charset=\"windows-1252\"");
    EXPECT_EQ(decode_body_text(quoted), "caf\xC3\xA9");
    auto unknown = answer(400, "plain", "text/plain; charset=no-such-charset");
    EXPECT_EQ(decode_body_text(unknown), "plain");
}

TEST(ReasonPhrase, StandardCodesOnly) {
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
    EXPECT_EQ(status_text(429), "429 Too Many Requests");
    // Codes without a standard phrase get "<unknown status code>", while reason_phrase returns an
    // empty string for them.
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
    EXPECT_EQ(reason_phrase(999), "");
}

}  // namespace
}  // namespace orvik::http
