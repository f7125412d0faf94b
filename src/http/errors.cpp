/*
 * Turns failed HTTP transfers and answers outside 2xx into readable error text, and decodes
 * response bodies to UTF-8. Error::description builds the head line from the kind or the status,
 * and format_error_chain and classify_http_error append the cause chain to it. ensure_http_success
 * combines status_text, decode_body_text and first_characters to quote the start of a failed
 * answer's body. decode_body_text takes the charset from Content-Type and converts through ICU via
 * UTF-16. It falls back to the local lossy UTF-8 decoder when the charset is absent or UTF-8, when
 * ICU does not know it, or when a conversion step fails.
 */
#include "http/errors.hpp"

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>

#include "http/url.hpp"

namespace orvik::http {
namespace {

// ASCII-only lowering, so the result never depends on the locale; charset names are matched
// against lowercase literals.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

std::string_view kind_text(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Builder:
            return "builder error";
        case ErrorKind::Request:
            return "error sending request";
        case ErrorKind::Redirect:
            return "error following redirect";
        case ErrorKind::Status:
            // Empty because description() builds the whole status text itself for this kind.
            return "";
        case ErrorKind::Body:
            return "request or response body error";
        case ErrorKind::Decode:
            return "error decoding response body";
        case ErrorKind::Upgrade:
            return "error upgrading connection";
    }
    // Reached only for a value outside the listed enumerators.
    return "";
}

// The three UTF-8 bytes of U+FFFD.
void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// UTF-8 with each maximal ill-formed subsequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // low/high bound the next continuation byte; for the first one they are narrowed after E0,
        // ED, F0 and F4, which rejects overlong forms, surrogates and values above U+10FFFF; e.g.
        // E0 80 80 fails because E0 needs A0..BF next.
        std::size_t need = 0;
        unsigned char low = 0x80, high = 0xbf;
        if (b >= 0xc2 && b <= 0xdf) {
            need = 1;
        } else if (b >= 0xe0 && b <= 0xef) {
            need = 2;
            if (b == 0xe0) low = 0xa0;
            if (b == 0xed) high = 0x9f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            need = 3;
            if (b == 0xf0) low = 0x90;
            if (b == 0xf4) high = 0x8f;
        } else {
            append_replacement(out);
            ++i;
            continue;
        }
        // After the first continuation byte the range widens back to 80..BF. On a bad or missing
        // byte, k is the position of that byte, so `i += k` skips the lead and the valid
        // continuations and rescans the offending byte as a new start; e.g. E2 82 41 gives one
        // U+FFFD, then "A".
        std::size_t k = 1;
        for (; k <= need; ++k) {
            if (i + k >= bytes.size()) break;
            auto c = static_cast<unsigned char>(bytes[i + k]);
            if (c < low || c > high) break;
            low = 0x80;
            high = 0xbf;
        }
        if (k <= need) {
            append_replacement(out);
            i += k;
            continue;
        }
        out.append(bytes.substr(i, need + 1));
        i += need + 1;
    }
    return out;
}

std::optional<std::string> charset_of(const Response& response) {
    auto type = response.header("content-type");
    if (!type) return std::nullopt;
    auto text = lower(*type);
    // Lowercased first, so "Charset=UTF-8" also matches; the first occurrence wins, 8 is the
    // length of "charset=", and the value ends at the next ';' with spaces and quotes trimmed:
    // `text/html; charset="ISO-8859-1"` gives iso-8859-1.
    auto at = text.find("charset=");
    if (at == std::string::npos) return std::nullopt;
    auto value = text.substr(at + 8);
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.back() == ' ' || value.back() == '"' || value.back() == '\''))
        value.pop_back();
    while (!value.empty() && (value.front() == ' ' || value.front() == '"' || value.front() == '\''))
        value.erase(value.begin());
    return value;
}

}  // namespace

std::string Error::description() const {
    std::string text;
    if (kind == ErrorKind::Status) {
        // The server's own phrase is preferred, then the standard one, then a placeholder. Only
        // 4xx is called "client"; any other code is called "server". A 503 without a phrase reads
        // "HTTP status server error (503 Service Unavailable)".
        auto phrase = reason.empty() ? std::string(reason_phrase(status)) : reason;
        if (phrase.empty()) phrase = "<unknown status code>";
        text = fmt::format("HTTP status {} error ({:03} {})",
                           status >= 400 && status <= 499 ? "client" : "server", status, phrase);
    } else {
        text = std::string(kind_text(kind));
    }
    if (url) text += " for url (" + *url + ")";
    return text;
}

Error Error::decode(std::string_view url, std::string cause) {
    Error error;
    error.kind = ErrorKind::Decode;
    // Factory-built errors store the URL only after passing it through redact_url.
    error.url = redact_url(url);
    error.causes.push_back(std::move(cause));
    return error;
}

Error Error::builder(std::optional<std::string_view> url, std::string cause) {
    Error error;
    error.kind = ErrorKind::Builder;
    if (url) error.url = redact_url(*url);
    error.causes.push_back(std::move(cause));
    return error;
}

Error Error::from_status(const Response& response) {
    Error error;
    error.kind = ErrorKind::Status;
    error.url = redact_url(response.url);
    error.status = response.status;
    error.reason = response.reason;
    return error;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "";
    }
}

std::string status_text(int status) {
    auto phrase = reason_phrase(status);
    return fmt::format("{:03} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

std::string format_error_chain(std::string_view context, const Error& error) {
    std::string text = fmt::format("{}: {}", context, error.description());
    for (const auto& cause : error.causes) text += " -> " + cause;
    return text;
}

std::string classify_http_error(const Error& error) {
    // The checks run in order, so an error with both connect and timeout set (a connect time-out)
    // is classed "connect".
    std::string_view word = error.connect                                                        ? "connect"
                            : error.timeout                                                      ? "timeout"
                            : error.kind == ErrorKind::Request                                   ? "request"
                            : (error.kind == ErrorKind::Body || error.kind == ErrorKind::Decode) ? "body"
                                                                                                 : "other";
    // Drops repeats while keeping first-seen order: causes reset, reset, eof give "[request: reset
    // -> eof]".
    std::vector<std::string> distinct;
    for (const auto& cause : error.causes)
        if (std::find(distinct.begin(), distinct.end(), cause) == distinct.end()) distinct.push_back(cause);
    if (distinct.empty()) return fmt::format("{} [{}]", error.description(), word);
    return fmt::format("{} [{}: {}]", error.description(), word, fmt::join(distinct, " -> "));
}

// Advances by the length its lead byte announces (any other lead byte counts as four) and clamps
// at the end, so a truncated last sequence is cut off. For "héllo" with count 2 the loop steps 1
// then 2 bytes and returns "hé".
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
        auto b = static_cast<unsigned char>(text[i]);
        i += b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : 4;
    }
    return std::string(text.substr(0, std::min(i, text.size())));
}

std::string decode_body_text(const Response& response) {
    auto charset = charset_of(response);
    // No charset, an empty one, or either UTF-8 spelling goes straight to the local decoder
    // without opening a converter.
    if (!charset || charset->empty() || *charset == "utf-8" || *charset == "utf8")
        return decode_utf8_lossy(response.body);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(charset->c_str(), &status),
                                                                 &ucnv_close);
    if (U_FAILURE(status) || !converter) return decode_utf8_lossy(response.body);
    // Sized at two UTF-16 units per input byte plus slack. If ICU reports the buffer too small,
    // that is a failure and the lossy UTF-8 path is used.
    std::u16string wide(response.body.size() * 2 + 4, u'\0');
    auto length = ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()),
                                response.body.data(), static_cast<int32_t>(response.body.size()), &status);
    if (U_FAILURE(status)) return decode_utf8_lossy(response.body);
    // Three UTF-8 bytes per UTF-16 unit covers every BMP character, and a surrogate pair needs 4
    // of its 6. Status is reset so nothing from the first call carries into this one, and unpaired
    // surrogates become U+FFFD.
    std::string out(static_cast<std::size_t>(length) * 3 + 4, '\0');
    int32_t written = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, wide.data(), length, 0xfffd,
                       nullptr, &status);
    if (U_FAILURE(status)) return decode_utf8_lossy(response.body);
    out.resize(static_cast<std::size_t>(written));
    return out;
}

Result<Response> ensure_http_success(Response response, std::string_view label) {
    if (response.success()) return response;
    // A body that broke off (body_error set) is not quoted at all. Otherwise up to 300 decoded
    // characters follow, e.g. "search HTTP 404 Not Found: <html>…".
    std::string kept =
        response.body_error ? std::string() : first_characters(decode_body_text(response), 300);
    return fail(fmt::format("{} HTTP {}: {}", label, status_text(response.status), kept));
}

}  // namespace orvik::http
