/*
 * Connects the application to a BookStack instance. Health checks probe the books endpoint, search
 * queries the search endpoint and maps each hit to a SearchResult, sync hands the connection
 * details to sync_through_index, and discovery probes a base address fixed at construction. The
 * token ID and secret travel together in one Authorization header. bookstack_html_to_text turns
 * titles and previews into plain text by removing tags and decoding five entities.
 */
#include "connectors/bookstack.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <stdexcept>

#include "connectors/http_replies.hpp"
#include "connectors/managed_sync.hpp"
#include "http/client.hpp"
#include "http/url.hpp"

namespace orvik::connectors {
namespace {

using namespace std::chrono_literals;

// count=1 keeps the probe reply to a single book; the path is also passed to redirect_advice.
constexpr std::string_view kProbePath = "/api/books?count=1";

const RE2& tag_pattern() {
    // A function-local static, so the pattern is compiled once, on first use.
    static const RE2 pattern("<[^>]*>");
    // A broken built-in pattern is a programming error, reported as a panic.
    if (!pattern.ok()) throw std::logic_error("static html-tag regex must compile");
    return pattern;
}

// Builds the result in a new string and resumes scanning after each match, so inserted text is
// never scanned again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (auto next = text.find(from); next != std::string::npos; next = text.find(from, at)) {
        out.append(text, at, next - at);
        out.append(to);
        at = next + from.size();
    }
    out.append(text, at);
    text = std::move(out);
}

std::string base_of(const ConnectorConfig& config) {
    return std::string(http::trim_trailing_slashes(config_value(config, "url")));
}

// All three values are required: search then returns an empty list and health_check reports
// unreachable without sending a request.
bool configured(const ConnectorConfig& config) {
    return !config_value(config, "url").empty() && !config_value(config, "token_id").empty() &&
           !config_value(config, "token_secret").empty();
}

http::Headers token_header(const ConnectorConfig& config) {
    return {{"Authorization", fmt::format("Token {}:{}", config_value(config, "token_id"),
                                          config_value(config, "token_secret"))}};
}

// Scores fall by position: hit 0 gets 1.0, hit 1 gets 0.9, hit 4 gets 0.6. A missing name, preview
// or url becomes an empty string, a missing id becomes 0 and a missing type becomes "page".
SearchResult map_hit(const nlohmann::json& hit, std::size_t position) {
    const auto* name = text_member(hit, "name");
    const std::string* preview = nullptr;
    if (hit.is_object())
        if (auto html = hit.find("preview_html"); html != hit.end()) preview = text_member(*html, "content");
    const auto* url = text_member(hit, "url");
    const auto* type = text_member(hit, "type");
    SearchResult result;
    result.source = "bookstack";
    result.title = name ? bookstack_html_to_text(*name) : std::string();
    result.snippet = preview ? bookstack_html_to_text(*preview) : std::string();
    result.url = url ? *url : std::string();
    result.relevance_score = 1.0 - 0.1 * static_cast<double>(position);
    result.metadata = {{"id", signed_member(hit, "id").value_or(0)}, {"type", type ? *type : "page"}};
    return result;
}

class BookStackConnector final : public Connector {
public:
    explicit BookStackConnector(std::string discovery_base) : discovery_base_(std::move(discovery_base)) {}

    std::string id() const override { return "bookstack"; }
    std::string display_name() const override { return "BookStack"; }
    ConnectorCategory category() const override { return ConnectorCategory::Knowledge; }
    std::vector<ConfigField> config_schema() const override {
        return {{"url", "bookstackUrl", "BookStack URL", ConfigFieldType::Url, true, "http://localhost:8080",
                 "Base URL for your BookStack instance"},
                {"token_id", "bookstackTokenId", "Token ID", ConfigFieldType::Text, true, std::nullopt,
                 "BookStack API token ID"},
                {"token_secret", "bookstackTokenSecret", "Token Secret", ConfigFieldType::Password, true,
                 std::nullopt, "BookStack API token secret"}};
    }
    bool has_sync() const override { return true; }
    bool has_discover() const override { return true; }

    HealthStatus health_check(const ConnectorConfig& config) const override {
        if (!configured(config)) return HealthStatus::unreachable("URL or tokens not configured");
        http::ClientSettings settings;
        settings.connect_timeout = 5s;
        settings.total_timeout = 10s;
        // Redirects are not followed, so a 3xx reply reaches the branch below and is reported as
        // degraded together with redirect advice.
        settings.follow_redirects = false;
        auto client = http::build_http_client(settings, "BookStack health");
        http::Request request;
        request.url = base_of(config) + std::string(kProbePath);
        request.headers = token_header(config);
        auto outcome = client.send(request);
        if (!outcome) return HealthStatus::unreachable(client_error_text(outcome.error()));
        int status = outcome->status;
        if (outcome->success()) return HealthStatus::healthy();
        if (status >= 300 && status <= 399)
            return HealthStatus::degraded("Redirect detected. " + redirect_advice(*outcome, kProbePath));
        // 401 and 403 are reported as degraded with a pointer to the tokens, not as unreachable;
        // only a failed send counts as unreachable.
        if (status == 401 || status == 403)
            return HealthStatus::degraded(fmt::format("HTTP {} \u2014 check Token ID and Secret are correct",
                                                      http::status_text(status)));
        return HealthStatus::degraded("HTTP " + http::status_text(status));
    }

    Result<std::vector<SearchResult>> search(std::string_view query,
                                             const ConnectorConfig& config) const override {
        std::vector<SearchResult> hits;
        if (!configured(config)) return hits;
        http::Request request;
        request.url =
            base_of(config) + "/api/search?query=" + http::encode_query_component(query) + "&count=5";
        request.headers = token_header(config);
        auto outcome = http::search_http_client().send(request);
        // A transport failure or a non-success status is an error, while a reply without a "data"
        // array gives an empty list.
        if (!outcome) return fail(http::classify_http_error(outcome.error()));
        if (!outcome->success()) return fail("BookStack HTTP " + http::status_text(outcome->status));
        auto reply = ORVIK_TRY(read_json_body(*outcome));
        if (!reply.is_object()) return hits;
        auto data = reply.find("data");
        if (data == reply.end() || !data->is_array()) return hits;
        for (std::size_t i = 0; i < data->size(); ++i) hits.push_back(map_hit((*data)[i], i));
        return hits;
    }

    SyncOutcome sync(const ConnectorConfig& config, const SyncContext& context) const override {
        // The values go through as they are, even when empty; the keys use camelCase for the index
        // side.
        nlohmann::json connection = {{"url", config_value(config, "url")},
                                     {"tokenId", config_value(config, "token_id")},
                                     {"tokenSecret", config_value(config, "token_secret")}};
        return sync_through_index("bookstack", connection, context);
    }

    std::optional<DiscoveryResult> discover() const override {
        // Discovery sends no credentials and counts as found only when the docs reply mentions
        // BookStack; the first 100 characters are kept as evidence.
        auto client = one_call_client("BookStack discovery", 3s);
        http::Request request;
        request.url = discovery_base_ + "/api/docs.json";
        auto outcome = client.send(request);
        if (!outcome || !outcome->success()) return std::nullopt;
        auto body = http::decode_body_text(*outcome);
        if (body.find("BookStack") == std::string::npos) return std::nullopt;
        return DiscoveryResult{"bookstack", discovery_base_, true,
                               "/api/docs.json:" + http::first_characters(body, 100)};
    }

private:
    std::string discovery_base_;
};

}  // namespace

// Tags are removed before entities are decoded, so escaped markup such as "&lt;b&gt;" survives as
// the literal text "<b>". Decoding "&amp;" last keeps "&amp;lt;" as "&lt;" instead of turning it
// into "<".
std::string bookstack_html_to_text(std::string_view html) {
    std::string text(html);
    RE2::GlobalReplace(&text, tag_pattern(), "");
    replace_all(text, "&#039;", "'");
    replace_all(text, "&lt;", "<");
    replace_all(text, "&gt;", ">");
    replace_all(text, "&quot;", "\"");
    replace_all(text, "&amp;", "&");
    return text;
}

std::shared_ptr<const Connector> make_bookstack_connector(const DiscoveryTargets& targets) {
    return std::make_shared<BookStackConnector>(targets.bookstack);
}

}  // namespace orvik::connectors
