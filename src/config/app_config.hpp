#pragma once

// The settings record. Outside the process it exists only as JSON with one
// camelCase key per field; members carry the same names in snake_case.
// The shared instance lives behind one mutex; users copy it under the lock
// with clone_app_config and work on the copy.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "json/reader.hpp"

namespace orvik::config {

// Which categories of sources take part in searches.
struct EnabledCategories {
    bool ai = true;
    bool knowledge = true;
    bool automation = true;
    bool web_search = true;

    bool operator==(const EnabledCategories&) const = default;
};

struct ComplianceConfig {
    bool audit_logging = false;
    std::optional<std::int64_t> data_retention_days;  // nullopt: no retention limit
    bool disable_cloud_search = false;

    bool operator==(const ComplianceConfig&) const = default;
};

// Member initializers are the values of default_app_config.
struct AppConfig {
    std::string paperless_url;
    std::string paperless_token;
    std::string obsidian_url;
    std::string obsidian_api_key;
    std::string bookstack_url;
    std::string bookstack_token_id;
    std::string bookstack_token_secret;
    std::string search_engine_url;
    std::string search_provider;
    std::string lm_studio_url;
    std::string qdrant_url;
    std::string qdrant_api_key;
    std::string local_files_paths;
    std::string local_files_extensions;
    std::size_t ask_context_chars = 24000;
    std::size_t model_context_tokens = 32768;
    std::uint32_t rag_output_reserve_tokens = 4096;
    std::size_t rag_safety_margin_tokens = 1024;
    bool native_apps_enabled = false;
    bool native_files_enabled = false;
    std::string email_provider;
    std::string email_access_token;
    std::string nextcloud_url;
    std::string nextcloud_username;
    std::string nextcloud_password;
    std::string linear_api_key;
    std::string linear_team_id;
    std::string clickup_api_key;
    std::string clickup_list_id;
    std::string outline_url;
    std::string outline_api_key;
    std::string outline_collection_id;
    std::string joplin_url;
    std::string joplin_api_key;
    std::string wikijs_url;
    std::string wikijs_api_key;
    std::string ghost_url;
    std::string ghost_api_key;
    std::string ghost_tag;
    std::string karakeep_url;
    std::string karakeep_api_key;
    std::string embedding_model;
    std::uint32_t embedding_dimension = 768;
    std::string embedding_provider;
    std::string embedding_endpoint;
    std::string embedding_api_key;
    bool search_engine_enabled = true;
    EnabledCategories enabled_categories;
    ComplianceConfig compliance;
    std::vector<std::string> hidden_connectors;
    std::uint64_t sync_interval_hours = 4;

    bool operator==(const AppConfig&) const = default;
};

AppConfig default_app_config();

// A JSON object (keys) or array (positions) to a complete record, or the reader's message.
Result<AppConfig> deserialize_app_config(json::Node value);

// All 51 keys, in the object's ascending key order.
nlohmann::json serialize_app_config(const AppConfig& config);

AppConfig clone_app_config(const AppConfig& config);

Result<EnabledCategories> read_enabled_categories(json::Node value);
nlohmann::ordered_json write_enabled_categories(const EnabledCategories& categories);

Result<ComplianceConfig> read_compliance_config(json::Node value);
nlohmann::ordered_json write_compliance_config(const ComplianceConfig& compliance);

}  // namespace orvik::config
