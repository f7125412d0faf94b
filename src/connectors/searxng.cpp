/*
 * Builds the SearXNG connector, which sends a query to an instance's JSON search endpoint and
 * turns the first ten hits into SearchResult records. health_check and search read the "url"
 * setting for each call, while discover probes the fixed base given at construction by
 * DiscoveryTargets. Each hit goes through map_hit, which keeps the instance's own score and moves
 * engine and category into metadata.
 */
#include "connectors/searxng.hpp"

#include <algorithm>
#include <chrono>

#include "connectors/http_replies.hpp"
#include "http/client.hpp"
#include "http/url.hpp"

namespace orvik::connectors {
namespace {

using namespace std::chrono_literals;

// search keeps only the first entries of "results", in the order the instance sent them: 25
// results give min(25, 10) = 10 hits.
constexpr std::size_t kMaxHits = 10;
// Shared by health_check and discover; format=json asks for the JSON reply that both of them look
// at.
constexpr std::string_view kProbeQuery = "/search?q=test&format=json";

// A field that text_member does not yield as text becomes an empty string. url is therefore always
// engaged, even when it is "" for a hit that has no link.
SearchResult map_hit(const nlohmann::json& hit) {
    const auto* title = text_member(hit, "title");
    const auto* content = text_member(hit, "content");
    const auto* url = text_member(hit, "url");
    const auto* engine = text_member(hit, "engine");
    const auto* category = text_member(hit, "category");
    SearchResult result;
    result.source = "searxng";
    result.title = title ? *title : std::string();
    result.snippet = content ? *content : std::string();
    result.url = url ? *url : std::string();
    // The instance's own ranking carries through.
    result.relevance_score = number_member(hit, "score");
    // metadata is replaced by an object holding "engine" ("unknown" when absent). "category" is
    // added only when present, so {engine: "x"} with no category gives {"engine": "x"}.
    result.metadata = {{"engine", engine ? *engine : "unknown"}};
    if (category) result.metadata["category"] = *category;
    return result;
}

class SearxngConnector final : public Connector {
public:
    explicit SearxngConnector(std::string discovery_base) : discovery_base_(std::move(discovery_base)) {}

    std::string id() const override { return "searxng"; }
    std::string display_name() const override { return "SearXNG"; }
    ConnectorCategory category() const override { return ConnectorCategory::WebSearch; }
    std::vector<ConfigField> config_schema() const override {
        return {{"url", "searchEngineUrl", "SearXNG URL", ConfigFieldType::Url, true, "http://localhost:8080",
                 "URL for your SearXNG instance"}};
    }
    bool has_sync() const override { return false; }
    bool has_discover() const override { return true; }

    // An empty URL is reported unreachable without any request. A transport failure is unreachable
    // with the client's error text. Any non-success reply is degraded with its status, such as
    // "HTTP " plus the text for 500.
    HealthStatus health_check(const ConnectorConfig& config) const override {
        const auto& url = config_value(config, "url");
        if (url.empty()) return HealthStatus::unreachable("URL not configured");
        auto client = one_call_client("SearXNG health", 5s);
        http::Request request;
        request.url = std::string(http::trim_trailing_slashes(url)) + std::string(kProbeQuery);
        auto outcome = client.send(request);
        if (!outcome) return HealthStatus::unreachable(client_error_text(outcome.error()));
        if (outcome->success()) return HealthStatus::healthy();
        return HealthStatus::degraded("HTTP " + http::status_text(outcome->status));
    }

    // An unset URL is not an error: the source contributes no hits. Transport and HTTP failures
    // fail the search, and a body read failure propagates through ORVIK_TRY. A JSON body that is
    // not an object with a "results" array yields an empty list.
    Result<std::vector<SearchResult>> search(std::string_view query,
                                             const ConnectorConfig& config) const override {
        std::vector<SearchResult> hits;
        const auto& url = config_value(config, "url");
        if (url.empty()) return hits;
        http::Request request;
        // The query is encoded as one component, so spaces or '&' in it cannot break the URL. Only
        // the general category is asked for.
        request.url = std::string(http::trim_trailing_slashes(url)) +
                      "/search?q=" + http::encode_query_component(query) + "&format=json&categories=general";
        auto outcome = http::search_http_client().send(request);
        if (!outcome) return fail(http::classify_http_error(outcome.error()));
        if (!outcome->success()) return fail("SearXNG HTTP " + http::status_text(outcome->status));
        auto reply = ORVIK_TRY(read_json_body(*outcome));
        if (!reply.is_object()) return hits;
        auto results = reply.find("results");
        if (results == reply.end() || !results->is_array()) return hits;
        auto count = std::min(results->size(), kMaxHits);
        for (std::size_t i = 0; i < count; ++i) hits.push_back(map_hit((*results)[i]));
        return hits;
    }

    // Uses discovery_base_ untrimmed, with a 3 s client. A success counts as found only when the
    // raw body contains "results" anywhere; this is a substring test, not a JSON parse.
    std::optional<DiscoveryResult> discover() const override {
        auto client = one_call_client("SearXNG discovery", 3s);
        http::Request request;
        request.url = discovery_base_ + std::string(kProbeQuery);
        auto outcome = client.send(request);
        if (!outcome || !outcome->success()) return std::nullopt;
        if (http::decode_body_text(*outcome).find("results") == std::string::npos) return std::nullopt;
        return DiscoveryResult{"searxng", discovery_base_, true, "SearXNG"};
    }

private:
    std::string discovery_base_;
};

}  // namespace

std::shared_ptr<const Connector> make_searxng_connector(const DiscoveryTargets& targets) {
    return std::make_shared<SearxngConnector>(targets.searxng);
}

}  // namespace orvik::connectors
