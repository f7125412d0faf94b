/*
 * Implements the Paperless-ngx connector: a health check, a search, a sync and discovery. Like the
 * Obsidian connector, it stays private to this file and is reached only through
 * make_paperless_connector. The health check and search send a Token header through the
 * no-redirect client. The search asks for five documents and ranks each by its position in the
 * reply. Sync passes the url and token to sync_through_index. Discovery tries the configured bases
 * in order and accepts the first whose /api/ answer mentions "documents".
 */
#include "connectors/paperless.hpp"

#include <fmt/format.h>

#include <chrono>

#include "connectors/http_replies.hpp"
#include "connectors/managed_sync.hpp"
#include "http/client.hpp"
#include "http/url.hpp"

namespace orvik::connectors {
namespace {

using namespace std::chrono_literals;

// Asks for one document only, keeping the probe small. redirect_advice is given the same path.
constexpr std::string_view kProbePath = "/api/documents/?page_size=1";
// Snippets keep at most this many characters of the document content.
constexpr std::size_t kSnippetChars = 300;

std::string base_of(const ConnectorConfig& config) {
    return std::string(http::trim_trailing_slashes(config_value(config, "url")));
}

http::Headers token_header(const ConnectorConfig& config) {
    return {{"Authorization", "Token " + config_value(config, "token")}};
}

SearchResult map_document(const nlohmann::json& document, std::size_t position, const std::string& base) {
    auto id = signed_member(document, "id").value_or(0);
    const auto* title = text_member(document, "title");
    const auto* content = text_member(document, "content");
    const auto* created = text_member(document, "created");
    SearchResult hit;
    hit.source = "paperless";
    hit.title = title ? *title : "Untitled";
    hit.snippet = content ? http::first_characters(*content, kSnippetChars) : std::string();
    hit.url = fmt::format("{}/documents/{}/details", base, id);
    hit.relevance_score = 1.0 - 0.1 * static_cast<double>(position);
    hit.metadata = {{"id", id}, {"created", created ? *created : std::string()}};
    return hit;
}

class PaperlessConnector final : public Connector {
public:
    explicit PaperlessConnector(std::vector<std::string> discovery_bases)
        : discovery_bases_(std::move(discovery_bases)) {}

    std::string id() const override { return "paperless"; }
    std::string display_name() const override { return "Paperless-ngx"; }
    ConnectorCategory category() const override { return ConnectorCategory::Knowledge; }
    std::vector<ConfigField> config_schema() const override {
        return {{"url", "paperlessUrl", "Paperless URL", ConfigFieldType::Url, true, "http://localhost:8000",
                 "Base URL for your Paperless-ngx instance"},
                {"token", "paperlessToken", "API Token", ConfigFieldType::Password, true, std::nullopt,
                 "Paperless-ngx API authentication token"}};
    }
    bool has_sync() const override { return true; }
    bool has_discover() const override { return true; }

    HealthStatus health_check(const ConnectorConfig& config) const override {
        // Without a URL or token, no request is sent.
        if (config_value(config, "url").empty() || config_value(config, "token").empty())
            return HealthStatus::unreachable("URL or token not configured");
        http::Request request;
        request.url = base_of(config) + std::string(kProbePath);
        request.headers = token_header(config);
        // Redirects are not followed, so a 3xx reaches the branch below as a status.
        auto outcome = http::no_redirect_http_client().send(request);
        if (!outcome) return HealthStatus::unreachable(client_error_text(outcome.error()));
        int status = outcome->status;
        if (outcome->success()) return HealthStatus::healthy();
        // The archive answers at another base; a followed redirect would lose the token.
        if (status >= 300 && status <= 399)
            return HealthStatus::degraded("Redirect drops auth \u2014 " +
                                          redirect_advice(*outcome, kProbePath));
        if (status == 401 || status == 403)
            return HealthStatus::degraded(
                fmt::format("HTTP {} \u2014 check API token", http::status_text(status)));
        return HealthStatus::degraded("HTTP " + http::status_text(status));
    }

    Result<std::vector<SearchResult>> search(std::string_view query,
                                             const ConnectorConfig& config) const override {
        std::vector<SearchResult> hits;
        // An unconfigured source searches to an empty list, not a failure.
        if (config_value(config, "url").empty() || config_value(config, "token").empty()) return hits;
        auto base = base_of(config);
        http::Request request;
        request.url = base + "/api/documents/?query=" + http::encode_query_component(query) + "&page_size=5";
        request.headers = token_header(config);
        auto outcome = http::no_redirect_http_client().send(request);
        // Transport failures here go through classify_http_error, while the health check uses
        // client_error_text.
        if (!outcome) return fail(http::classify_http_error(outcome.error()));
        if (!outcome->success()) return fail("Paperless HTTP " + http::status_text(outcome->status));
        auto reply = ORVIK_TRY(read_json_body(*outcome));
        // A reply without an object holding a "results" array gives no hits.
        if (!reply.is_object()) return hits;
        auto results = reply.find("results");
        if (results == reply.end() || !results->is_array()) return hits;
        for (std::size_t i = 0; i < results->size(); ++i)
            hits.push_back(map_document((*results)[i], i, base));
        return hits;
    }

    SyncOutcome sync(const ConnectorConfig& config, const SyncContext& context) const override {
        nlohmann::json connection = {{"url", config_value(config, "url")},
                                     {"token", config_value(config, "token")}};
        return sync_through_index("paperless", connection, context);
    }

    std::optional<DiscoveryResult> discover() const override {
        // All bases are probed through one client with a 3-second limit.
        auto client = one_call_client("Paperless discovery", 3s);
        for (const auto& base : discovery_bases_) {
            http::Request request;
            request.url = base + "/api/";
            auto outcome = client.send(request);
            // A failure or non-success answer moves on to the next base.
            if (!outcome || !outcome->success()) continue;
            auto body = http::decode_body_text(*outcome);
            if (body.find("documents") == std::string::npos) continue;
            // The detail is "/api/:" followed by the first 100 characters of the body.
            return DiscoveryResult{"paperless", base, true, "/api/:" + http::first_characters(body, 100)};
        }
        return std::nullopt;
    }

private:
    std::vector<std::string> discovery_bases_;
};

}  // namespace

std::shared_ptr<const Connector> make_paperless_connector(const DiscoveryTargets& targets) {
    return std::make_shared<PaperlessConnector>(targets.paperless);
}

}  // namespace orvik::connectors
