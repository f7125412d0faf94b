#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/app_config.hpp"
#include "connectors/search_records.hpp"
#include "core/result.hpp"
#include "db/pool.hpp"

namespace orvik::connectors {

enum class ConnectorCategory { Knowledge, WebSearch, Automation, Ai };
// "knowledge", "webSearch", "automation", "ai".
std::string_view category_word(ConnectorCategory category);

enum class ConfigFieldType { Text, Password, Url, Toggle, Select };
// "text", "password", "url", "toggle", "select".
std::string_view field_type_word(ConfigFieldType type);

// One field of a source's settings form.
struct ConfigField {
    std::string key;             // key in the source's ConnectorConfig
    std::string app_config_key;  // the AppConfig key that fills it
    std::string label;
    ConfigFieldType field_type = ConfigFieldType::Text;
    bool required = false;
    std::optional<std::string> placeholder;
    std::optional<std::string> help_text;

    bool operator==(const ConfigField&) const = default;
};

// The descriptor of one registered source for the page.
struct ConnectorInfo {
    std::string id;
    std::string name;
    ConnectorCategory category = ConnectorCategory::Knowledge;
    bool has_search = true;
    bool has_sync = false;
    bool has_discover = false;
    std::vector<ConfigField> config_schema;

    bool operator==(const ConnectorInfo&) const = default;
};

struct HealthStatus {
    enum class Kind { Healthy, Degraded, Unreachable };
    Kind kind = Kind::Healthy;
    std::string reason;  // empty for Healthy

    static HealthStatus healthy() { return {Kind::Healthy, {}}; }
    static HealthStatus degraded(std::string reason) { return {Kind::Degraded, std::move(reason)}; }
    static HealthStatus unreachable(std::string reason) { return {Kind::Unreachable, std::move(reason)}; }

    bool operator==(const HealthStatus&) const = default;
};

// A service found on this machine.
struct DiscoveryResult {
    std::string connector_id;
    std::string url;
    bool detected = false;
    std::string response_signature;

    bool operator==(const DiscoveryResult&) const = default;
};

struct SyncOutcome {
    enum class Kind { NotSupported, Busy, Completed, Failed };
    Kind kind = Kind::NotSupported;
    std::uint64_t documents = 0;  // Completed only
    std::uint64_t chunks = 0;
    std::uint64_t duration_ms = 0;
    std::string error;  // Failed only

    static SyncOutcome not_supported() { return {}; }
    static SyncOutcome busy() { return {Kind::Busy, 0, 0, 0, {}}; }
    static SyncOutcome completed(std::uint64_t documents, std::uint64_t chunks, std::uint64_t duration_ms) {
        return {Kind::Completed, documents, chunks, duration_ms, {}};
    }
    static SyncOutcome failed(std::string error) { return {Kind::Failed, 0, 0, 0, std::move(error)}; }

    bool operator==(const SyncOutcome&) const = default;
};

// The settings handed to one source for one call.
struct ConnectorConfig {
    std::unordered_map<std::string, std::string> values;
    // Null until the database task has filled the registry's slot.
    db::PoolHandle pool;
};

// The value under `key`, or the empty text: an absent key and an empty
// setting are the same to every connector.
const std::string& config_value(const ConnectorConfig& config, std::string_view key);

// What the indexing side hands to a source's sync; sources pass it on unchanged.
struct SyncContext {
    std::string qdrant_url;
    std::string qdrant_api_key;
    std::string embedding_base_url;
    std::string embedding_model;
    std::string embedding_api_key;
    std::uint32_t embedding_dimension = 0;
    db::PoolHandle pool;
};

struct SearchOutcomes {
    std::vector<SearchResult> results;
    std::vector<CollectionOutcome> collections;
};

// The one interface with many implementations. Connectors keep no mutable
// state, and any number of operations may run at once on different tasks.
// The asynchronous operations run synchronously on a task-pool thread under
// that thread's current RequestContext, which bounds any network work.
class Connector {
public:
    virtual ~Connector() = default;

    virtual std::string id() const = 0;
    virtual std::string display_name() const = 0;
    virtual ConnectorCategory category() const = 0;
    // A fresh list in form order on every call.
    virtual std::vector<ConfigField> config_schema() const = 0;
    virtual bool has_sync() const = 0;
    virtual bool has_discover() const = 0;

    virtual HealthStatus health_check(const ConnectorConfig& config) const = 0;
    virtual Result<std::vector<SearchResult>> search(std::string_view query,
                                                     const ConnectorConfig& config) const = 0;
    // Default: `search`'s hits with no collection outcomes, or its error.
    virtual Result<SearchOutcomes> search_with_outcomes(std::string_view query,
                                                        const ConnectorConfig& config) const;
    // Default: "notSupported", touching nothing.
    virtual SyncOutcome sync(const ConnectorConfig& config, const SyncContext& context) const;
    // Default: nothing found.
    virtual std::optional<DiscoveryResult> discover() const;
};

// Whether a source takes part in searches. Goes by id, not by category.
bool is_connector_enabled(const config::AppConfig& app_config, std::string_view id);

// Written forms, keys in their fixed order.
void to_json(nlohmann::ordered_json& out, const ConfigField& field);
void to_json(nlohmann::ordered_json& out, const ConnectorInfo& info);
void to_json(nlohmann::ordered_json& out, const HealthStatus& status);
void to_json(nlohmann::ordered_json& out, const DiscoveryResult& result);
void to_json(nlohmann::ordered_json& out, const SyncOutcome& outcome);

}  // namespace orvik::connectors
