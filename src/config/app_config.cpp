/*
 * Converts the settings record and its two nested records between JSON and C++. Each reader builds
 * a json::Record over the incoming node, names every key with its member and value reader, and
 * runs read() once at the end. Each writer fills a JSON object key by key. The top-level pair
 * hands the enabledCategories and compliance keys to the nested pairs. default_app_config gives a
 * fresh record and clone_app_config gives a copy.
 */
#include "config/app_config.hpp"

#include <nlohmann/json.hpp>

namespace orvik::config {

// Value-initialised: every string and hidden_connectors are empty, and the numbers and flags hold
// their member initializers, for example askContextChars 24000 and syncIntervalHours 4.
AppConfig default_app_config() { return AppConfig{}; }

// A member-wise copy. The strings and the hidden_connectors vector are duplicated, so the copy
// stays usable after the config lock is released.
AppConfig clone_app_config(const AppConfig& config) { return config; }

// All four keys use required. A failure surfaces from r.read(), and no partial record is returned.
Result<EnabledCategories> read_enabled_categories(json::Node value) {
    EnabledCategories c;
    json::Record r("EnabledCategories", value);
    r.required("ai", c.ai, json::read_bool);
    r.required("knowledge", c.knowledge, json::read_bool);
    r.required("automation", c.automation, json::read_bool);
    r.required("webSearch", c.web_search, json::read_bool);
    ORVIK_TRY(r.read());
    return c;
}

nlohmann::ordered_json write_enabled_categories(const EnabledCategories& categories) {
    // ordered_json keeps keys in insertion order: ai, knowledge, automation, webSearch.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["ai"] = categories.ai;
    out["knowledge"] = categories.knowledge;
    out["automation"] = categories.automation;
    out["webSearch"] = categories.web_search;
    return out;
}

Result<ComplianceConfig> read_compliance_config(json::Node value) {
    ComplianceConfig c;
    json::Record r("ComplianceConfig", value);
    r.required("auditLogging", c.audit_logging, json::read_bool);
    // dataRetentionDays uses option; it is the only key here that maps to an optional member.
    r.option("dataRetentionDays", c.data_retention_days, json::read_i64);
    r.required("disableCloudSearch", c.disable_cloud_search, json::read_bool);
    ORVIK_TRY(r.read());
    return c;
}

nlohmann::ordered_json write_compliance_config(const ComplianceConfig& compliance) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["auditLogging"] = compliance.audit_logging;
    // An absent limit is written as JSON null rather than left out, so the key is always present.
    out["dataRetentionDays"] =
        compliance.data_retention_days ? nlohmann::ordered_json(*compliance.data_retention_days) : nullptr;
    out["disableCloudSearch"] = compliance.disable_cloud_search;
    return out;
}

// The keys and readers here must match serialize_app_config's keys one for one. A key that is
// written but not read, or read under another name, does not survive a save and load.
Result<AppConfig> deserialize_app_config(json::Node value) {
    AppConfig c;
    json::Record r("AppConfig", value);
    // Each key uses required, defaulted or option. That choice is part of the stored format, so
    // moving a key between them changes which saved settings load.
    r.required("paperlessUrl", c.paperless_url, json::read_string);
    r.required("paperlessToken", c.paperless_token, json::read_string);
    r.required("obsidianUrl", c.obsidian_url, json::read_string);
    r.required("obsidianApiKey", c.obsidian_api_key, json::read_string);
    r.required("bookstackUrl", c.bookstack_url, json::read_string);
    r.required("bookstackTokenId", c.bookstack_token_id, json::read_string);
    r.required("bookstackTokenSecret", c.bookstack_token_secret, json::read_string);
    r.required("searchEngineUrl", c.search_engine_url, json::read_string);
    r.required("searchProvider", c.search_provider, json::read_string);
    r.required("lmStudioUrl", c.lm_studio_url, json::read_string);
    r.required("qdrantUrl", c.qdrant_url, json::read_string);
    r.required("qdrantApiKey", c.qdrant_api_key, json::read_string);
    r.required("localFilesPaths", c.local_files_paths, json::read_string);
    r.required("localFilesExtensions", c.local_files_extensions, json::read_string);
    // Reader widths follow the members: read_usize for size_t, read_u32 for the uint32_t fields,
    // and read_u64 for syncIntervalHours.
    r.defaulted("askContextChars", c.ask_context_chars, json::read_usize);
    r.defaulted("modelContextTokens", c.model_context_tokens, json::read_usize);
    r.defaulted("ragOutputReserveTokens", c.rag_output_reserve_tokens, json::read_u32);
    r.defaulted("ragSafetyMarginTokens", c.rag_safety_margin_tokens, json::read_usize);
    r.defaulted("nativeAppsEnabled", c.native_apps_enabled, json::read_bool);
    r.defaulted("nativeFilesEnabled", c.native_files_enabled, json::read_bool);
    r.required("emailProvider", c.email_provider, json::read_string);
    r.required("emailAccessToken", c.email_access_token, json::read_string);
    r.required("nextcloudUrl", c.nextcloud_url, json::read_string);
    r.required("nextcloudUsername", c.nextcloud_username, json::read_string);
    r.required("nextcloudPassword", c.nextcloud_password, json::read_string);
    // The keys from Linear through Karakeep all use defaulted.
    r.defaulted("linearApiKey", c.linear_api_key, json::read_string);
    r.defaulted("linearTeamId", c.linear_team_id, json::read_string);
    r.defaulted("clickupApiKey", c.clickup_api_key, json::read_string);
    r.defaulted("clickupListId", c.clickup_list_id, json::read_string);
    r.defaulted("outlineUrl", c.outline_url, json::read_string);
    r.defaulted("outlineApiKey", c.outline_api_key, json::read_string);
    r.defaulted("outlineCollectionId", c.outline_collection_id, json::read_string);
    r.defaulted("joplinUrl", c.joplin_url, json::read_string);
    r.defaulted("joplinApiKey", c.joplin_api_key, json::read_string);
    r.defaulted("wikijsUrl", c.wikijs_url, json::read_string);
    r.defaulted("wikijsApiKey", c.wikijs_api_key, json::read_string);
    r.defaulted("ghostUrl", c.ghost_url, json::read_string);
    r.defaulted("ghostApiKey", c.ghost_api_key, json::read_string);
    r.defaulted("ghostTag", c.ghost_tag, json::read_string);
    r.defaulted("karakeepUrl", c.karakeep_url, json::read_string);
    r.defaulted("karakeepApiKey", c.karakeep_api_key, json::read_string);
    r.required("embeddingModel", c.embedding_model, json::read_string);
    r.required("embeddingDimension", c.embedding_dimension, json::read_u32);
    r.defaulted("embeddingProvider", c.embedding_provider, json::read_string);
    r.defaulted("embeddingEndpoint", c.embedding_endpoint, json::read_string);
    r.defaulted("embeddingApiKey", c.embedding_api_key, json::read_string);
    r.required("searchEngineEnabled", c.search_engine_enabled, json::read_bool);
    // enabledCategories is required, while compliance below is defaulted; both go through this
    // file's nested readers.
    r.required("enabledCategories", c.enabled_categories, read_enabled_categories);
    r.defaulted("compliance", c.compliance, read_compliance_config);
    // hiddenConnectors is a JSON array of strings.
    r.defaulted("hiddenConnectors", c.hidden_connectors, json::vector_of(json::read_string));
    r.defaulted("syncIntervalHours", c.sync_interval_hours, json::read_u64);
    // One read() covers the whole record; on failure its error is returned and c is discarded.
    ORVIK_TRY(r.read());
    return c;
}

// nlohmann::json stores objects sorted by key, so the output order is alphabetical whatever the
// assignment order.
nlohmann::json serialize_app_config(const AppConfig& config) {
    nlohmann::json out = nlohmann::json::object();
    out["paperlessUrl"] = config.paperless_url;
    out["paperlessToken"] = config.paperless_token;
    out["obsidianUrl"] = config.obsidian_url;
    out["obsidianApiKey"] = config.obsidian_api_key;
    out["bookstackUrl"] = config.bookstack_url;
    out["bookstackTokenId"] = config.bookstack_token_id;
    out["bookstackTokenSecret"] = config.bookstack_token_secret;
    out["searchEngineUrl"] = config.search_engine_url;
    out["searchProvider"] = config.search_provider;
    out["lmStudioUrl"] = config.lm_studio_url;
    out["qdrantUrl"] = config.qdrant_url;
    out["qdrantApiKey"] = config.qdrant_api_key;
    out["localFilesPaths"] = config.local_files_paths;
    out["localFilesExtensions"] = config.local_files_extensions;
    out["askContextChars"] = config.ask_context_chars;
    out["modelContextTokens"] = config.model_context_tokens;
    out["ragOutputReserveTokens"] = config.rag_output_reserve_tokens;
    out["ragSafetyMarginTokens"] = config.rag_safety_margin_tokens;
    out["nativeAppsEnabled"] = config.native_apps_enabled;
    out["nativeFilesEnabled"] = config.native_files_enabled;
    out["emailProvider"] = config.email_provider;
    out["emailAccessToken"] = config.email_access_token;
    out["nextcloudUrl"] = config.nextcloud_url;
    out["nextcloudUsername"] = config.nextcloud_username;
    out["nextcloudPassword"] = config.nextcloud_password;
    out["linearApiKey"] = config.linear_api_key;
    out["linearTeamId"] = config.linear_team_id;
    out["clickupApiKey"] = config.clickup_api_key;
    out["clickupListId"] = config.clickup_list_id;
    out["outlineUrl"] = config.outline_url;
    out["outlineApiKey"] = config.outline_api_key;
    out["outlineCollectionId"] = config.outline_collection_id;
    out["joplinUrl"] = config.joplin_url;
    out["joplinApiKey"] = config.joplin_api_key;
    out["wikijsUrl"] = config.wikijs_url;
    out["wikijsApiKey"] = config.wikijs_api_key;
    out["ghostUrl"] = config.ghost_url;
    out["ghostApiKey"] = config.ghost_api_key;
    out["ghostTag"] = config.ghost_tag;
    out["karakeepUrl"] = config.karakeep_url;
    out["karakeepApiKey"] = config.karakeep_api_key;
    out["embeddingModel"] = config.embedding_model;
    out["embeddingDimension"] = config.embedding_dimension;
    out["embeddingProvider"] = config.embedding_provider;
    out["embeddingEndpoint"] = config.embedding_endpoint;
    out["embeddingApiKey"] = config.embedding_api_key;
    out["searchEngineEnabled"] = config.search_engine_enabled;
    // Converting the ordered nested object into nlohmann::json re-sorts its keys, so its insertion
    // order does not carry over.
    out["enabledCategories"] = nlohmann::json(write_enabled_categories(config.enabled_categories));
    out["compliance"] = nlohmann::json(write_compliance_config(config.compliance));
    // The vector becomes a JSON array of strings, in the same order.
    out["hiddenConnectors"] = config.hidden_connectors;
    out["syncIntervalHours"] = config.sync_interval_hours;
    return out;
}

}  // namespace orvik::config
