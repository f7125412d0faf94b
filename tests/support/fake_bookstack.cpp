/*
 * Serves a fake wiki API from a list of pages guarded by one mutex. Tests add pages and may
 * replace the docs body, while the handler installed in the constructor answers each request under
 * the same lock. answer checks in a fixed order: the docs route (which needs no credentials), then
 * the token header, then the method, then the route. Search matches pages by case-insensitive
 * terms and highlights the terms in the previews.
 */
#include "support/fake_bookstack.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace orvik::testing {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case folding covers ASCII letters only. A start past the end gives npos, and an empty word
// matches at from.
std::size_t find_folded(std::string_view text, std::string_view word, std::size_t from = 0) {
    if (from > text.size()) return std::string::npos;
    auto found = std::search(text.begin() + std::ptrdiff_t(from), text.end(), word.begin(), word.end(),
                             [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
    return found == text.end() ? std::string::npos : static_cast<std::size_t>(found - text.begin());
}

// Each occurrence of a term wrapped in <strong>, as BookStack's previews are.
std::string highlight(std::string text, const std::vector<std::string_view>& terms) {
    for (auto term : terms) {
        // An empty term would match at every position, so it is skipped.
        if (term.empty()) continue;
        for (auto at = find_folded(text, term); at != std::string::npos;
             at = find_folded(text, term, at + term.size() + 17)) {
            // The closing tag goes in first, so at still marks the start of the match when the
            // opening tag is inserted.
            text.insert(at + term.size(), "</strong>");
            text.insert(at, "<strong>");
        }
    }
    return text;
}

Reply unauthorized(std::string_view message) {
    return Reply::json(401, nlohmann::json({{"error", {{"code", 401}, {"message", message}}}}).dump());
}

}  // namespace

FakeBookStack::FakeBookStack(std::string token_id, std::string token_secret)
    : token_id_(std::move(token_id)), token_secret_(std::move(token_secret)) {
    docs_body_ = R"({"docs":{"books":[{"name":"list","uri":"api/books","method":"GET"}]},)"
                 R"("app":"BookStack","version":"v24.02"})";
    // The handler captures this and locks data_mutex_, so tests can add pages while requests are
    // being served.
    set_handler([this](const RecordedRequest& request) { return answer(request); });
}

void FakeBookStack::add_page(Page page) {
    std::lock_guard lock(data_mutex_);
    pages_.push_back(std::move(page));
}

void FakeBookStack::set_docs_body(std::string body) {
    std::lock_guard lock(data_mutex_);
    docs_body_ = std::move(body);
}

Reply FakeBookStack::answer(const RecordedRequest& request) {
    std::lock_guard lock(data_mutex_);
    if (request.method == "GET" && request.path == "/api/docs.json") return Reply::json(200, docs_body_);
    auto authorization = request.header("authorization");
    if (!authorization) return unauthorized("No authorization token found on the request");
    if (*authorization != token_header())
        return unauthorized("The credentials provided for the API are invalid");
    if (request.method != "GET")
        return Reply::json(405, R"({"error":{"code":405,"message":"Method not allowed"}})");

    std::size_t count = 100;
    // std::stoul throws on a count that is not a number.
    if (auto asked = query_value(request.query, "count")) count = std::stoul(*asked);
    if (request.path == "/api/books") {
        nlohmann::json data = nlohmann::json::array();
        // The single book is left out only when count is 0; total stays 1 either way.
        if (count > 0) data.push_back({{"id", 1}, {"name", "Handbook"}, {"slug", "handbook"}});
        return Reply::json(200, nlohmann::json({{"data", data}, {"total", 1}}).dump());
    }
    if (request.path == "/api/search") {
        auto query = query_value(request.query, "query").value_or("");
        auto terms = core::split_white_space(query);
        nlohmann::json data = nlohmann::json::array();
        std::size_t total = 0;
        for (const auto& page : pages_) {
            // Every term must appear in the name or the text. An empty query has no terms, so
            // all_of is true and every page matches.
            bool hit = std::all_of(terms.begin(), terms.end(), [&](std::string_view term) {
                return find_folded(page.name, term) != std::string::npos ||
                       find_folded(page.text, term) != std::string::npos;
            });
            if (!hit) continue;
            ++total;
            // total counts every match, while data holds at most count of them.
            if (data.size() >= count) continue;
            auto page_slug = page.slug.empty() ? "page-" + std::to_string(page.id) : page.slug;
            data.push_back(
                {{"id", page.id},
                 {"name", page.name},
                 {"slug", page_slug},
                 {"book_id", 1},
                 {"chapter_id", 0},
                 {"draft", false},
                 {"template", false},
                 {"created_at", "2024-03-01T10:00:00.000000Z"},
                 {"updated_at", "2024-03-02T10:00:00.000000Z"},
                 {"type", page.type},
                 {"url", origin() + "/books/handbook/page/" + page_slug},
                 {"preview_html",
                  {{"name", highlight(page.name, terms)}, {"content", highlight(page.text, terms)}}},
                 {"tags", nlohmann::json::array()}});
        }
        return Reply::json(200, nlohmann::json({{"data", data}, {"total", total}}).dump());
    }
    return Reply::json(404, R"({"error":{"code":404,"message":"Route not found"}})");
}

}  // namespace orvik::testing
