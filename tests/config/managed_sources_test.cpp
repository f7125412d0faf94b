/*
 * Checks the mapping between managed source names and collection names, and which managed sources
 * count as configured in an AppConfig. The source-to-collection lookup is exact and
 * case-sensitive, and it gives nullopt for anything it does not know. The collection-to-source
 * lookup strips a known collection name down to its source; any other name comes back unchanged. A
 * source counts as configured only when every one of its settings is non-blank, and neither hidden
 * connectors nor disabled categories change that.
 */
#include "config/managed_sources.hpp"

#include <gtest/gtest.h>

namespace orvik::config {
namespace {

TEST(ManagedSources, LookupsAreExact) {
    EXPECT_EQ(managed_collection_for_source("obsidian"), "orvik_obsidian");
    EXPECT_EQ(managed_collection_for_source("paperless"), "orvik_paperless");
    // Covers a wrong case, empty text, and names that are sources but not managed ones; each must
    // give nullopt, and the streamed name labels any failure.
    for (auto other : {"Obsidian", "", "local_files", "qdrant"})
        EXPECT_EQ(managed_collection_for_source(other), std::nullopt) << other;

    EXPECT_EQ(managed_source_for_collection("orvik_bookstack"), "bookstack");
    EXPECT_EQ(managed_source_for_collection("bookstack"), "bookstack");
    EXPECT_EQ(managed_source_for_collection("ORVIK_BOOKSTACK"), "ORVIK_BOOKSTACK");
    std::string generation = "orvik_bookstack_g_" + std::string(32, 'a');
    // Adding a "_g_" suffix with 32 characters after the collection name stops it from mapping
    // back to the source, so the whole name is returned.
    EXPECT_EQ(managed_source_for_collection(generation), generation);
}

TEST(ManagedSources, ConfiguredNeedsEveryNonBlankSetting) {
    struct Case {
        const char* what;
        void (*edit)(AppConfig&);
        std::vector<std::string> expected;
    };
    // Fills all seven settings of the three managed sources. It is reused as a table case and for
    // the direct is_managed_source_configured checks below.
    auto all = [](AppConfig& c) {
        c.paperless_url = "http://127.0.0.1:8000";
        c.paperless_token = "t";
        c.bookstack_url = "http://127.0.0.1:8080";
        c.bookstack_token_id = "id";
        c.bookstack_token_secret = "secret";
        c.obsidian_url = "https://127.0.0.1:27124";
        c.obsidian_api_key = "k";
    };
    // Each case starts from default_app_config and applies its edit. Expected sources appear in
    // the order paperless, bookstack, obsidian. A whitespace-only token, including no-break
    // spaces, counts as unset, but " x " counts.
    static const Case cases[] = {
        {"nothing set", [](AppConfig&) {}, {}},
        {"only obsidian",
         [](AppConfig& c) {
             c.obsidian_url = "https://127.0.0.1:27124";
             c.obsidian_api_key = "k";
         },
         {"obsidian"}},
        {"all three", +all, {"paperless", "bookstack", "obsidian"}},
        {"token of spaces", [](AppConfig& c) { c.paperless_url = "u", c.paperless_token = "   "; }, {}},
        {"token of no-break spaces",
         [](AppConfig& c) { c.paperless_url = "u", c.paperless_token = "\u00a0\u00a0"; },
         {}},
        {"letter between spaces",
         [](AppConfig& c) { c.paperless_url = "u", c.paperless_token = " x "; },
         {"paperless"}},
        {"empty token secret",
         [](AppConfig& c) {
             c.bookstack_url = "u", c.bookstack_token_id = "i", c.bookstack_token_secret = "";
         },
         {}},
        {"hidden plays no part",
         [](AppConfig& c) {
             c.obsidian_url = "u", c.obsidian_api_key = "k";
             c.hidden_connectors = {"obsidian"};
             c.enabled_categories.knowledge = false;
         },
         {"obsidian"}},
    };
    for (const auto& c : cases) {
        AppConfig settings = default_app_config();
        c.edit(settings);
        EXPECT_EQ(list_configured_managed_sources(settings), c.expected) << c.what;
    }
    AppConfig settings = default_app_config();
    all(settings);
    // Names that are not managed, and a differently cased source name, are never configured, even
    // with every setting filled.
    EXPECT_FALSE(is_managed_source_configured(settings, "local_files"));
    EXPECT_FALSE(is_managed_source_configured(settings, "qdrant"));
    EXPECT_FALSE(is_managed_source_configured(settings, "Paperless"));
}

}  // namespace
}  // namespace orvik::config
