/*
 * Tests the settings commands in two ways. Most tests drive a real headless orvik child process
 * through `OrvikProcess`. Its D-Bus session address points at a socket that never exists, so no
 * keyring is reachable and secret fields must be refused. One test instead calls
 * `dispatch_command` in process with a fake credential store and an inline main thread, to check
 * which thread reads credentials. Each reply is a JSON object holding either `ok` or `error`.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "commands/dispatcher.hpp"
#include "config/app_config.hpp"
#include "support/fake_credentials.hpp"
#include "support/orvik_process.hpp"

namespace orvik::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The settings commands of a headless orvik with no Secret Service reachable.
class ConfigCommandsHeadless : public ::testing::Test {
protected:
    void SetUp() override {
        // A random suffix keeps each test's root separate; a collision is not checked for.
        root_ = fs::temp_directory_path() / ("orvik-config-cmd-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_);
    }
    // Removes the whole root after each test, including whatever the child wrote under it.
    void TearDown() override { fs::remove_all(root_); }

    // Reads the persisted store under the root so saves can be checked on disk. `json::parse`
    // throws if the file is missing or not JSON.
    json store_file() const {
        std::ifstream in(root_ / "data" / "tech.quennimark.orvik" / "config-store.json");
        std::stringstream buffer;
        buffer << in.rdbuf();
        return json::parse(buffer.str());
    }
    std::map<std::string, std::string> no_keyring() const {
        // Points the session bus at a path that is never created, so any keyring connection fails.
        return {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()}};
    }

    fs::path root_;
};

TEST_F(ConfigCommandsHeadless, ReadSaveAndRefuse) {
    test::OrvikProcess orvik(root_, {"--headless"}, no_keyring());

    auto fetched = orvik.request("get_app_config");
    ASSERT_TRUE(fetched.contains("ok")) << fetched.dump();
    // A fresh root answers the serialized defaults.
    EXPECT_EQ(fetched["ok"], config::serialize_app_config(config::default_app_config()));
    EXPECT_EQ(orvik.request("get_configured_secret_fields")["ok"], json::array());

    json changed = fetched["ok"];
    changed["paperlessUrl"] = "http://127.0.0.1:8000";
    changed["syncIntervalHours"] = 0;
    auto saved = orvik.request("update_app_config", {{"config", changed}});
    // A successful save answers exactly `id` plus a null `ok`. The id is copied from the reply
    // because it is not under test.
    EXPECT_EQ(saved, (json{{"id", saved["id"]}, {"ok", nullptr}})) << saved.dump();
    EXPECT_EQ(orvik.request("get_app_config")["ok"], changed);
    // The new URL reached the file on disk as well as the in-memory config.
    EXPECT_EQ(store_file()["paperlessUrl"], "http://127.0.0.1:8000");

    // A typed secret cannot reach a credential store: nothing changes.
    json typed = changed;
    typed["ghostApiKey"] = "typed";
    typed["ghostTag"] = "news";
    auto refused = orvik.request("update_app_config", {{"config", typed}});
    // `rfind(prefix, 0) == 0` is a starts-with check; the error names the secret field that could
    // not be stored.
    EXPECT_EQ(refused.value("error", "").rfind("keychain unavailable for ghostApiKey: ", 0), 0u)
        << refused.dump();
    // The whole update is dropped, so the plain `ghostTag` sent alongside the secret is not stored
    // either.
    EXPECT_EQ(orvik.request("get_app_config")["ok"], changed);
    EXPECT_EQ(store_file()["ghostTag"], "");

    // A number where a string belongs fails decoding of the `config` argument as a whole.
    auto malformed = orvik.request("update_app_config", {{"config", {{"paperlessUrl", 5}}}});
    EXPECT_EQ(
        malformed.value("error", "").rfind("invalid args `config` for command `update_app_config`: ", 0), 0u)
        << malformed.dump();
    auto missing = orvik.request("update_app_config");
    EXPECT_EQ(missing.value("error", "").rfind("invalid args `config` for command `update_app_config`", 0),
              0u);
}

TEST_F(ConfigCommandsHeadless, ModelKeyCommands) {
    test::OrvikProcess orvik(root_, {"--headless"}, no_keyring());
    EXPECT_EQ(orvik.request("get_model_api_keys", {{"ids", json::array()}})["ok"], json::object());
    // A 129-character id is refused, and the message quotes the id back.
    auto unusable = orvik.request("get_model_api_keys", {{"ids", {std::string(129, 'x')}}});
    EXPECT_EQ(unusable.value("error", ""), "not a usable model id: \"" + std::string(129, 'x') + "\"");

    auto pruned = orvik.request("sync_model_api_keys", {{"models", json::array()}, {"prune", true}});
    EXPECT_TRUE(pruned.contains("ok")) << pruned.dump();
    // With prune set and no models, the stored id list ends up empty.
    EXPECT_EQ(store_file()["modelApiKeyIds"], json::array());

    auto no_prune = orvik.request("sync_model_api_keys", {{"models", json::array()}});
    // `prune` has no default; leaving it out is an argument error.
    EXPECT_EQ(no_prune.value("error", "").rfind("invalid args `prune` for command `sync_model_api_keys`", 0),
              0u)
        << no_prune.dump();
    auto bad_model = orvik.request("sync_model_api_keys", {{"models", {{{"id", "m"}}}}, {"prune", false}});
    EXPECT_EQ(bad_model.value("error", ""),
              "invalid args `models` for command `sync_model_api_keys`: missing field `apiKey`");
}

// A main thread that is the thread posting to it, so work it is given runs
// where the test can see it.
struct InlineMainThread final : platform::MainThread {
    // Runs posted work at once on the caller and claims the caller is always the main thread, so
    // any work marshalled to the main thread runs on the test thread.
    void post(std::function<void()> work) override { work(); }
    void run(std::function<void()> work) override { work(); }
    bool is_current() const override { return true; }
};

TEST(ConfigCommandsThreads, CredentialReadsNeverRunOnTheMainThread) {
    testing::ScopedFakeCredentialStore fake;
    // Stores one secret, so `get_configured_secret_fields` should report exactly that field.
    fake->put("ghostApiKey", "g");
    auto state = std::make_shared<AppState>();
    state->shell.main_thread = std::make_shared<InlineMainThread>();
    // The same arguments go to both commands.
    for (const std::string name : {"get_configured_secret_fields", "get_model_api_keys"}) {
        std::promise<Result<json>> reply;
        ASSERT_TRUE(dispatch_command(name, {{"ids", {"m"}}}, state,
                                     [&](Result<json> r) { reply.set_value(std::move(r)); }));
        auto result = reply.get_future().get();
        ASSERT_TRUE(result) << result.error();
        if (name == "get_configured_secret_fields") {
            EXPECT_EQ(*result, json::array({"ghostApiKey"}));
        }
    }
    // Guards against a vacuous pass: the loop below checks nothing if no credential call was
    // recorded.
    ASSERT_FALSE(fake->calls().empty());
    // The test thread stands in for the main thread here, so each store call must come from a
    // different thread.
    for (const auto& call : fake->calls()) EXPECT_NE(call.thread, std::this_thread::get_id()) << call.account;
}

}  // namespace
}  // namespace orvik::commands
