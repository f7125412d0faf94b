/*
 * Tests the connector commands through `dispatch_command` in process, and the connector list
 * through a headless child process. `run` turns the callback reply into a blocking result.
 * `loaded_state` sends `true` on the state's hydration sender before any command runs. Network
 * services are replaced by local fakes (`HttpPeer`, `FakePaperless`) that count the requests they
 * receive, so tests can show that refused arguments send nothing and that discovery probes only
 * the given targets.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <random>

#include "commands/dispatcher.hpp"
#include "connectors/registry.hpp"
#include "support/fake_paperless.hpp"
#include "support/http_peer.hpp"
#include "support/orvik_process.hpp"

namespace orvik::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Blocks on the promise until the command's callback fires.
Result<json> run(const std::shared_ptr<AppState>& state, const std::string& name, json args) {
    std::promise<Result<json>> reply;
    bool handled = dispatch_command(name, std::move(args), state,
                                    [&](Result<json> result) { reply.set_value(std::move(result)); });
    // An unknown name never calls the callback, so the helper fails at once instead of waiting on
    // the future.
    if (!handled) return fail("not in the table: " + name);
    return reply.get_future().get();
}

std::shared_ptr<AppState> loaded_state() {
    auto state = std::make_shared<AppState>();
    // Sends `true` on the hydration channel before any command runs.
    state->hydration_sender.send(true);
    return state;
}

TEST(ConnectorCommands, SchemaLookup) {
    auto state = loaded_state();
    auto obsidian = run(state, "get_connector_config_schema", {{"connectorId", "obsidian"}});
    ASSERT_TRUE(obsidian) << obsidian.error();
    // The obsidian schema has two fields; the second has a null placeholder.
    ASSERT_EQ(obsidian->size(), 2u);
    EXPECT_EQ((*obsidian)[0]["appConfigKey"], "obsidianUrl");
    EXPECT_EQ((*obsidian)[1]["placeholder"], nullptr);

    struct Case {
        json args;
        std::string error;
    };
    // Connector ids match case-sensitively, and an empty id gets the same not-found message.
    const Case cases[] = {
        {{{"connectorId", "Obsidian"}}, "Connector 'Obsidian' not found"},
        {{{"connectorId", ""}}, "Connector '' not found"},
    };
    for (const auto& c : cases) {
        auto reply = run(state, "get_connector_config_schema", c.args);
        ASSERT_FALSE(reply) << c.args.dump();
        EXPECT_EQ(reply.error(), c.error);
    }
    auto missing = run(state, "get_connector_config_schema", json::object());
    ASSERT_FALSE(missing);
    // Without `connectorId`, the error at least names the missing key.
    EXPECT_NE(missing.error().find("connectorId"), std::string::npos) << missing.error();
}

TEST(ConnectorCommands, HealthCheckAndDiscover) {
    auto state = loaded_state();
    {
        // The guard must be valid before it is dereferenced; turning search off changes which ids
        // the health check reports.
        auto guard = state->config->lock();
        ASSERT_TRUE(guard);
        (*guard)->search_engine_enabled = false;
    }
    struct Case {
        json ids;
        json expected;
    };
    // Cases: an empty list gives an empty object. With search disabled, searxng is left out. The
    // duplicate paperless id appears once, and the unknown id is dropped. Nextcloud is reported as
    // unreachable in this build.
    const Case cases[] = {
        {json::array(), json::object()},
        {{"searxng"}, json::object()},
        {{"paperless", "paperless", "unknown"},
         {{"paperless", {{"status", "unreachable"}, {"reason", "URL or token not configured"}}}}},
        {{"nextcloud"},
         {{"nextcloud",
           {{"status", "unreachable"}, {"reason", "Nextcloud is not available in this build"}}}}},
    };
    for (const auto& c : cases) {
        auto reply = run(state, "connector_health_check", {{"connectorIds", c.ids}});
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, c.expected) << c.ids.dump();
    }
    // Discoveries probe a peer that knows none of the services, never this
    // machine's real ports.
    orvik::testing::HttpPeer nobody;
    connectors::DiscoveryTargets targets;
    // Paperless takes a list of origins, while the other three targets each take one; every target
    // is the same peer.
    targets.paperless = {nobody.origin()};
    targets.obsidian = targets.bookstack = targets.searxng = nobody.origin();
    state->registry = connectors::make_connector_registry(targets);
    auto discovered = run(state, "connector_discover", json::object());
    ASSERT_TRUE(discovered) << discovered.error();
    // The peer knows none of the services, so nothing is found, yet each of the four targets was
    // probed once.
    EXPECT_EQ(*discovered, json::array());
    EXPECT_EQ(nobody.request_count(), 4u);
}

TEST(ConnectorCommands, FetchPaperlessDocument) {
    auto state = loaded_state();
    orvik::testing::FakePaperless archive("tok");
    auto record = orvik::testing::FakePaperless::document(4, "Receipt", "paid");
    // Correspondent id 2 is registered below, so the reply can resolve it to the name "Shop".
    record["correspondent"] = 2;
    archive.add_document(record);
    archive.add_correspondent(2, "Shop");

    auto reply = run(state, "fetch_paperless_document",
                     {{"baseUrl", archive.base_url() + "/"}, {"token", "tok"}, {"documentId", 4}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["title"], "Receipt");
    EXPECT_EQ((*reply)["correspondent_name"], "Shop");
    EXPECT_EQ((*reply)["document_type_name"], nullptr);
    // Eleven fields are expected, including a null `document_type_name` because no type was set.
    EXPECT_EQ(reply->size(), 11u);

    struct Case {
        json args;
        std::string error_prefix;
    };
    // Cases: 4.5 is not an integer. The next id is one past the largest signed 64-bit value. The
    // token is missing. The token is wrong, which passes decoding and gets the archive's 401 body
    // back.
    const Case cases[] = {
        {{{"baseUrl", archive.base_url()}, {"token", "tok"}, {"documentId", 4.5}},
         "invalid args `documentId` for command `fetch_paperless_document`"},
        {{{"baseUrl", archive.base_url()}, {"token", "tok"}, {"documentId", 9223372036854775808u}},
         "invalid args `documentId` for command `fetch_paperless_document`"},
        {{{"baseUrl", archive.base_url()}, {"documentId", 4}},
         "invalid args `token` for command `fetch_paperless_document`"},
        {{{"baseUrl", archive.base_url()}, {"token", "wrong"}, {"documentId", 4}},
         R"(Paperless HTTP 401 Unauthorized: {"detail":"Invalid token."})"},
    };
    auto before = archive.request_count();
    for (const auto& c : cases) {
        auto refused = run(state, "fetch_paperless_document", c.args);
        ASSERT_FALSE(refused) << c.args.dump();
        EXPECT_TRUE(refused.error().starts_with(c.error_prefix)) << refused.error();
    }
    // Only the wrong-token case reaches the server, so the count rises by exactly one.
    EXPECT_EQ(archive.request_count(), before + 1) << "refused arguments send nothing";
}

TEST(ConnectorCommands, HeadlessListsEverySource) {
    // A random suffix gives the child process its own root.
    auto root = fs::temp_directory_path() / ("orvik-connector-cmd-" + std::to_string(std::random_device{}()));
    fs::create_directories(root);
    {
        // The bus address points at a missing socket, so the child starts without a keyring.
        test::OrvikProcess orvik(root, {"--headless"},
                                 {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()}});
        auto reply = orvik.request("get_connectors");
        ASSERT_TRUE(reply.contains("ok")) << reply.dump();
        const auto& list = reply["ok"];
        // The list has 16 entries in a fixed order; the indexes checked below depend on that
        // order.
        ASSERT_EQ(list.size(), 16u);
        EXPECT_EQ(list[0]["id"], "paperless");
        EXPECT_EQ(list[6]["category"], "webSearch");
        EXPECT_EQ(list[7]["id"], "lm_studio");
        EXPECT_EQ(list[7]["hasSearch"], false);
        EXPECT_EQ(list[15]["id"], "karakeep");
        EXPECT_EQ(list[1]["configSchema"].size(), 2u);

        auto unknown = orvik.request("get_connector_config_schema", {{"connectorId", "Paperless"}});
        EXPECT_EQ(unknown.value("error", ""), "Connector 'Paperless' not found") << unknown.dump();
        // Closing stdin lets the child exit, and exit code 0 shows it shut down cleanly.
        orvik.close_stdin();
        EXPECT_EQ(orvik.wait(), 0);
    }
    // The root is removed after the block, once the child process object has gone.
    fs::remove_all(root);
}

}  // namespace
}  // namespace orvik::commands
