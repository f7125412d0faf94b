/*
 * Imitates a small read-only part of the Paperless REST API. The /api/ root lists endpoint links
 * without a token. Every other GET needs "Authorization: Token ..." and then reads documents,
 * correspondents or document types under data_mutex_. The document list filters by a word query,
 * pages by page_size and adds search-hit ranks. Detail routes take a numeric id between a prefix
 * and a trailing slash.
 */
#include "support/fake_paperless.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace orvik::testing {
namespace {

// Every word of the query appears in the title or the content.
bool matches(const nlohmann::json& document, const std::string& query) {
    // Missing or non-string fields add nothing. A query of only spaces has no words and matches
    // every document. Words match as substrings, so "port" matches "report".
    std::string text;
    for (const char* key : {"title", "content"})
        if (document.contains(key) && document[key].is_string())
            text += document[key].get<std::string>() + " ";
    auto haystack = core::to_lower(text);
    auto needles = core::to_lower(query);
    for (auto word : core::split_white_space(needles))
        if (haystack.find(word) == std::string::npos) return false;
    return true;
}

std::optional<std::int64_t> id_in(const std::string& path, std::string_view prefix) {
    // "/api/documents/42/" gives 42. "/api/documents/" (no digits) and "/api/documents/4x/" give
    // nullopt.
    if (!path.starts_with(prefix) || !path.ends_with('/')) return std::nullopt;
    auto digits = path.substr(prefix.size(), path.size() - prefix.size() - 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(digits);
}

Reply not_found() { return Reply::json(404, R"({"detail":"Not found."})"); }

}  // namespace

FakePaperless::FakePaperless(std::string token) : token_(std::move(token)) {
    set_handler([this](const RecordedRequest& request) { return answer(request); });
}

nlohmann::json FakePaperless::document(std::int64_t id, std::string title, std::string content) {
    // Built from the id: id 42 gives "document-42.pdf" as the original name and "0000042.pdf"
    // (zero-padded to seven digits) as the archived name.
    return {{"id", id},
            {"correspondent", nullptr},
            {"document_type", nullptr},
            {"storage_path", nullptr},
            {"title", std::move(title)},
            {"content", std::move(content)},
            {"tags", nlohmann::json::array()},
            {"created", "2024-03-01T00:00:00+01:00"},
            {"created_date", "2024-03-01"},
            {"modified", "2024-03-02T10:00:00+01:00"},
            {"added", "2024-03-02T09:00:00+01:00"},
            {"archive_serial_number", nullptr},
            {"original_file_name", fmt::format("document-{}.pdf", id)},
            {"archived_file_name", fmt::format("{:07}.pdf", id)},
            {"owner", 1},
            {"notes", nlohmann::json::array()}};
}

void FakePaperless::add_document(nlohmann::json record) {
    std::lock_guard lock(data_mutex_);
    documents_.push_back(std::move(record));
}

void FakePaperless::add_correspondent(std::int64_t id, std::string name) {
    std::lock_guard lock(data_mutex_);
    correspondents_[id] = std::move(name);
}

void FakePaperless::add_document_type(std::int64_t id, std::string name) {
    std::lock_guard lock(data_mutex_);
    document_types_[id] = std::move(name);
}

Reply FakePaperless::answer(const RecordedRequest& request) {
    // Any method other than GET is refused before the root and before the token check.
    if (request.method != "GET") return Reply::json(405, R"({"detail":"Method not allowed."})");
    if (request.path == "/api/") {
        nlohmann::json root;
        for (const char* name : {"correspondents", "document_types", "documents", "tags", "saved_views"})
            root[name] = origin() + "/api/" + name + "/";
        return Reply::json(200, root.dump());
    }
    // A missing header and a wrong token give different 401 messages.
    auto authorization = request.header("authorization");
    if (!authorization)
        return Reply::json(401, R"({"detail":"Authentication credentials were not provided."})");
    if (*authorization != "Token " + token_) return Reply::json(401, R"({"detail":"Invalid token."})");

    std::lock_guard lock(data_mutex_);
    if (request.path == "/api/documents/") {
        auto query = query_value(request.query, "query");
        std::size_t page_size = 25;
        if (auto size = query_value(request.query, "page_size")) page_size = std::stoul(*size);
        nlohmann::json results = nlohmann::json::array();
        nlohmann::json all = nlohmann::json::array();
        std::size_t rank = 0;
        for (const auto& record : documents_) {
            if (query && !matches(record, *query)) continue;
            all.push_back(record.value("id", nlohmann::json(nullptr)));
            // Every match goes into "all", but only the first page_size matches go into "results".
            // count and next come from all, so with 30 matches and the default 25, count is 30 and
            // next is set.
            if (results.size() >= page_size) continue;
            auto hit = record;
            // rank counts only the results returned, so scores run 1, 0.5, 0.333 and so on.
            // Without a query no __search_hit__ is added.
            if (query)
                hit["__search_hit__"] = {
                    {"score", 1.0 / double(rank + 1)}, {"highlights", ""}, {"rank", rank}};
            ++rank;
            results.push_back(std::move(hit));
        }
        nlohmann::json page = {
            {"count", all.size()},
            {"next", all.size() > page_size ? nlohmann::json(origin() + "/api/documents/?page=2")
                                            : nlohmann::json(nullptr)},
            {"previous", nullptr},
            {"all", all},
            {"results", results}};
        return Reply::json(200, page.dump());
    }
    // Checked after the exact list path. id_in would reject that path anyway because its digits
    // are empty.
    if (auto id = id_in(request.path, "/api/documents/")) {
        for (const auto& record : documents_)
            if (record.value("id", nlohmann::json(nullptr)) == *id) return Reply::json(200, record.dump());
        return not_found();
    }
    // Builds a correspondent or document-type record from the stored name, with a lower-cased slug
    // and fixed values for the other fields.
    auto named = [&](const std::map<std::int64_t, std::string>& records, std::int64_t id) {
        auto found = records.find(id);
        if (found == records.end()) return not_found();
        nlohmann::json record = {{"id", id},
                                 {"slug", core::to_lower(found->second)},
                                 {"name", found->second},
                                 {"match", ""},
                                 {"matching_algorithm", 6},
                                 {"is_insensitive", true},
                                 {"document_count", 1},
                                 {"owner", 1}};
        return Reply::json(200, record.dump());
    };
    if (auto id = id_in(request.path, "/api/correspondents/")) return named(correspondents_, *id);
    if (auto id = id_in(request.path, "/api/document_types/")) return named(document_types_, *id);
    return not_found();
}

}  // namespace orvik::testing
