/*
 * Builds the fixed list of sixteen built-in connectors and turns the application settings into
 * per-connector settings. Four sources have their own connector implementations; the other twelve
 * are unavailable placeholders made from descriptors, which list each source's form fields. The
 * registry keeps that list, in the order given here, plus a pool slot that can be filled once.
 * build_connector_config serializes the whole app config, copies one value for each schema field
 * found under its app_config_key, adds computed values for qdrant only, and attaches the pool.
 */
#include "connectors/registry.hpp"

#include <nlohmann/json.hpp>

#include "config/managed_sources.hpp"
#include "connectors/bookstack.hpp"
#include "connectors/obsidian.hpp"
#include "connectors/paperless.hpp"
#include "connectors/searxng.hpp"
#include "connectors/unavailable.hpp"

namespace orvik::connectors {
namespace {

using Type = ConfigFieldType;
using Category = ConnectorCategory;

// Builds the field by positional aggregate initialization, so the argument order must follow the
// member order of ConfigField.
ConfigField field(std::string key, std::string app_config_key, std::string label, Type type, bool required,
                  std::optional<std::string> placeholder, std::optional<std::string> help_text) {
    return {std::move(key), std::move(app_config_key), std::move(label),    type,
            required,       std::move(placeholder),    std::move(help_text)};
}

constexpr auto none = std::nullopt;

// The seven hosted services share one form shape: an address (except the two
// with a fixed public API), the key, and for four of them a third field.
std::vector<ConfigField> service_form(const std::string& id, std::optional<std::string> url_placeholder,
                                      std::string key_label, std::string key_help,
                                      std::optional<ConfigField> third) {
    // For example, "outline" with a placeholder yields url (outlineUrl), api_key (outlineApiKey)
    // and collection_id. "linear" passes no URL placeholder, so it yields only api_key
    // (linearApiKey) and team_id.
    std::vector<ConfigField> form;
    if (url_placeholder)
        form.push_back(
            field("url", id + "Url", "URL", Type::Url, true, std::move(url_placeholder),
                  "Service base URL. Changing it requires entering a key for the new destination."));
    // The key field always has an empty-string placeholder, not an absent one.
    form.push_back(field("api_key", id + "ApiKey", std::move(key_label), Type::Password, true, std::string(),
                         std::move(key_help)));
    if (third) form.push_back(std::move(*third));
    return form;
}

// The descriptors are rebuilt on every call. Each entry gives the id, display name and category,
// then two flags, then its fields. The extra qdrant fields carry empty labels and no placeholder
// or help.
std::vector<ConnectorDescriptor> builtin_descriptors() {
    const std::string tracker_help =
        "Personal API token. This connector reads your selected source; it does not change tasks.";
    std::vector<ConnectorDescriptor> list;
    list.push_back({"qdrant",
                    "Qdrant Vector Search",
                    Category::Knowledge,
                    false,
                    true,
                    {field("url", "qdrantUrl", "Qdrant URL", Type::Url, true, "http://localhost:6333",
                           "URL for your Qdrant vector database"),
                     field("api_key", "qdrantApiKey", "API Key", Type::Password, false, none,
                           "Qdrant API key (optional for local instances)"),
                     field("lm_studio_url", "lmStudioUrl", "", Type::Url, false, none, none),
                     field("embedding_provider", "embeddingProvider", "", Type::Text, false, none, none),
                     field("embedding_endpoint", "embeddingEndpoint", "", Type::Url, false, none, none),
                     field("embedding_model", "embeddingModel", "", Type::Text, false, none, none)}});
    list.push_back({"local_files",
                    "Local Files",
                    Category::Knowledge,
                    true,
                    false,
                    {field("extensions", "localFilesExtensions", "File Extensions", Type::Text, false,
                           "md,txt,pdf,docx,csv,json,rs,ts,py",
                           "Comma-separated extensions to include (blank = all supported)")}});
    list.push_back({"email",
                    "Email",
                    Category::Knowledge,
                    false,
                    false,
                    {field("provider", "emailProvider", "Provider", Type::Select, true, "gmail",
                           "Email provider: gmail, outlook, or fastmail"),
                     field("access_token", "emailAccessToken", "Access Token", Type::Password, true, none,
                           "OAuth2 access token for your email provider")}});
    list.push_back({"lm_studio",
                    "LM Studio",
                    Category::Ai,
                    false,
                    true,
                    {field("url", "lmStudioUrl", "LM Studio URL", Type::Url, true, "http://localhost:1234",
                           "URL for your LM Studio server")}});
    list.push_back(
        {"nextcloud",
         "Nextcloud",
         Category::Knowledge,
         false,
         true,
         {field("url", "nextcloudUrl", "Nextcloud URL", Type::Url, true, "https://cloud.example.com",
                "Base URL for your Nextcloud instance"),
          field("username", "nextcloudUsername", "Username", Type::Text, true, "admin", "Nextcloud username"),
          field("password", "nextcloudPassword", "App Password", Type::Password, true, "App password",
                "Nextcloud app password (Settings \u2192 Security \u2192 App passwords)")}});
    list.push_back({"linear", "Linear", Category::Knowledge, false, false,
                    service_form("linear", none, "API Key", tracker_help,
                                 field("team_id", "linearTeamId", "Team ID", Type::Text, true, "Team UUID",
                                       "Only issues belonging to this Linear team are searched."))});
    list.push_back(
        {"clickup", "ClickUp", Category::Knowledge, false, false,
         service_form("clickup", none, "API Key", tracker_help,
                      field("list_id", "clickupListId", "List ID", Type::Text, true, "123456789",
                            "Searches descriptions in one list, including closed tasks. Lists over "
                            "500 tasks must be narrowed."))});
    list.push_back({"outline", "Outline", Category::Knowledge, false, false,
                    service_form("outline", "https://outline.example.com", "API Key",
                                 "API key with documents.search and documents.info access.",
                                 field("collection_id", "outlineCollectionId", "Collection ID", Type::Text,
                                       false, "Optional collection UUID",
                                       "Leave blank to search all documents this key can access."))});
    list.push_back(
        {"joplin", "Joplin", Category::Knowledge, false, false,
         service_form("joplin", "http://127.0.0.1:41184", "API Key",
                      "Enable Web Clipper in Joplin desktop, then copy its authorization token. Joplin "
                      "must remain running.",
                      none)});
    list.push_back(
        {"wikijs", "Wiki.js", Category::Knowledge, false, false,
         service_form("wikijs", "https://wiki.example.com", "API Key",
                      "Create a Wiki.js API key with read:pages and read:source permissions.", none)});
    list.push_back({"ghost", "Ghost", Category::Knowledge, false, false,
                    service_form("ghost", "https://blog.example.com", "Content API Key",
                                 "Use a Content API key from a custom integration. Only published posts are "
                                 "searched.",
                                 field("tag", "ghostTag", "Tag slug", Type::Text, false, "Optional tag",
                                       "Searches full post text in a scope of up to 500 posts. Use a tag to "
                                       "narrow a larger site."))});
    list.push_back(
        {"karakeep", "Karakeep", Category::Knowledge, false, false,
         service_form("karakeep", "https://karakeep.example.com", "API Key",
                      "API key from Karakeep settings. Search uses stored article content and your "
                      "notes; files are not downloaded.",
                      none)});
    return list;
}

// A JSON string as its text; anything else as compact JSON. Invalid UTF-8
// is replaced rather than thrown on, so building never fails.
std::string setting_text(const nlohmann::json& value) {
    // For example, the string "abc" becomes abc with no quotes, the number 5 becomes "5", true
    // becomes "true", and an array becomes its compact JSON text.
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_array(const std::vector<std::string>& items) {
    // For example, {"a", "b"} becomes ["a","b"]; an empty vector becomes [].
    return nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ConnectorRegistry::ConnectorRegistry(std::vector<std::shared_ptr<const Connector>> connectors)
    : connectors_(std::move(connectors)) {}

bool ConnectorRegistry::fill_pool_slot(db::PoolHandle pool) {
    // The exchange succeeds only while the slot still holds null. When it fails, `empty` is
    // overwritten with the current pool, and the new handle is dropped.
    std::shared_ptr<db::Pool> empty;
    return pool_.compare_exchange_strong(empty, std::move(pool), std::memory_order_acq_rel);
}

std::vector<std::shared_ptr<const Connector>> builtin_connectors(const DiscoveryTargets& targets) {
    auto descriptors = builtin_descriptors();
    // Makes an unavailable connector from the descriptor with the matching id. Every id used below
    // has a descriptor in builtin_descriptors, so no entry is null.
    auto placeholder = [&](std::string_view id) -> std::shared_ptr<const Connector> {
        for (auto& descriptor : descriptors)
            if (descriptor.id == id) return make_unavailable_connector(descriptor);
        return nullptr;
    };
    // The order of this list is the registry order, used for listing, lookup and every fan-out.
    return {
        make_paperless_connector(targets),
        make_obsidian_connector(targets),
        make_bookstack_connector(targets),
        placeholder("qdrant"),
        placeholder("local_files"),
        placeholder("email"),
        make_searxng_connector(targets),
        placeholder("lm_studio"),
        placeholder("nextcloud"),
        placeholder("linear"),
        placeholder("clickup"),
        placeholder("outline"),
        placeholder("joplin"),
        placeholder("wikijs"),
        placeholder("ghost"),
        placeholder("karakeep"),
    };
}

std::shared_ptr<ConnectorRegistry> make_connector_registry(const DiscoveryTargets& targets) {
    return std::make_shared<ConnectorRegistry>(builtin_connectors(targets));
}

std::shared_ptr<const Connector> find_connector(const ConnectorRegistry& registry, std::string_view id) {
    // A linear scan, so the first match wins if an id appears twice.
    for (const auto& connector : registry.connectors())
        if (connector->id() == id) return connector;
    return nullptr;
}

std::vector<ConnectorInfo> list_connectors(const ConnectorRegistry& registry) {
    std::vector<ConnectorInfo> infos;
    for (const auto& connector : registry.connectors()) {
        auto category = connector->category();
        // The fourth field is true for every category except Ai.
        infos.push_back({connector->id(), connector->display_name(), category,
                         category != ConnectorCategory::Ai, connector->has_sync(), connector->has_discover(),
                         connector->config_schema()});
    }
    return infos;
}

ConnectorConfig build_connector_config(const ConnectorRegistry& registry, std::string_view id,
                                       const config::AppConfig& app_config) {
    ConnectorConfig config;
    auto connector = find_connector(registry, id);
    // An unknown id returns at once: no values and no pool.
    if (!connector) return config;

    nlohmann::json settings;
    try {
        // If serialization throws, settings becomes null. The loop below then stops before copying
        // anything, but the qdrant extras and the pool are still added.
        settings = config::serialize_app_config(app_config);
    } catch (const std::exception&) {
        settings = nullptr;
    }
    // A field whose app_config_key is missing from the settings is left out of the map, not set to
    // empty. For example, joplin's "joplinUrl" value is stored under "url".
    for (const auto& field : connector->config_schema()) {
        if (!settings.is_object()) break;
        auto found = settings.find(field.app_config_key);
        if (found != settings.end()) config.values[field.key] = setting_text(*found);
    }

    if (id == "qdrant") {
        // Qdrant also receives computed values: the configured managed sources, the embedding
        // dimension and key, and the collection of each enabled managed source, in MANAGED_SOURCES
        // order.
        config.values["configured_sources"] =
            compact_array(config::list_configured_managed_sources(app_config));
        config.values["embedding_dimension"] = std::to_string(app_config.embedding_dimension);
        config.values["embedding_api_key"] = app_config.embedding_api_key;
        std::vector<std::string> collections;
        for (const auto& source : config::MANAGED_SOURCES)
            if (is_connector_enabled(app_config, source.id))
                collections.emplace_back(*config::managed_collection_for_source(source.id));
        config.values["collections"] = compact_array(collections);
    }
    // The pool is null here when the slot has not been filled yet.
    config.pool = registry.pool();
    return config;
}

}  // namespace orvik::connectors
