// The four knowledge services reached by `orvik --headless`, each against its
// fake on loopback, with the settings a user would have saved.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "support/fake_bookstack.hpp"
#include "support/fake_obsidian.hpp"
#include "support/fake_paperless.hpp"
#include "support/fake_searxng.hpp"
#include "support/orvik_process.hpp"

namespace orvik::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvik::testing::FakeBookStack;
using orvik::testing::FakeObsidian;
using orvik::testing::FakePaperless;
using orvik::testing::FakeSearxng;

class KnowledgeServicesProcess : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("orvik-knowledge-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_);

        auto record =
            FakePaperless::document(21, "Heating invoice", "Invoice for the boiler service, paid in full.");
        record["correspondent"] = 3;
        paperless_.add_document(record);
        paperless_.add_correspondent(3, "Boiler Co");
        obsidian_.add_note({"Home/Boiler.md", "The boiler service is due every spring.", -0.2});
        bookstack_.add_page({8, "Boiler &amp; Heating", "Resetting the <b>boiler</b> after a service"});
        searxng_.add_result(FakeSearxng::result("Boiler service guide", "https://example.org/boiler",
                                                "How often to service a boiler", 1.5));

        // Settings as they sit in the store before the secrets move to the
        // keychain; without a Secret Service they stay there and are used.
        auto folder = root_ / "data" / "tech.quennimark.orvik";
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        json settings = {{"paperlessUrl", paperless_.base_url() + "/"},
                         {"paperlessToken", paperless_.token()},
                         {"obsidianUrl", obsidian_.base_url()},
                         {"obsidianApiKey", obsidian_.api_key()},
                         {"bookstackUrl", bookstack_.base_url()},
                         {"bookstackTokenId", "bookstack-id"},
                         {"bookstackTokenSecret", "bookstack-secret"},
                         {"searchEngineUrl", searxng_.base_url()},
                         {"searchEngineEnabled", true}};
        std::ofstream(folder / "config-store.json") << settings.dump();
        ::chmod((folder / "config-store.json").c_str(), 0600);
    }
    void TearDown() override { fs::remove_all(root_); }

    test::OrvikProcess start() {
        return test::OrvikProcess(root_, {"--headless"},
                                  {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()}});
    }

    fs::path root_;
    FakePaperless paperless_;
    FakeObsidian obsidian_;
    FakeBookStack bookstack_;
    FakeSearxng searxng_;
};

TEST_F(KnowledgeServicesProcess, HealthChecksReachEveryService) {
    auto orvik = start();
    auto reply = orvik.request("connector_health_check",
                               {{"connectorIds", {"paperless", "obsidian", "bookstack", "searxng"}}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump() << orvik.stderr_text();
    json healthy = {{"status", "healthy"}};
    EXPECT_EQ(
        reply["ok"],
        json({{"paperless", healthy}, {"obsidian", healthy}, {"bookstack", healthy}, {"searxng", healthy}}))
        << "the vault's self-signed certificate is accepted on loopback";
    EXPECT_EQ(paperless_.requests().back().header("authorization"), "Token paperless-token");
    EXPECT_EQ(obsidian_.requests().back().header("authorization"), "Bearer obsidian-key");
    orvik.close_stdin();
    EXPECT_EQ(orvik.wait(), 0);
}

TEST_F(KnowledgeServicesProcess, FetchesAPaperlessDocument) {
    auto orvik = start();
    auto reply = orvik.request(
        "fetch_paperless_document",
        {{"baseUrl", paperless_.base_url()}, {"token", paperless_.token()}, {"documentId", 21}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"]["title"], "Heating invoice");
    EXPECT_EQ(reply["ok"]["correspondent_name"], "Boiler Co");
    auto missing = orvik.request(
        "fetch_paperless_document",
        {{"baseUrl", paperless_.base_url()}, {"token", paperless_.token()}, {"documentId", 99}});
    EXPECT_EQ(missing.value("error", ""), R"(Paperless HTTP 404 Not Found: {"detail":"Not found."})")
        << missing.dump();
    orvik.close_stdin();
    EXPECT_EQ(orvik.wait(), 0);
}

}  // namespace
}  // namespace orvik::commands
