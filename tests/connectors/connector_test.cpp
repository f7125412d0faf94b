/*
 * Tests the layer shared by all connectors. It covers the exact JSON forms of the records sent to
 * the settings page, the enable rules chosen by connector id, and the registry's fixed list of
 * sixteen connectors with its exact lookup. It also covers the placeholders that stand for
 * connectors absent from the build, the default methods of the Connector base class, and how
 * build_connector_config copies application settings into a connector's text values. OneSearch is
 * a small connector whose schema points fields at settings of many kinds, so each conversion can
 * be checked. The last test shows the registry's database pool slot, which is filled once and then
 * handed to configs built for known ids.
 */
#include "connectors/connector.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "connectors/registry.hpp"
#include "connectors/unavailable.hpp"
#include "db/pool.hpp"

namespace orvik::connectors {
namespace {

// Serialising through ordered_json keeps keys in the order the to_json functions write them, so
// tests can compare exact strings.
std::string written(const auto& record) { return nlohmann::ordered_json(record).dump(); }

// Field and info records use camelCase keys, and an absent placeholder or help text is written as
// null. A healthy status leaves out reason entirely, but an empty reason on another status is
// still written. Sync outcomes carry a type tag, and a chunk count at the largest unsigned 64-bit
// value is written in full.
TEST(ConnectorRecords, WrittenFormsKeepKeyOrder) {
    struct Case {
        const char* what;
        std::string actual;
        std::string expected;
    };
    const Case cases[] = {
        {"field without placeholder",
         written(ConfigField{"token", "paperlessToken", "API Token", ConfigFieldType::Password, true,
                             std::nullopt, "help"}),
         R"({"key":"token","appConfigKey":"paperlessToken","label":"API Token","fieldType":"password",)"
         R"("required":true,"placeholder":null,"helpText":"help"})"},
        {"field with empty placeholder, no help",
         written(ConfigField{"x", "y", "", ConfigFieldType::Select, false, "", std::nullopt}),
         R"({"key":"x","appConfigKey":"y","label":"","fieldType":"select","required":false,"placeholder":"",)"
         R"("helpText":null})"},
        {"info",
         written(ConnectorInfo{"lm_studio",
                               "LM Studio",
                               ConnectorCategory::Ai,
                               false,
                               false,
                               true,
                               {{"url", "lmStudioUrl", "U", ConfigFieldType::Url, true, "p", "h"}}}),
         R"({"id":"lm_studio","name":"LM Studio","category":"ai","hasSearch":false,"hasSync":false,)"
         R"("hasDiscover":true,"configSchema":[{"key":"url","appConfigKey":"lmStudioUrl","label":"U",)"
         R"("fieldType":"url","required":true,"placeholder":"p","helpText":"h"}]})"},
        {"healthy has no reason", written(HealthStatus::healthy()), R"({"status":"healthy"})"},
        {"degraded", written(HealthStatus::degraded("HTTP 401 Unauthorized")),
         R"({"status":"degraded","reason":"HTTP 401 Unauthorized"})"},
        {"unreachable", written(HealthStatus::unreachable("")), R"({"status":"unreachable","reason":""})"},
        {"discovery", written(DiscoveryResult{"paperless", "http://127.0.0.1:8000", true, ""}),
         R"({"connectorId":"paperless","url":"http://127.0.0.1:8000","detected":true,"responseSignature":""})"},
        {"sync not supported", written(SyncOutcome::not_supported()), R"({"type":"notSupported"})"},
        {"sync busy", written(SyncOutcome::busy()), R"({"type":"busy"})"},
        {"sync completed", written(SyncOutcome::completed(3, 18446744073709551615ull, 42)),
         R"({"type":"completed","documents":3,"chunks":18446744073709551615,"duration_ms":42})"},
        {"sync failed", written(SyncOutcome::failed("boom")), R"({"type":"failed","error":"boom"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
    EXPECT_EQ(category_word(ConnectorCategory::WebSearch), "webSearch");
    EXPECT_EQ(category_word(ConnectorCategory::Automation), "automation");
    EXPECT_EQ(field_type_word(ConfigFieldType::Toggle), "toggle");
    EXPECT_EQ(field_type_word(ConfigFieldType::Text), "text");
}

// Most ids follow the knowledge category switch. The searxng id instead needs cloud search
// allowed, the search engine on and the web-search category on, and it ignores knowledge.
// lm_studio is always off, and any hidden id is off. Ids and hidden entries compare
// case-sensitively, so "SearXNG" and unknown ids fall back to the knowledge rule.
TEST(ConnectorEnabled, RulesGoById) {
    struct Case {
        const char* what;
        const char* id;
        // A plain function pointer, so only lambdas without captures fit. Each case edits a fresh
        // default config, so the edits never leak between cases.
        void (*edit)(config::AppConfig&);
        bool expected;
    };
    static const Case cases[] = {
        {"paperless follows knowledge", "paperless", [](config::AppConfig&) {}, true},
        {"knowledge off", "paperless", [](config::AppConfig& c) { c.enabled_categories.knowledge = false; },
         false},
        {"other switches do not matter", "paperless",
         [](config::AppConfig& c) {
             c.enabled_categories.web_search = false;
             c.search_engine_enabled = false;
             c.compliance.disable_cloud_search = true;
         },
         true},
        {"hidden", "paperless", [](config::AppConfig& c) { c.hidden_connectors = {"paperless"}; }, false},
        {"hidden compares case", "paperless",
         [](config::AppConfig& c) { c.hidden_connectors = {"Paperless"}; }, true},
        {"searxng all on", "searxng", [](config::AppConfig&) {}, true},
        {"searxng cloud search off", "searxng",
         [](config::AppConfig& c) { c.compliance.disable_cloud_search = true; }, false},
        {"searxng engine off", "searxng", [](config::AppConfig& c) { c.search_engine_enabled = false; },
         false},
        {"searxng category off", "searxng",
         [](config::AppConfig& c) { c.enabled_categories.web_search = false; }, false},
        {"searxng ignores knowledge", "searxng",
         [](config::AppConfig& c) { c.enabled_categories.knowledge = false; }, true},
        {"SearXNG is another id", "SearXNG",
         [](config::AppConfig& c) {
             c.search_engine_enabled = false;
             c.enabled_categories.knowledge = true;
         },
         true},
        {"lm_studio never", "lm_studio", [](config::AppConfig& c) { c.enabled_categories.ai = true; }, false},
        {"unregistered id takes knowledge", "nowhere",
         [](config::AppConfig& c) { c.enabled_categories.knowledge = false; }, false},
        {"hidden searxng", "searxng",
         [](config::AppConfig& c) {
             c.hidden_connectors = {"x", "searxng"};
         },
         false},
    };
    for (const auto& c : cases) {
        auto settings = config::default_app_config();
        c.edit(settings);
        EXPECT_EQ(is_connector_enabled(settings, c.id), c.expected) << c.what;
    }
}

// Both the order of ids and each connector's capability flags are fixed. The rows also pin each
// schema's keys in order, which is what the settings page lists.
TEST(ConnectorRegistry, ListsTheSixteenInOrder) {
    auto registry = make_connector_registry();
    auto infos = list_connectors(*registry);
    std::vector<std::string> ids;
    for (const auto& info : infos) ids.push_back(info.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"paperless", "obsidian", "bookstack", "qdrant", "local_files",
                                             "email", "searxng", "lm_studio", "nextcloud", "linear",
                                             "clickup", "outline", "joplin", "wikijs", "ghost", "karakeep"}));
    struct Row {
        std::string id, name, category;
        bool search, sync, discover;
        std::vector<std::string> keys;
    };
    const Row rows[] = {
        {"paperless", "Paperless-ngx", "knowledge", true, true, true, {"url", "token"}},
        {"obsidian", "Obsidian", "knowledge", true, true, true, {"url", "api_key"}},
        {"bookstack", "BookStack", "knowledge", true, true, true, {"url", "token_id", "token_secret"}},
        {"qdrant",
         "Qdrant Vector Search",
         "knowledge",
         true,
         false,
         true,
         {"url", "api_key", "lm_studio_url", "embedding_provider", "embedding_endpoint", "embedding_model"}},
        {"local_files", "Local Files", "knowledge", true, true, false, {"extensions"}},
        {"email", "Email", "knowledge", true, false, false, {"provider", "access_token"}},
        {"searxng", "SearXNG", "webSearch", true, false, true, {"url"}},
        {"lm_studio", "LM Studio", "ai", false, false, true, {"url"}},
        {"nextcloud", "Nextcloud", "knowledge", true, false, true, {"url", "username", "password"}},
        {"linear", "Linear", "knowledge", true, false, false, {"api_key", "team_id"}},
        {"clickup", "ClickUp", "knowledge", true, false, false, {"api_key", "list_id"}},
        {"outline", "Outline", "knowledge", true, false, false, {"url", "api_key", "collection_id"}},
        {"joplin", "Joplin", "knowledge", true, false, false, {"url", "api_key"}},
        {"wikijs", "Wiki.js", "knowledge", true, false, false, {"url", "api_key"}},
        {"ghost", "Ghost", "knowledge", true, false, false, {"url", "api_key", "tag"}},
        {"karakeep", "Karakeep", "knowledge", true, false, false, {"url", "api_key"}},
    };
    ASSERT_EQ(infos.size(), std::size(rows));
    for (std::size_t i = 0; i < infos.size(); ++i) {
        const auto& info = infos[i];
        const auto& row = rows[i];
        EXPECT_EQ(info.name, row.name) << row.id;
        EXPECT_EQ(category_word(info.category), row.category) << row.id;
        EXPECT_EQ(info.has_search, row.search) << row.id;
        EXPECT_EQ(info.has_sync, row.sync) << row.id;
        EXPECT_EQ(info.has_discover, row.discover) << row.id;
        std::vector<std::string> keys;
        for (const auto& field : info.config_schema) keys.push_back(field.key);
        EXPECT_EQ(keys, row.keys) << row.id;
    }
    // Spot checks of form details the page shows.
    EXPECT_EQ(written(infos[0].config_schema[1]),
              R"({"key":"token","appConfigKey":"paperlessToken","label":"API Token","fieldType":"password",)"
              R"("required":true,"placeholder":null,"helpText":"Paperless-ngx API authentication token"})");
    // Index 14 is ghost, whose Content API Key field has an empty placeholder rather than none.
    // Index 12 is joplin, 11 is outline, whose third field is optional, and 8 is nextcloud.
    EXPECT_EQ(infos[14].config_schema[1].label, "Content API Key");
    EXPECT_EQ(infos[14].config_schema[1].placeholder, "");
    EXPECT_EQ(infos[12].config_schema[0].placeholder, "http://127.0.0.1:41184");
    EXPECT_EQ(infos[11].config_schema[2].required, false);
    EXPECT_EQ(infos[8].config_schema[2].help_text,
              "Nextcloud app password (Settings \u2192 Security \u2192 App passwords)");
}

// Lookup matches the id exactly: a different case or an empty id finds nothing.
TEST(ConnectorRegistry, FindIsExact) {
    auto registry = make_connector_registry();
    ASSERT_NE(find_connector(*registry, "paperless"), nullptr);
    EXPECT_EQ(find_connector(*registry, "paperless")->display_name(), "Paperless-ngx");
    EXPECT_EQ(find_connector(*registry, "Paperless"), nullptr);
    EXPECT_EQ(find_connector(*registry, ""), nullptr);
}

// Every registered id outside the four implemented ones is a placeholder. Health, search and
// search_with_outcomes all report "<display name> is not available in this build". Sync fails with
// the same text only for placeholders that claim sync, and otherwise reports not supported.
// Discovery returns nothing.
TEST(ConnectorRegistry, PlaceholdersSayTheyAreMissing) {
    auto registry = make_connector_registry();
    ConnectorConfig config;
    const std::set<std::string> built = {"paperless", "obsidian", "bookstack", "searxng"};
    for (const auto& connector : registry->connectors()) {
        if (built.contains(connector->id())) continue;
        auto text = connector->display_name() + " is not available in this build";
        EXPECT_EQ(connector->health_check(config), HealthStatus::unreachable(text)) << connector->id();
        auto hits = connector->search("q", config);
        ASSERT_FALSE(hits) << connector->id();
        EXPECT_EQ(hits.error(), text);
        auto outcomes = connector->search_with_outcomes("q", config);
        ASSERT_FALSE(outcomes);
        EXPECT_EQ(outcomes.error(), text);
        auto synced = connector->sync(config, SyncContext{});
        EXPECT_EQ(synced, connector->has_sync() ? SyncOutcome::failed(text) : SyncOutcome::not_supported())
            << connector->id();
        EXPECT_EQ(connector->discover(), std::nullopt);
    }
}

// A minimal knowledge connector for the base-class defaults and config building. Its schema points
// at a string, a number, a list, a boolean, nested objects, a setting that does not exist, and the
// key "dup" used twice.
class OneSearch final : public Connector {
public:
    std::string id() const override { return "one"; }
    std::string display_name() const override { return "One"; }
    ConnectorCategory category() const override { return ConnectorCategory::Knowledge; }
    std::vector<ConfigField> config_schema() const override {
        return {{"url", "paperlessUrl", "", ConfigFieldType::Url, true, {}, {}},
                {"n", "embeddingDimension", "", ConfigFieldType::Text, false, {}, {}},
                {"hidden", "hiddenConnectors", "", ConfigFieldType::Text, false, {}, {}},
                {"flag", "searchEngineEnabled", "", ConfigFieldType::Toggle, false, {}, {}},
                {"cats", "enabledCategories", "", ConfigFieldType::Text, false, {}, {}},
                {"missing", "noSuchSetting", "", ConfigFieldType::Text, false, {}, {}},
                {"dup", "paperlessToken", "", ConfigFieldType::Text, false, {}, {}},
                {"dup", "obsidianApiKey", "", ConfigFieldType::Text, false, {}, {}},
                {"retention", "compliance", "", ConfigFieldType::Text, false, {}, {}}};
    }
    bool has_sync() const override { return false; }
    bool has_discover() const override { return false; }
    HealthStatus health_check(const ConnectorConfig&) const override { return HealthStatus::healthy(); }
    Result<std::vector<SearchResult>> search(std::string_view query, const ConnectorConfig&) const override {
        // The query "bad" makes search fail, so the test can show the default search_with_outcomes
        // passing the error on.
        if (query == "bad") return fail(std::string("One HTTP 500 Internal Server Error"));
        return std::vector<SearchResult>{{"one", std::string(query), "", std::nullopt, 1.0, {}}};
    }
};

// By default, search_with_outcomes wraps the search results with an empty collections list and
// forwards the error text unchanged. sync reports not supported and discover returns nothing.
TEST(ConnectorDefaults, SearchWithOutcomesSyncAndDiscover) {
    OneSearch one;
    auto outcomes = one.search_with_outcomes("hello", {});
    ASSERT_TRUE(outcomes);
    ASSERT_EQ(outcomes->results.size(), 1u);
    EXPECT_EQ(outcomes->results[0].title, "hello");
    EXPECT_TRUE(outcomes->collections.empty());
    auto failed = one.search_with_outcomes("bad", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "One HTTP 500 Internal Server Error");
    EXPECT_EQ(one.sync({}, {}), SyncOutcome::not_supported());
    EXPECT_EQ(one.discover(), std::nullopt);
}

// Every value becomes text. Strings stay as they are, while numbers and booleans appear in plain
// form. Lists and objects become compact JSON with object keys in alphabetical order. A field
// whose app config key names no setting is left out. When a key appears twice in the schema, the
// later field's value wins, so the values hold seven entries from nine fields.
TEST(ConnectorConfigBuild, ValuesAsText) {
    std::vector<std::shared_ptr<const Connector>> list{std::make_shared<OneSearch>()};
    ConnectorRegistry registry(std::move(list));
    auto settings = config::default_app_config();
    settings.paperless_url = "http://127.0.0.1:8000/";
    settings.paperless_token = "first";
    settings.obsidian_api_key = "second";
    settings.embedding_dimension = 1024;
    settings.hidden_connectors = {"email", "ghost"};
    settings.search_engine_enabled = false;
    settings.compliance.data_retention_days = std::nullopt;

    auto config = build_connector_config(registry, "one", settings);
    struct Case {
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {"url", "http://127.0.0.1:8000/"},
        {"n", "1024"},
        {"hidden", R"(["email","ghost"])"},
        {"flag", "false"},
        {"cats", R"({"ai":true,"automation":true,"knowledge":true,"webSearch":true})"},
        {"dup", "second"},
        {"retention", R"({"auditLogging":false,"dataRetentionDays":null,"disableCloudSearch":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(config_value(config, c.key), c.expected) << c.key;
    // config_value returns an empty string for an absent key, so callers cannot tell absent from
    // empty without contains.
    EXPECT_FALSE(config.values.contains("missing"));
    EXPECT_EQ(config_value(config, "missing"), "");
    EXPECT_EQ(config.values.size(), std::size(cases));
    // The registry here never had its pool slot filled, so the config carries no pool.
    EXPECT_EQ(config.pool, nullptr);
}

// For the qdrant id, configured_sources lists, in a fixed order, the sources whose URL and
// credentials are set, whether or not they are hidden. collections lists prefixed names only for
// sources that are enabled and not hidden, whether or not they are configured. The embedding
// dimension is added as text, and embedding_api_key is present even when empty.
TEST(ConnectorConfigBuild, QdrantExtras) {
    auto registry = make_connector_registry();
    struct Case {
        const char* what;
        void (*edit)(config::AppConfig&);
        const char* configured;
        const char* collections;
    };
    static const Case cases[] = {
        {"nothing configured", [](config::AppConfig&) {}, "[]",
         R"(["orvik_paperless","orvik_bookstack","orvik_obsidian"])"},
        {"bookstack hidden",
         [](config::AppConfig& c) {
             c.paperless_url = "u", c.paperless_token = "t";
             c.bookstack_url = "u", c.bookstack_token_id = "i", c.bookstack_token_secret = "s";
             c.obsidian_url = "u", c.obsidian_api_key = "k";
             c.hidden_connectors = {"bookstack"};
         },
         R"(["paperless","bookstack","obsidian"])", R"(["orvik_paperless","orvik_obsidian"])"},
        {"knowledge off",
         [](config::AppConfig& c) {
             c.obsidian_url = "u", c.obsidian_api_key = "k";
             c.enabled_categories.knowledge = false;
         },
         R"(["obsidian"])", "[]"},
    };
    for (const auto& c : cases) {
        auto settings = config::default_app_config();
        settings.embedding_dimension = 384;
        settings.qdrant_url = "http://127.0.0.1:6333";
        c.edit(settings);
        auto config = build_connector_config(*registry, "qdrant", settings);
        EXPECT_EQ(config_value(config, "configured_sources"), c.configured) << c.what;
        EXPECT_EQ(config_value(config, "collections"), c.collections) << c.what;
        EXPECT_EQ(config_value(config, "embedding_dimension"), "384") << c.what;
        EXPECT_TRUE(config.values.contains("embedding_api_key")) << c.what;
        EXPECT_EQ(config_value(config, "embedding_api_key"), "") << c.what;
        EXPECT_EQ(config_value(config, "url"), "http://127.0.0.1:6333") << c.what;
    }
    // Other sources get no extras.
    auto paperless = build_connector_config(*registry, "paperless", config::default_app_config());
    EXPECT_FALSE(paperless.values.contains("collections"));
}

// mkdtemp makes a unique folder holding two pool databases. The first fill succeeds, and a second
// is refused, leaving the first pool in place. Known ids then get that pool, while an unknown id
// gets neither values nor a pool.
TEST(ConnectorConfigBuild, PoolSlotIsSetOnce) {
    auto registry = make_connector_registry();
    auto settings = config::default_app_config();
    EXPECT_EQ(build_connector_config(*registry, "paperless", settings).pool, nullptr);

    std::string pattern = (std::filesystem::temp_directory_path() / "orvik-registry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    std::filesystem::path folder = pattern;
    auto first = db::open_pool(folder / "a.db");
    auto second = db::open_pool(folder / "b.db");
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(registry->fill_pool_slot(*first));
    EXPECT_FALSE(registry->fill_pool_slot(*second));
    EXPECT_EQ(registry->pool(), *first);
    EXPECT_EQ(build_connector_config(*registry, "paperless", settings).pool, *first);
    EXPECT_EQ(build_connector_config(*registry, "local_files", settings).pool, *first);

    auto unknown = build_connector_config(*registry, "Paperless", settings);
    EXPECT_TRUE(unknown.values.empty());
    EXPECT_EQ(unknown.pool, nullptr);
    // Drops the test's own handles to both pools before the folder is removed.
    first->reset();
    second->reset();
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace orvik::connectors
