#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "http/message.hpp"

namespace orvik::http {

enum class ErrorKind { Builder, Request, Redirect, Status, Body, Decode, Upgrade };

// A failed request: its kind, the URL (already without userinfo and query)
// and the chain of underlying causes, outermost first.
struct Error {
    ErrorKind kind = ErrorKind::Request;
    std::optional<std::string> url;
    std::vector<std::string> causes;
    bool connect = false;  // establishing the connection failed (resolve, TCP, TLS, connect time-out)
    bool timeout = false;  // a time-out of the client, the transport or the system
    bool ended_by_request = false;  // the request context ended; the cause is its check text
    int status = 0;                 // kind Status
    std::string reason;             // kind Status: the phrase the server sent, if any

    // "error sending request for url (http://host/path)" and the like.
    std::string description() const;

    // For callers that read a body themselves (e.g. JSON that does not parse).
    static Error decode(std::string_view url, std::string cause);
    static Error builder(std::optional<std::string_view> url, std::string cause);
    // The status error of an answer outside 2xx.
    static Error from_status(const Response& response);
};

// The standard phrase of a status code, or empty when it has none.
std::string_view reason_phrase(int status);
// "404 Not Found", "599 <unknown status code>".
std::string status_text(int status);

// context + ": " + description, then " -> " and each cause.
std::string format_error_chain(std::string_view context, const Error& error);
// description + " [kind: cause -> cause]" with repeated causes listed once.
std::string classify_http_error(const Error& error);
// The response itself for 2xx; otherwise "<label> HTTP <code> <phrase>: " and
// the first 300 characters of the body.
Result<Response> ensure_http_success(Response response, std::string_view label);

// The body as UTF-8 text, decoded by the charset that Content-Type names
// (UTF-8 by default); undecodable bytes become U+FFFD.
std::string decode_body_text(const Response& response);
// The first `count` Unicode scalar values of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace orvik::http
