/*
 * Drives a headless orvik process through its request interface to check how config secrets are
 * handled. The first process saves a Ghost URL and key. It then checks that the key is listed as
 * configured but comes back blank, that a new URL with a blank key is refused, and that model keys
 * sync and prune. A second process on the same root shows that the stored key still guards the
 * URL. TearDown deletes the keyring entries by account, because the keyring is shared across runs
 * while each config root is not.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "config/secrets.hpp"
#include "platform/linux/credentials_secret_service.hpp"
#include "support/orvik_process.hpp"

// Runs orvik --headless against the gnome-keyring of scripts/test-suites/keyring.sh.
namespace orvik::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ConfigCommandsKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        // A random suffix gives each run its own config root. The keyring is not separated this
        // way, so TearDown clears its entries by name.
        root_ =
            fs::temp_directory_path() / ("orvik-config-keyring-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_);
    }
    void TearDown() override {
        auto store = platform::make_secret_service_store();
        // Removal results are ignored because an entry may already be gone, as model.kr-1.apiKey
        // is after the prune.
        for (const auto account : {"ghostApiKey", "model.kr-1.apiKey", "model.kr-2.apiKey"})
            (void)store->remove(config::kCredentialService, account);
        fs::remove_all(root_);
    }
    fs::path root_;
};

TEST_F(ConfigCommandsKeyring, SecretsGoToTheKeyringAndNeverBack) {
    {
        test::OrvikProcess orvik(root_, {"--headless"});
        json config = orvik.request("get_app_config")["ok"];
        config["ghostUrl"] = "http://127.0.0.1:2368";
        config["ghostApiKey"] = "kr-ghost";
        auto saved = orvik.request("update_app_config", {{"config", config}});
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
        EXPECT_EQ(orvik.request("get_configured_secret_fields")["ok"], json::array({"ghostApiKey"}));
        // The key is stored, yet get_app_config returns it as an empty string.
        EXPECT_EQ(orvik.request("get_app_config")["ok"]["ghostApiKey"], "");

        // A new destination without a new key is refused.
        config["ghostApiKey"] = "";
        config["ghostUrl"] = "http://127.0.0.1:2369";
        EXPECT_EQ(orvik.request("update_app_config", {{"config", config}}).value("error", ""),
                  "Enter a Ghost key for the new destination before saving it.");

        // With prune true, models missing from the list lose their keys. This form lists each
        // model as an object with id and apiKey.
        auto synced = orvik.request(
            "sync_model_api_keys",
            {{"models", {{{"id", "kr-1"}, {"apiKey", "k1"}}, {{"id", "kr-2"}, {"apiKey", "k2"}}}},
             {"prune", true}});
        ASSERT_TRUE(synced.contains("ok")) << synced.dump();
        // kr-3 was never synced, so it is absent from the map rather than present with an empty
        // value.
        EXPECT_EQ(orvik.request("get_model_api_keys", {{"ids", {"kr-1", "kr-2", "kr-3"}}})["ok"],
                  (json{{"kr-1", "k1"}, {"kr-2", "k2"}}));
        // The pair form of a model, and a prune that drops kr-1.
        auto pruned = orvik.request(
            "sync_model_api_keys", {{"models", json::array({json::array({"kr-2", "k2"})})}, {"prune", true}});
        ASSERT_TRUE(pruned.contains("ok")) << pruned.dump();
        EXPECT_EQ(orvik.request("get_model_api_keys", {{"ids", {"kr-1", "kr-2"}}})["ok"],
                  (json{{"kr-2", "k2"}}));
        // Closing stdin ends the process, which must exit with 0. Its stderr is printed on
        // failure.
        orvik.close_stdin();
        EXPECT_EQ(orvik.wait(), 0) << orvik.stderr_text();
    }
    // The next run reads the key back, so the guard still holds.
    test::OrvikProcess orvik(root_, {"--headless"});
    json config = orvik.request("get_app_config")["ok"];
    EXPECT_EQ(config["ghostUrl"], "http://127.0.0.1:2368");
    // The reloaded config carries a blank ghostApiKey, which is exactly the blank-key case the
    // guard refuses.
    config["ghostUrl"] = "http://127.0.0.1:2369";
    EXPECT_EQ(orvik.request("update_app_config", {{"config", config}}).value("error", ""),
              "Enter a Ghost key for the new destination before saving it.");
}

}  // namespace
}  // namespace orvik::commands
