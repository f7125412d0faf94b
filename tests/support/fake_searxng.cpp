/*
 * Serves a stubbed SearXNG search endpoint. The constructor makes answer the fallback handler, so
 * it sees every request that no scripted reply or route claims. answer reads the stored results
 * and the JSON switch under data_mutex_, because add_result and set_json_enabled can run on the
 * test thread while a peer worker is answering. Every JSON search returns all stored results in
 * insertion order, whatever q says; q is only echoed back.
 */
#include "support/fake_searxng.hpp"

namespace orvik::testing {

FakeSearxng::FakeSearxng() {
    set_handler([this](const RecordedRequest& request) { return answer(request); });
}

// Only title, url, content and score vary; every other member is a fixed value.
nlohmann::json FakeSearxng::result(std::string title, std::string url, std::string content, double score) {
    return {{"url", url},
            {"title", std::move(title)},
            {"content", std::move(content)},
            {"engine", "duckduckgo"},
            {"parsed_url", {"https", "example.org", "/", "", "", ""}},
            {"template", "default.html"},
            {"engines", {"duckduckgo"}},
            {"positions", {1}},
            {"score", score},
            {"category", "general"}};
}

void FakeSearxng::add_result(nlohmann::json result) {
    std::lock_guard lock(data_mutex_);
    results_.push_back(std::move(result));
}

void FakeSearxng::set_json_enabled(bool enabled) {
    std::lock_guard lock(data_mutex_);
    json_enabled_ = enabled;
}

Reply FakeSearxng::answer(const RecordedRequest& request) {
    if (request.path != "/search") return Reply::text(404, "Not Found");
    std::lock_guard lock(data_mutex_);
    // A missing format parameter counts as "html", so a bare /search?q=x gets the 200 HTML page
    // rather than JSON or a 403.
    auto format = query_value(request.query, "format").value_or("html");
    if (format != "json") return Reply::text(200, "<html><body>results page</body></html>", "text/html");
    if (!json_enabled_) return Reply::text(403, "<html><body>Forbidden</body></html>", "text/html");
    auto query = query_value(request.query, "q").value_or("");
    // number_of_results stays 0 however many entries results holds.
    nlohmann::json reply = {{"query", query},
                            {"number_of_results", 0},
                            {"results", results_},
                            {"answers", nlohmann::json::array()},
                            {"corrections", nlohmann::json::array()},
                            {"infoboxes", nlohmann::json::array()},
                            {"suggestions", nlohmann::json::array()},
                            {"unresponsive_engines", nlohmann::json::array()}};
    return Reply::json(200, reply.dump());
}

}  // namespace orvik::testing
