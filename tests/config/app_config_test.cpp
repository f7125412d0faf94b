/*
 * Pins down how AppConfig is read from JSON, written back, cloned and overlaid. Reading accepts
 * either a keyed object of the 51 fields or an array of them in declaration order, and fills some
 * absent keys with their default values. It ignores unknown keys and refuses wrong types,
 * out-of-range numbers, repeated keys in text and wrong array lengths, each with an exact error
 * text. Writing gives all 51 keys, nested records keep their key order, and random records survive
 * a round trip through both value and text. The overlay test shows the read-then-replace pattern,
 * in which a failed read leaves the previous record untouched.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <random>

namespace orvik::config {
namespace {

using nlohmann::json;

// Declaration order, which the positional form follows.
const std::vector<std::string> kKeys = {
    "paperlessUrl",
    "paperlessToken",
    "obsidianUrl",
    "obsidianApiKey",
    "bookstackUrl",
    "bookstackTokenId",
    "bookstackTokenSecret",
    "searchEngineUrl",
    "searchProvider",
    "lmStudioUrl",
    "qdrantUrl",
    "qdrantApiKey",
    "localFilesPaths",
    "localFilesExtensions",
    "askContextChars",
    "modelContextTokens",
    "ragOutputReserveTokens",
    "ragSafetyMarginTokens",
    "nativeAppsEnabled",
    "nativeFilesEnabled",
    "emailProvider",
    "emailAccessToken",
    "nextcloudUrl",
    "nextcloudUsername",
    "nextcloudPassword",
    "linearApiKey",
    "linearTeamId",
    "clickupApiKey",
    "clickupListId",
    "outlineUrl",
    "outlineApiKey",
    "outlineCollectionId",
    "joplinUrl",
    "joplinApiKey",
    "wikijsUrl",
    "wikijsApiKey",
    "ghostUrl",
    "ghostApiKey",
    "ghostTag",
    "karakeepUrl",
    "karakeepApiKey",
    "embeddingModel",
    "embeddingDimension",
    "embeddingProvider",
    "embeddingEndpoint",
    "embeddingApiKey",
    "searchEngineEnabled",
    "enabledCategories",
    "compliance",
    "hiddenConnectors",
    "syncIntervalHours",
};

// Every switch in this mix differs from the default of all true, so a value that was read can be
// told apart from one that was defaulted.
const json kCategories = {{"ai", true}, {"knowledge", false}, {"automation", true}, {"webSearch", false}};

// The 23 keys without a missing-key value, each of the right type.
json required_only() {
    // Each text is "v-" plus its key, so a value landing in the wrong field shows up. Dimension
    // 384 and search turned off both differ from their defaults of 768 and on.
    json o = json::object();
    for (const char* k : {"paperlessUrl",
                          "paperlessToken",
                          "obsidianUrl",
                          "obsidianApiKey",
                          "bookstackUrl",
                          "bookstackTokenId",
                          "bookstackTokenSecret",
                          "searchEngineUrl",
                          "searchProvider",
                          "lmStudioUrl",
                          "qdrantUrl",
                          "qdrantApiKey",
                          "localFilesPaths",
                          "localFilesExtensions",
                          "emailProvider",
                          "emailAccessToken",
                          "nextcloudUrl",
                          "nextcloudUsername",
                          "nextcloudPassword",
                          "embeddingModel"})
        o[k] = std::string("v-") + k;
    o["embeddingDimension"] = 384;
    o["searchEngineEnabled"] = false;
    o["enabledCategories"] = kCategories;
    return o;
}

// Every key, each with a value that differs from the default.
json full_object() {
    // Adds the 28 defaulted keys, making 51 in all. Texts are padded with spaces to prove they are
    // kept exactly as read, the numbers 1, 2, 3 and 5 differ from their defaults, and the list
    // holds a duplicate.
    json o = required_only();
    for (const char* k : {"linearApiKey", "linearTeamId", "clickupApiKey", "clickupListId", "outlineUrl",
                          "outlineApiKey", "outlineCollectionId", "joplinUrl", "joplinApiKey", "wikijsUrl",
                          "wikijsApiKey", "ghostUrl", "ghostApiKey", "ghostTag", "karakeepUrl",
                          "karakeepApiKey", "embeddingProvider", "embeddingEndpoint", "embeddingApiKey"})
        o[k] = std::string(" ") + k + " ";
    o["askContextChars"] = 1;
    o["modelContextTokens"] = 2;
    o["ragOutputReserveTokens"] = 3;
    o["ragSafetyMarginTokens"] = 5;
    o["nativeAppsEnabled"] = true;
    o["nativeFilesEnabled"] = true;
    // A negative retention is accepted because the field is an optional signed 64-bit value.
    o["compliance"] = {{"auditLogging", true}, {"dataRetentionDays", -30}, {"disableCloudSearch", true}};
    o["hiddenConnectors"] = {"b", "a", "b"};
    // The largest u64 value, to check that the full range survives reading.
    o["syncIntervalHours"] = 18446744073709551615u;
    return o;
}

// at() throws if a key is missing, so the object must hold all 51 keys.
json positional(const json& object) {
    json a = json::array();
    for (const auto& k : kKeys) a.push_back(object.at(k));
    return a;
}

// Both helpers take the object by value, so cases built from the same base do not affect one
// another.
json with(json o, const std::string& key, json value) {
    o[key] = std::move(value);
    return o;
}

json without(json o, const std::string& key) {
    o.erase(key);
    return o;
}

// Returns "ok" on success and the error text otherwise, so each case compares a single string.
std::string outcome(const json& value) {
    auto r = deserialize_app_config(value);
    return r ? "ok" : r.error();
}

TEST(AppConfigRead, RefusedAndAcceptedValues) {
    struct Case {
        const char* name;
        json value;
        const char* result;
    };
    // full reads cleanly, so each case changes one or two things and any error comes from that
    // change.
    const json full = full_object();
    const json cats = kCategories;
    // cats and compliance are the starting points for the nested variants. When two values are
    // wrong, askContextChars is the one reported, since it precedes syncIntervalHours both
    // alphabetically and in declaration order; when ai and webSearch are both missing from
    // categories, ai is named.
    const json compliance = full["compliance"];
    json first14 = json::array();
    for (std::size_t i = 0; i < 14; ++i) first14.push_back(full.at(kKeys[i]));
    // Keys match only with exact case. Null is refused for a defaulted key but accepted for the
    // optional retention. Integers must fit their width: 4294967295 fits u32 and 4294967296 does
    // not. usize refuses any float, even 5.0. A wrong type is reported even when a required key is
    // also missing. Nested records and the top record may also be arrays of the exact length. An
    // absent compliance takes its default, but a null one is refused.
    const Case cases[] = {
        {"empty object", json::object(), "missing field `paperlessUrl`"},
        {"required keys only", required_only(), "ok"},
        {"all keys", full, "ok"},
        {"key differing in case names no field",
         with(without(full, "paperlessUrl"), "PaperlessUrl", "x"), "missing field `paperlessUrl`"},
        {"defaulted key present with null", with(full, "syncIntervalHours", nullptr),
         "invalid type: null, expected u64"},
        {"required text null", with(full, "qdrantUrl", nullptr), "invalid type: null, expected a string"},
        {"text from number", with(full, "ghostTag", 1), "invalid type: integer `1`, expected a string"},
        {"u32 negative", with(full, "embeddingDimension", -1), "invalid value: integer `-1`, expected u32"},
        {"u32 top", with(full, "embeddingDimension", 4294967295u), "ok"},
        {"u32 above top", with(full, "embeddingDimension", 4294967296u),
         "invalid value: integer `4294967296`, expected u32"},
        {"u32 defaulted above top", with(full, "ragOutputReserveTokens", 4294967296u),
         "invalid value: integer `4294967296`, expected u32"},
        {"usize fraction", with(full, "askContextChars", 2.5), "invalid type: floating point `2.5`, expected usize"},
        {"usize whole float", with(full, "askContextChars", 5.0),
         "invalid type: floating point `5.0`, expected usize"},
        {"usize negative", with(full, "modelContextTokens", -4), "invalid value: integer `-4`, expected usize"},
        {"usize string", with(full, "ragSafetyMarginTokens", "1"), "invalid type: string \"1\", expected usize"},
        {"u64 negative", with(full, "syncIntervalHours", -1), "invalid value: integer `-1`, expected u64"},
        {"boolean from string", with(full, "nativeAppsEnabled", "true"),
         "invalid type: string \"true\", expected a boolean"},
        {"list element not a string", with(full, "hiddenConnectors", json::array({"a", 7})),
         "invalid type: integer `7`, expected a string"},
        {"list as map", with(full, "hiddenConnectors", json::object()), "invalid type: map, expected a sequence"},
        {"list null", with(full, "hiddenConnectors", nullptr), "invalid type: null, expected a sequence"},
        {"wrong value before missing key", with(without(full, "paperlessUrl"), "askContextChars", true),
         "invalid type: boolean `true`, expected usize"},
        {"first sorted key reports", with(with(full, "syncIntervalHours", true), "askContextChars", false),
         "invalid type: boolean `false`, expected usize"},
        {"unknown store keys are harmless",
         with(with(with(full, "modelApiKeyIds", json::array({1})), "apiServerPort", "x"), "globalShortcut", nullptr),
         "ok"},
        {"categories lacking webSearch", with(full, "enabledCategories", without(cats, "webSearch")),
         "missing field `webSearch`"},
        {"categories lacking two", with(full, "enabledCategories", without(without(cats, "ai"), "webSearch")),
         "missing field `ai`"},
        {"categories switch not boolean", with(full, "enabledCategories", with(cats, "knowledge", 1)),
         "invalid type: integer `1`, expected a boolean"},
        {"categories as string", with(full, "enabledCategories", "x"),
         "invalid type: string \"x\", expected struct EnabledCategories"},
        {"categories null", with(full, "enabledCategories", nullptr),
         "invalid type: null, expected struct EnabledCategories"},
        {"categories array", with(full, "enabledCategories", json::array({true, false, true, false})), "ok"},
        {"categories short array", with(full, "enabledCategories", json::array({true, true})),
         "invalid length 2, expected struct EnabledCategories with 4 elements"},
        {"categories long array", with(full, "enabledCategories", json::array({true, true, true, true, true})),
         "invalid length 5, expected fewer elements in array"},
        {"categories absent", without(full, "enabledCategories"), "missing field `enabledCategories`"},
        {"compliance absent", without(full, "compliance"), "ok"},
        {"compliance empty", with(full, "compliance", json::object()), "missing field `auditLogging`"},
        {"compliance lacking disableCloudSearch", with(full, "compliance", without(compliance, "disableCloudSearch")),
         "missing field `disableCloudSearch`"},
        {"compliance without retention", with(full, "compliance", without(compliance, "dataRetentionDays")), "ok"},
        {"compliance null retention", with(full, "compliance", with(compliance, "dataRetentionDays", nullptr)), "ok"},
        {"retention smallest", with(full, "compliance", with(compliance, "dataRetentionDays", INT64_MIN)), "ok"},
        {"retention largest", with(full, "compliance", with(compliance, "dataRetentionDays", INT64_MAX)), "ok"},
        {"retention above i64", with(full, "compliance", with(compliance, "dataRetentionDays", 9223372036854775808u)),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"retention fraction", with(full, "compliance", with(compliance, "dataRetentionDays", 1.5)),
         "invalid type: floating point `1.5`, expected i64"},
        {"retention as text", with(full, "compliance", with(compliance, "dataRetentionDays", "30")),
         "invalid type: string \"30\", expected i64"},
        {"compliance null", with(full, "compliance", nullptr), "invalid type: null, expected struct ComplianceConfig"},
        {"compliance number", with(full, "compliance", 5),
         "invalid type: integer `5`, expected struct ComplianceConfig"},
        {"compliance array", with(full, "compliance", json::array({false, nullptr, true})), "ok"},
        {"compliance array of two", with(full, "compliance", json::array({false, 30})),
         "invalid length 2, expected struct ComplianceConfig with 3 elements"},
        {"compliance array of four", with(full, "compliance", json::array({false, nullptr, false, 1})),
         "invalid length 4, expected fewer elements in array"},
        {"null", nullptr, "invalid type: null, expected struct AppConfig"},
        {"integer", 7, "invalid type: integer `7`, expected struct AppConfig"},
        {"string", "{}", "invalid type: string \"{}\", expected struct AppConfig"},
        {"boolean", false, "invalid type: boolean `false`, expected struct AppConfig"},
        {"positional", positional(full), "ok"},
        {"positional with a 52nd element", [&] {
             // One element beyond the 51 fields is refused, not ignored.
             json a = positional(full);
             a.push_back(1);
             return a;
         }(),
         "invalid length 52, expected fewer elements in array"},
        {"first 14 positions", first14, "invalid length 20, expected struct AppConfig with 51 elements"},
        {"empty array", json::array(), "invalid length 0, expected struct AppConfig with 51 elements"},
        {"positional wrong value", [&] {
             // Index 42 in kKeys is embeddingDimension, so the text "768" there fails as a u32.
             json a = positional(full);
             a[42] = "768";
             return a;
         }(),
         "invalid type: string \"768\", expected u32"},
    };
    // The case name is printed with each failure so the failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.value), c.result) << c.name;
}

// Only the keys supplied are read; the rest take 24000, 32768, 4096 and 1024 for the context and
// token budgets, 4 for sync hours, off for native apps and files, empty text, an empty hidden
// list, and compliance all off with no retention.
TEST(AppConfigRead, MissingKeysTakeTheirValues) {
    auto r = deserialize_app_config(required_only());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->paperless_url, "v-paperlessUrl");
    EXPECT_EQ(r->embedding_model, "v-embeddingModel");
    // 384 and search turned off come from the input, not from the defaults of 768 and on.
    EXPECT_EQ(r->embedding_dimension, 384u);
    EXPECT_FALSE(r->search_engine_enabled);
    EXPECT_EQ(r->enabled_categories, (EnabledCategories{true, false, true, false}));
    EXPECT_EQ(r->ask_context_chars, 24000u);
    EXPECT_EQ(r->model_context_tokens, 32768u);
    EXPECT_EQ(r->rag_output_reserve_tokens, 4096u);
    EXPECT_EQ(r->rag_safety_margin_tokens, 1024u);
    EXPECT_FALSE(r->native_apps_enabled);
    EXPECT_FALSE(r->native_files_enabled);
    for (const auto* text : {&r->linear_api_key, &r->outline_collection_id, &r->karakeep_api_key,
                             &r->embedding_provider, &r->embedding_endpoint, &r->embedding_api_key})
        EXPECT_EQ(*text, "");
    EXPECT_EQ(r->compliance, (ComplianceConfig{false, std::nullopt, false}));
    EXPECT_TRUE(r->hidden_connectors.empty());
    EXPECT_EQ(r->sync_interval_hours, 4u);
}

// Unknown keys do not change the result, and the positional array gives the same record as the
// keyed object.
TEST(AppConfigRead, KeyedAndPositionalFormsAgree) {
    auto keyed = deserialize_app_config(full_object());
    auto extra =
        deserialize_app_config(with(with(full_object(), "modelApiKeyIds", {"x"}), "apiServerPort", 1));
    auto array = deserialize_app_config(positional(full_object()));
    ASSERT_TRUE(keyed && extra && array);
    EXPECT_EQ(*keyed, *extra);
    EXPECT_EQ(*keyed, *array);
    // Texts stay exactly as read; the list keeps order and duplicates.
    EXPECT_EQ(keyed->ghost_tag, " ghostTag ");
    EXPECT_EQ(keyed->hidden_connectors, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(keyed->compliance.data_retention_days, std::optional<std::int64_t>(-30));
    EXPECT_EQ(keyed->sync_interval_hours, 18446744073709551615u);
}

// A parsed json object holds only one value per key, so repeated keys can be caught only while
// reading the text.
TEST(AppConfigRead, RepeatedKeyInTextIsRefused) {
    std::string text = full_object().dump();
    // Inserting right after the opening brace makes qdrantUrl the first key, while the original
    // qdrantUrl still appears later in the same object.
    text.insert(1, R"("qdrantUrl":"a",)");
    EXPECT_EQ(orvik::json::read_text(text, deserialize_app_config).error(), "duplicate field `qdrantUrl`");
    std::string nested = with(full_object(), "enabledCategories", nullptr).dump();
    // Finds the null that follows the enabledCategories key and swaps in a categories object whose
    // ai key appears twice.
    auto at = nested.find("null", nested.find("enabledCategories"));
    nested.replace(at, 4, R"({"ai":true,"ai":false,"knowledge":true,"automation":true,"webSearch":true})");
    EXPECT_EQ(orvik::json::read_text(nested, deserialize_app_config).error(), "duplicate field `ai`");
    // The unchanged text reads fine, so the errors above come from the repeats alone.
    EXPECT_TRUE(orvik::json::read_text(full_object().dump(), deserialize_app_config));
}

// The default record writes every key, and reading it back gives the default again.
TEST(AppConfigWrite, DefaultRecord) {
    json out = serialize_app_config(default_app_config());
    ASSERT_EQ(out.size(), 51u);
    for (const auto& k : kKeys) EXPECT_TRUE(out.contains(k)) << k;
    EXPECT_EQ(out["compliance"],
              json({{"auditLogging", false}, {"dataRetentionDays", nullptr}, {"disableCloudSearch", false}}));
    EXPECT_EQ(out["hiddenConnectors"], json::array());
    EXPECT_EQ(out["embeddingDimension"], 768);
    EXPECT_EQ(out["syncIntervalHours"], 4);
    EXPECT_EQ(out["searchEngineEnabled"], true);
    EXPECT_EQ(out["enabledCategories"],
              json({{"ai", true}, {"knowledge", true}, {"automation", true}, {"webSearch", true}}));
    EXPECT_EQ(out["paperlessUrl"], "");
    // The value must be written as an unsigned number, not a signed or floating one.
    EXPECT_TRUE(out["askContextChars"].is_number_unsigned());
    auto back = deserialize_app_config(out);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, default_app_config());
}

// The dumps keep declaration order rather than alphabetical order, which would put automation
// first in the categories.
TEST(AppConfigWrite, NestedRecordsKeepTheirKeyOrder) {
    EXPECT_EQ(write_enabled_categories({true, false, true, false}).dump(),
              R"({"ai":true,"knowledge":false,"automation":true,"webSearch":false})");
    EXPECT_EQ(write_compliance_config({true, 90, false}).dump(),
              R"({"auditLogging":true,"dataRetentionDays":90,"disableCloudSearch":false})");
    // A default-built compliance record writes both switches off and a null retention.
    EXPECT_EQ(write_compliance_config({}).dump(),
              R"({"auditLogging":false,"dataRetentionDays":null,"disableCloudSearch":false})");
}

// Starts from the default record so that only values change, then puts random values in every
// field.
AppConfig random_config(std::mt19937_64& rng) {
    auto text = [&] {
        // The pieces include a quote, a backslash, a newline and a non-ASCII sequence, to exercise
        // escaping on the text path.
        static const std::vector<std::string> pieces = {"a", "Z",  "0",  " ",  "_",       "/",
                                                        ":", "\"", "\\", "\n", "\xc3\xa9"};
        std::string s;
        // Uses zero to seven pieces, so an empty string also occurs.
        for (std::size_t n = rng() % 8; n > 0; --n) s += pieces[rng() % pieces.size()];
        return s;
    };
    auto coin = [&] { return rng() % 2 == 0; };
    AppConfig c;
    json o = serialize_app_config(c);
    // Only top-level string values are replaced here; the nested records and the list are set
    // directly below.
    for (auto& [key, value] : o.items()) {
        if (value.is_string()) value = text();
    }
    // Reading the edited object back sets every text field in one step, and this read succeeds
    // because only string values were changed.
    c = *deserialize_app_config(o);
    c.ask_context_chars = rng();
    // This one is kept under 100000, while the two static_cast fields take the low 32 bits of a
    // random 64-bit value.
    c.model_context_tokens = rng() % 100000;
    c.rag_output_reserve_tokens = static_cast<std::uint32_t>(rng());
    c.rag_safety_margin_tokens = rng();
    c.embedding_dimension = static_cast<std::uint32_t>(rng());
    c.sync_interval_hours = rng();
    c.native_apps_enabled = coin();
    c.native_files_enabled = coin();
    c.search_engine_enabled = coin();
    c.enabled_categories = {coin(), coin(), coin(), coin()};
    c.compliance.audit_logging = coin();
    c.compliance.disable_cloud_search = coin();
    // Half the records keep no retention, so both states of the optional are covered.
    if (coin()) c.compliance.data_retention_days = static_cast<std::int64_t>(rng());
    for (std::size_t n = rng() % 4; n > 0; --n) c.hidden_connectors.push_back(text());
    return c;
}

TEST(AppConfigRoundTrip, ReadingWhatWasWrittenGivesTheSameRecord) {
    // A fixed seed makes any failing record reproducible.
    std::mt19937_64 rng(20261215);
    for (int i = 0; i < 200; ++i) {
        AppConfig c = random_config(rng);
        json written = serialize_app_config(c);
        ASSERT_EQ(written.size(), 51u);
        auto back = deserialize_app_config(written);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c) << written.dump();
        // The same record must also survive being dumped to text and read back from that text.
        auto through_text = orvik::json::read_text(written.dump(), deserialize_app_config);
        ASSERT_TRUE(through_text) << through_text.error();
        EXPECT_EQ(*through_text, c);
    }
}

// The clone shares nothing with its source: changing the list, a text and the optional on the
// original leaves the copy as it was.
TEST(AppConfigClone, CopyIsIndependent) {
    AppConfig c = *deserialize_app_config(full_object());
    AppConfig copy = clone_app_config(c);
    EXPECT_EQ(copy, c);
    c.hidden_connectors.push_back("x");
    c.paperless_url += "/changed";
    c.compliance.data_retention_days.reset();
    EXPECT_NE(copy.hidden_connectors, c.hidden_connectors);
    EXPECT_EQ(copy.paperless_url, "v-paperlessUrl");
    EXPECT_EQ(copy.compliance.data_retention_days, std::optional<std::int64_t>(-30));
}

TEST(AppConfigOverlay, OneBadEntryLeavesTheRecordAsItWas) {
    // Lay key-value entries over a record the way the store and secrets overlays do.
    AppConfig shared = default_app_config();
    // Writes the current record, lays the entries over it and reads the whole object back; shared
    // is replaced only if that read succeeds.
    auto overlay = [&](const std::vector<std::pair<std::string, json>>& entries) -> Status {
        json o = serialize_app_config(shared);
        for (const auto& [k, v] : entries) o[k] = v;
        auto next = deserialize_app_config(o);
        if (!next) return fail(next.error());
        shared = std::move(*next);
        return {};
    };
    // The unknown key globalShortcut is accepted and dropped.
    ASSERT_TRUE(overlay({{"qdrantUrl", "http://127.0.0.1:6333"}, {"globalShortcut", "Ctrl+K"}}));
    EXPECT_EQ(shared.qdrant_url, "http://127.0.0.1:6333");
    // The valid paperlessUrl arrives in the same overlay as a bad syncIntervalHours, so the whole
    // overlay is refused and both fields keep their earlier values.
    auto refused = overlay({{"paperlessUrl", "http://127.0.0.1:8000"}, {"syncIntervalHours", "soon"}});
    EXPECT_EQ(refused.error(), "invalid type: string \"soon\", expected u64");
    EXPECT_EQ(shared.paperless_url, "");
    EXPECT_EQ(shared.sync_interval_hours, 4u);
}

}  // namespace
}  // namespace orvik::config
