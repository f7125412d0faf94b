// The four knowledge services reached by `orvik --headless`, each against its
// fake on loopback, with the settings a user would have saved.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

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

// Each test gets its own temporary root, four loopback fakes seeded with one boiler-related record
// apiece, and a saved settings store pointing at them, all in place before start() launches the
// binary.
class KnowledgeServicesProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // A random suffix keeps one test's root apart from another's; TearDown deletes the whole
        // tree.
        root_ = fs::temp_directory_path() / ("orvik-knowledge-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_);

        // The document carries correspondent 3 and the fake registers correspondent 3 by name, so
        // FetchesAPaperlessDocument can check that the id is turned into "Boiler Co".
        auto record =
            FakePaperless::document(21, "Heating invoice", "Invoice for the boiler service, paid in full.");
        record["correspondent"] = 3;
        paperless_.add_document(record);
        paperless_.add_correspondent(3, "Boiler Co");
        obsidian_.add_note({"Home/Boiler.md", "The boiler service is due every spring.", -0.2});
        // The title holds an HTML entity and the body holds markup; the search test expects the
        // title back as "Boiler & Heating", so entities in page titles are decoded.
        bookstack_.add_page({8, "Boiler &amp; Heating", "Resetting the <b>boiler</b> after a service"});
        searxng_.add_result(FakeSearxng::result("Boiler service guide", "https://example.org/boiler",
                                                "How often to service a boiler", 1.5));

        // Settings as they sit in the store before the secrets move to the
        // keychain; without a Secret Service they stay there and are used.
        auto folder = root_ / "data" / "tech.quennimark.orvik";
        // The folder and the file get owner-only modes, like a store the user saved.
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        // The document URL is saved with a trailing slash, yet the search test expects
        // "/api/documents/?..." with a single slash, so the base is joined without doubling it.
        // The health test checks that the token and API key saved here arrive as "Token ..." and
        // "Bearer ..." authorization headers.
        json settings = {{"paperlessUrl", paperless_.base_url() + "/"},
                         {"paperlessToken", paperless_.token()},
                         {"obsidianUrl", obsidian_.base_url()},
                         {"obsidianApiKey", obsidian_.api_key()},
                         {"bookstackUrl", bookstack_.base_url()},
                         {"bookstackTokenId", "bookstack-id"},
                         {"bookstackTokenSecret", "bookstack-secret"},
                         {"searchEngineUrl", searxng_.base_url()},
                         {"searchEngineEnabled", true}};
        // The temporary stream is flushed and closed at the end of this statement, before the
        // chmod and before any process reads the file.
        std::ofstream(folder / "config-store.json") << settings.dump();
        ::chmod((folder / "config-store.json").c_str(), 0600);
    }
    // Removes the settings store and anything the process wrote under the root.
    void TearDown() override { fs::remove_all(root_); }

    // The session bus address points at a socket path under the root that nothing creates, so no
    // session bus answers and the secrets stay in the store file.
    test::OrvikProcess start() {
        return test::OrvikProcess(root_, {"--headless"},
                                  {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()}});
    }

    // The root holds the process's data folder; the fakes are members, so each lives as long as
    // the fixture.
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
    // On failure, the reply and the process's stderr are both printed to show why.
    ASSERT_TRUE(reply.contains("ok")) << reply.dump() << orvik.stderr_text();
    json healthy = {{"status", "healthy"}};
    EXPECT_EQ(
        reply["ok"],
        json({{"paperless", healthy}, {"obsidian", healthy}, {"bookstack", healthy}, {"searxng", healthy}}))
        << "the vault's self-signed certificate is accepted on loopback";
    // requests().back() is the latest request each fake received, which here is the health probe.
    EXPECT_EQ(paperless_.requests().back().header("authorization"), "Token paperless-token");
    EXPECT_EQ(obsidian_.requests().back().header("authorization"), "Bearer obsidian-key");
    // Closing stdin ends the headless session, and the process must then exit with status 0.
    orvik.close_stdin();
    EXPECT_EQ(orvik.wait(), 0);
}

TEST_F(KnowledgeServicesProcess, OneSearchFusesEveryService) {
    auto orvik = start();
    auto reply = orvik.request("connector_search",
                               {{"query", "the boiler service"},
                                {"connectorIds", {"paperless", "obsidian", "bookstack", "searxng"}},
                                {"requestId", "palette-1"}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump() << orvik.stderr_text();
    const auto& found = reply["ok"];

    // Outcomes come back sorted by connector id, not in the order asked for (paperless, obsidian,
    // bookstack, searxng), and each is a success with one hit.
    json outcomes = json::array();
    for (const char* id : {"bookstack", "obsidian", "paperless", "searxng"})
        outcomes.push_back({{"connectorId", id}, {"status", "success"}, {"count", 1}});
    EXPECT_EQ(found["outcomes"], outcomes);

    const auto& results = found["results"];
    ASSERT_EQ(results.size(), 4u) << results.dump();
    std::set<std::string> sources;
    // Any first fused score passes against 1e9, so the loop checks only that scores never rise
    // from one hit to the next.
    double previous = 1e9;
    for (const auto& hit : results) {
        sources.insert(hit["source"].get<std::string>());
        ASSERT_TRUE(hit["metadata"].contains("fused_score")) << hit.dump();
        auto fused = hit["metadata"]["fused_score"].get<double>();
        EXPECT_LE(fused, previous) << "one list, best first";
        previous = fused;
    }
    EXPECT_EQ(sources, (std::set<std::string>{"paperless", "obsidian", "bookstack", "searxng"}));
    // Returns the title of the first hit from the given source, or an empty string if that source
    // has none.
    auto titled = [&](const std::string& source) {
        for (const auto& hit : results)
            if (hit["source"] == source) return hit["title"].get<std::string>();
        return std::string();
    };
    EXPECT_EQ(titled("bookstack"), "Boiler & Heating");
    // A vault note is titled by its path.
    EXPECT_EQ(titled("obsidian"), "Home/Boiler.md");

    // Each service was asked once with the keywords, encoded once.
    EXPECT_EQ(paperless_.requests().back().target, "/api/documents/?query=boiler%20service&page_size=5");
    EXPECT_EQ(obsidian_.requests().back().target, "/search/simple/?query=boiler%20service&contextLength=200");
    EXPECT_EQ(bookstack_.requests().back().target, "/api/search?query=boiler%20service&count=5");
    EXPECT_EQ(searxng_.requests().back().target, "/search?q=boiler%20service&format=json&categories=general");

    // There is one search:source_done event per source, each tagged with the caller's requestId;
    // the set of ids must match the sources that returned hits.
    std::set<std::string> done;
    for (int i = 0; i < 4; ++i) {
        auto event = orvik.wait_event("search:source_done");
        ASSERT_TRUE(event) << "source " << i;
        EXPECT_EQ((*event)["payload"]["requestId"], "palette-1");
        done.insert((*event)["payload"]["connectorId"].get<std::string>());
    }
    EXPECT_EQ(done, sources);
    orvik.close_stdin();
    EXPECT_EQ(orvik.wait(), 0);
}

// Here the URL and token come in the call's arguments rather than from the saved settings.
TEST_F(KnowledgeServicesProcess, FetchesAPaperlessDocument) {
    auto orvik = start();
    auto reply = orvik.request(
        "fetch_paperless_document",
        {{"baseUrl", paperless_.base_url()}, {"token", paperless_.token()}, {"documentId", 21}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"]["title"], "Heating invoice");
    EXPECT_EQ(reply["ok"]["correspondent_name"], "Boiler Co");
    // Id 99 was never added, so the fake answers 404, and the error text carries the status line
    // and the fake's JSON body unchanged.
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
