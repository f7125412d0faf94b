/*
 * Implements the Obsidian connector over the Local REST API plug-in: a health check, a search, a
 * sync and a discovery probe. The connector stays private to this file and is reached only through
 * make_obsidian_connector. Requests share base_of for the trimmed URL and bearer_header for the
 * key. Search posts to /search/simple/ and maps at most ten array entries through map_hit. Sync
 * hands the url and key to sync_through_index. Discovery probes the base given at construction.
 */
#include "connectors/obsidian.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "connectors/http_replies.hpp"
#include "connectors/managed_sync.hpp"
#include "http/client.hpp"
#include "http/url.hpp"

namespace orvik::connectors {
namespace {

using namespace std::chrono_literals;

// Caps the hits taken from one reply.
constexpr std::size_t kMaxHits = 10;

std::string base_of(const ConnectorConfig& config) {
    return std::string(http::trim_trailing_slashes(config_value(config, "url")));
}

http::Headers bearer_header(const ConnectorConfig& config) {
    return {{"Authorization", "Bearer " + config_value(config, "api_key")}};
}

// The snippet is the first match's context. It is empty when the hit is not an object, has no
// non-empty matches array, or its first match has no text "context".
std::string first_context(const nlohmann::json& hit) {
    if (!hit.is_object()) return {};
    auto matches = hit.find("matches");
    if (matches == hit.end() || !matches->is_array() || matches->empty()) return {};
    const auto* context = text_member(matches->front(), "context");
    return context ? *context : std::string();
}

// The title is the filename, or empty when that is missing, and metadata repeats it. The score
// comes from number_member, whatever that yields for a missing "score".
SearchResult map_hit(const nlohmann::json& hit) {
    const auto* filename = text_member(hit, "filename");
    SearchResult result;
    result.source = "obsidian";
    result.title = filename ? *filename : std::string();
    result.snippet = first_context(hit);
    result.relevance_score = number_member(hit, "score");
    result.metadata = {{"filename", result.title}};
    return result;
}

class ObsidianConnector final : public Connector {
public:
    explicit ObsidianConnector(std::string discovery_base) : discovery_base_(std::move(discovery_base)) {}

    std::string id() const override { return "obsidian"; }
    std::string display_name() const override { return "Obsidian"; }
    ConnectorCategory category() const override { return ConnectorCategory::Knowledge; }
    std::vector<ConfigField> config_schema() const override {
        return {{"url", "obsidianUrl", "Obsidian URL", ConfigFieldType::Url, true, "https://localhost:27124",
                 "URL for the Obsidian Local REST API plugin"},
                {"api_key", "obsidianApiKey", "API Key", ConfigFieldType::Password, true, std::nullopt,
                 "API key from the Obsidian Local REST API plugin"}};
    }
    bool has_sync() const override { return true; }
    bool has_discover() const override { return true; }

    HealthStatus health_check(const ConnectorConfig& config) const override {
        // Without a URL or key, no request is sent.
        if (config_value(config, "url").empty() || config_value(config, "api_key").empty())
            return HealthStatus::unreachable("URL or API key not configured");
        http::Request request;
        request.url = base_of(config) + "/vault/";
        request.headers = bearer_header(config);
        auto outcome = http::obsidian_http_client().send(request);
        if (!outcome) return HealthStatus::unreachable(client_error_text(outcome.error()));
        int status = outcome->status;
        if (outcome->success()) return HealthStatus::healthy();
        // Only 401 and 403 get the API-key hint; any other non-success status is a plain degraded
        // status.
        if (status == 401 || status == 403)
            return HealthStatus::degraded(
                fmt::format("HTTP {} \u2014 check API key", http::status_text(status)));
        return HealthStatus::degraded("HTTP " + http::status_text(status));
    }

    Result<std::vector<SearchResult>> search(std::string_view query,
                                             const ConnectorConfig& config) const override {
        std::vector<SearchResult> hits;
        // An unconfigured source searches to an empty list, not a failure, so it reports as empty.
        if (config_value(config, "url").empty() || config_value(config, "api_key").empty()) return hits;
        http::Request request;
        request.method = "POST";
        // The query is percent-encoded into the URL, and contextLength=200 is passed along with
        // it.
        request.url = base_of(config) + "/search/simple/?query=" + http::encode_query_component(query) +
                      "&contextLength=200";
        request.headers = bearer_header(config);
        auto outcome = http::obsidian_http_client().send(request);
        if (!outcome) return fail(client_error_text(outcome.error()));
        if (!outcome->success()) return fail("Obsidian HTTP " + http::status_text(outcome->status));
        auto reply = ORVIK_TRY(read_json_body(*outcome));
        // A reply that is not an array is treated as no hits.
        if (!reply.is_array()) return hits;
        // For example, 25 entries in the reply give 10 hits, and 3 entries give 3.
        auto count = std::min(reply.size(), kMaxHits);
        for (std::size_t i = 0; i < count; ++i) hits.push_back(map_hit(reply[i]));
        return hits;
    }

    SyncOutcome sync(const ConnectorConfig& config, const SyncContext& context) const override {
        nlohmann::json connection = {{"url", config_value(config, "url")},
                                     {"apiKey", config_value(config, "api_key")}};
        return sync_through_index("obsidian", connection, context);
    }

    std::optional<DiscoveryResult> discover() const override {
        auto client = one_call_client("Obsidian discovery", 3s, true);
        http::Request request;
        request.url = discovery_base_ + "/";
        auto outcome = client.send(request);
        if (!outcome) return std::nullopt;
        // The plug-in answers its root without a key; 401 still identifies it.
        if (!outcome->success() && outcome->status != 401) return std::nullopt;
        // The detail records the status the root answered with, which is 401 when the plug-in
        // wants a key.
        return DiscoveryResult{"obsidian", discovery_base_, true,
                               "/:status=" + http::status_text(outcome->status)};
    }

private:
    std::string discovery_base_;
};

}  // namespace

std::shared_ptr<const Connector> make_obsidian_connector(const DiscoveryTargets& targets) {
    return std::make_shared<ObsidianConnector>(targets.obsidian);
}

}  // namespace orvik::connectors
