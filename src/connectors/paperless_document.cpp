/*
 * Fetches one Paperless-ngx document by id. When the record links a correspondent or a document
 * type, it makes a further request with the same token to resolve that record's name. A failure of
 * the main fetch or of its JSON becomes an error. A failed name lookup only leaves that name
 * empty. to_json writes the detail with its keys in a fixed order, absent optionals as null.
 */
#include "connectors/paperless_document.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "connectors/http_replies.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "json/reader.hpp"

namespace orvik::connectors {
namespace {

// Every request in this file carries the token the same way, as "Token <token>".
http::Request token_request(std::string url, std::string_view token) {
    http::Request request;
    request.url = std::move(url);
    request.headers = {{"Authorization", "Token " + std::string(token)}};
    return request;
}

// The "name" of a linked record; none on any failure, which is never reported.
std::optional<std::string> record_name(const std::string& url, std::string_view token) {
    // An unreachable host, a non-success status, bad JSON or a missing text "name" all give
    // nullopt.
    auto outcome = http::search_http_client().send(token_request(url, token));
    if (!outcome || !outcome->success()) return std::nullopt;
    auto document = json::parse(outcome->body);
    if (!document) return std::nullopt;
    const auto* name = text_member(document->value(), "name");
    return name ? std::optional<std::string>(*name) : std::nullopt;
}

// A missing id becomes 0. The linked ids and the serial number stay optional. Missing text fields
// keep their default values.
PaperlessDocumentDetail map_record(const nlohmann::json& record) {
    PaperlessDocumentDetail detail;
    detail.id = signed_member(record, "id").value_or(0);
    if (const auto* title = text_member(record, "title")) detail.title = *title;
    if (const auto* content = text_member(record, "content")) detail.content = *content;
    detail.document_type = signed_member(record, "document_type");
    detail.correspondent = signed_member(record, "correspondent");
    if (const auto* created = text_member(record, "created")) detail.created = *created;
    if (const auto* added = text_member(record, "added")) detail.added = *added;
    detail.archive_serial_number = signed_member(record, "archive_serial_number");
    if (const auto* name = text_member(record, "original_file_name")) detail.original_file_name = *name;
    return detail;
}

// An engaged optional is written as its value, and an empty one as null.
nlohmann::ordered_json nullable(const auto& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const PaperlessDocumentDetail& detail) {
    // ordered_json keeps insertion order, so the keys appear in the order written here.
    out = nlohmann::ordered_json::object();
    out["id"] = detail.id;
    out["title"] = detail.title;
    out["content"] = detail.content;
    out["document_type"] = nullable(detail.document_type);
    out["correspondent"] = nullable(detail.correspondent);
    out["created"] = detail.created;
    out["added"] = detail.added;
    out["archive_serial_number"] = nullable(detail.archive_serial_number);
    out["original_file_name"] = nullable(detail.original_file_name);
    out["correspondent_name"] = nullable(detail.correspondent_name);
    out["document_type_name"] = nullable(detail.document_type_name);
}

Result<PaperlessDocumentDetail> fetch_paperless_document(std::string_view base_url, std::string_view token,
                                                         std::int64_t document_id) {
    auto base = std::string(http::trim_trailing_slashes(base_url));
    auto outcome = http::search_http_client().send(
        token_request(fmt::format("{}/api/documents/{}/", base, document_id), token));
    if (!outcome) return fail(http::format_error_chain("Paperless request failed", outcome.error()));
    // A non-success status becomes a failed Result here.
    auto response = ORVIK_TRY(http::ensure_http_success(std::move(*outcome), "Paperless"));
    auto document = json::parse(response.body);
    if (!document) return fail("Paperless JSON parse error: " + document.error());

    auto detail = map_record(document->value());
    // Name lookups run only for ids that are present, one after another, so at most two extra
    // requests follow the main fetch.
    if (detail.correspondent)
        detail.correspondent_name =
            record_name(fmt::format("{}/api/correspondents/{}/", base, *detail.correspondent), token);
    if (detail.document_type)
        detail.document_type_name =
            record_name(fmt::format("{}/api/document_types/{}/", base, *detail.document_type), token);
    return detail;
}

}  // namespace orvik::connectors
