/*
 * Turns connector enums and records into the words and fixed-order JSON objects the settings page
 * reads. Supplies the defaults inherited by sources without search outcomes, sync or discovery.
 * Decides by id whether a source joins searches.
 */
#include "connectors/connector.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace orvik::connectors {

// A value outside the four named cases falls out of the switch and is written as "knowledge";
// field_type_word below does the same with "text".
std::string_view category_word(ConnectorCategory category) {
    switch (category) {
        case ConnectorCategory::Knowledge:
            return "knowledge";
        case ConnectorCategory::WebSearch:
            return "webSearch";
        case ConnectorCategory::Automation:
            return "automation";
        case ConnectorCategory::Ai:
            return "ai";
    }
    return "knowledge";
}

std::string_view field_type_word(ConfigFieldType type) {
    switch (type) {
        case ConfigFieldType::Text:
            return "text";
        case ConfigFieldType::Password:
            return "password";
        case ConfigFieldType::Url:
            return "url";
        case ConfigFieldType::Toggle:
            return "toggle";
        case ConfigFieldType::Select:
            return "select";
    }
    return "text";
}

// The static empty string lets a missing key return by reference without a dangling temporary. A
// found value is a reference into `config.values` and stays valid only while that entry does. The
// key view is copied into a std::string for the lookup.
const std::string& config_value(const ConnectorConfig& config, std::string_view key) {
    static const std::string empty;
    auto found = config.values.find(std::string(key));
    return found == config.values.end() ? empty : found->second;
}

Result<SearchOutcomes> Connector::search_with_outcomes(std::string_view query,
                                                       const ConnectorConfig& config) const {
    auto hits = ORVIK_TRY(search(query, config));
    return SearchOutcomes{std::move(hits), {}};
}

SyncOutcome Connector::sync(const ConnectorConfig&, const SyncContext&) const {
    return SyncOutcome::not_supported();
}

std::optional<DiscoveryResult> Connector::discover() const { return std::nullopt; }

// The hidden list is checked first, so hiding a source outweighs every flag below. For example,
// with knowledge enabled and nothing hidden, "bookstack" is enabled and "lm_studio" is not.
// "searxng" still needs web search and the search engine on, and cloud search not disabled.
bool is_connector_enabled(const config::AppConfig& app_config, std::string_view id) {
    const auto& hidden = app_config.hidden_connectors;
    if (std::find(hidden.begin(), hidden.end(), id) != hidden.end()) return false;
    if (id == "searxng")
        return app_config.enabled_categories.web_search && app_config.search_engine_enabled &&
               !app_config.compliance.disable_cloud_search;
    if (id == "lm_studio") return false;
    return app_config.enabled_categories.knowledge;
}

namespace {
// An absent text is written as JSON null rather than left out, so every field object has the same
// keys.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}
}  // namespace

void to_json(nlohmann::ordered_json& out, const ConfigField& field) {
    out = nlohmann::ordered_json::object();
    out["key"] = field.key;
    out["appConfigKey"] = field.app_config_key;
    out["label"] = field.label;
    out["fieldType"] = field_type_word(field.field_type);
    out["required"] = field.required;
    out["placeholder"] = optional_text(field.placeholder);
    out["helpText"] = optional_text(field.help_text);
}

void to_json(nlohmann::ordered_json& out, const ConnectorInfo& info) {
    out = nlohmann::ordered_json::object();
    out["id"] = info.id;
    out["name"] = info.name;
    out["category"] = category_word(info.category);
    out["hasSearch"] = info.has_search;
    out["hasSync"] = info.has_sync;
    out["hasDiscover"] = info.has_discover;
    // The array is created even for a source with no fields, giving "configSchema": [] rather than
    // null.
    auto& schema = out["configSchema"] = nlohmann::ordered_json::array();
    for (const auto& field : info.config_schema) schema.push_back(field);
}

void to_json(nlohmann::ordered_json& out, const HealthStatus& status) {
    out = nlohmann::ordered_json::object();
    // Healthy returns before the reason is written, so its object holds only "status"; the other
    // two kinds always carry "reason".
    switch (status.kind) {
        case HealthStatus::Kind::Healthy:
            out["status"] = "healthy";
            return;
        case HealthStatus::Kind::Degraded:
            out["status"] = "degraded";
            break;
        case HealthStatus::Kind::Unreachable:
            out["status"] = "unreachable";
            break;
    }
    out["reason"] = status.reason;
}

void to_json(nlohmann::ordered_json& out, const DiscoveryResult& result) {
    out = nlohmann::ordered_json::object();
    out["connectorId"] = result.connector_id;
    out["url"] = result.url;
    out["detected"] = result.detected;
    out["responseSignature"] = result.response_signature;
}

void to_json(nlohmann::ordered_json& out, const SyncOutcome& outcome) {
    out = nlohmann::ordered_json::object();
    // Only "completed" carries the three counts and only "failed" carries "error"; the other kinds
    // write just "type".
    switch (outcome.kind) {
        case SyncOutcome::Kind::NotSupported:
            out["type"] = "notSupported";
            break;
        case SyncOutcome::Kind::Busy:
            out["type"] = "busy";
            break;
        case SyncOutcome::Kind::Completed:
            out["type"] = "completed";
            out["documents"] = outcome.documents;
            out["chunks"] = outcome.chunks;
            out["duration_ms"] = outcome.duration_ms;
            break;
        case SyncOutcome::Kind::Failed:
            out["type"] = "failed";
            out["error"] = outcome.error;
            break;
    }
}

}  // namespace orvik::connectors
