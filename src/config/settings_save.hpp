#pragma once

// Reading and saving the whole settings record for the page. Secrets never
// go to the page; a save keeps stored secrets the page left blank, refuses
// to carry a stored secret to a changed destination, and either lands whole
// (credential store, settings file, shared record) or leaves all three as
// they were.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "config/config_state.hpp"
#include "config/hydration.hpp"
#include "config/store_file.hpp"
#include "core/result.hpp"

namespace orvik::config {

// The 15 secret fields of AppConfig, keyed as in SETTINGS_SECRET_FIELDS.
inline constexpr std::array<std::pair<std::string_view, std::string AppConfig::*>, 15> kSecretMembers{{
    {"paperlessToken", &AppConfig::paperless_token},
    {"obsidianApiKey", &AppConfig::obsidian_api_key},
    {"bookstackTokenId", &AppConfig::bookstack_token_id},
    {"bookstackTokenSecret", &AppConfig::bookstack_token_secret},
    {"qdrantApiKey", &AppConfig::qdrant_api_key},
    {"emailAccessToken", &AppConfig::email_access_token},
    {"nextcloudPassword", &AppConfig::nextcloud_password},
    {"embeddingApiKey", &AppConfig::embedding_api_key},
    {"linearApiKey", &AppConfig::linear_api_key},
    {"clickupApiKey", &AppConfig::clickup_api_key},
    {"outlineApiKey", &AppConfig::outline_api_key},
    {"joplinApiKey", &AppConfig::joplin_api_key},
    {"wikijsApiKey", &AppConfig::wikijs_api_key},
    {"ghostApiKey", &AppConfig::ghost_api_key},
    {"karakeepApiKey", &AppConfig::karakeep_api_key},
}};

// A copy of `config` with every secret field set to "".
AppConfig without_secrets(const AppConfig& config);

// The shared record as the page may see it, secrets blanked.
Result<nlohmann::json> app_config_for_page(ConfigState& state);

// The refusal a save from `old` to `next` earns, if any: a stored secret
// would follow a changed destination without a newly typed one. The
// embedding row is looked at first, then the service rows in a fixed order.
std::optional<std::string> destination_guard_refusal(const AppConfig& old, const AppConfig& next);

// `next` over `old`, except that a secret `next` leaves empty keeps old's value.
Result<AppConfig> merge_app_config(const AppConfig& old, const AppConfig& next);

struct SaveOptions {
    // Waited for (at most `secrets_wait`) so the guard sees the stored secrets.
    const Hydration* hydration = nullptr;
    std::chrono::steady_clock::duration secrets_wait = kSecretsWait;
    // Opens "config-store.json"; StoreFile::open when unset.
    std::function<Result<std::shared_ptr<StoreFile>>()> open_store;
    // Receives the saved syncIntervalHours; the scheduler's interval when unset.
    std::function<void(std::uint64_t)> hand_over_interval;
};

// Saves a whole record from the page. Saves run one at a time. Credentials
// are written first (a failure puts back the ones already written), then the
// settings file; the shared record is replaced only when both succeeded.
Status save_app_config(ConfigState& state, const AppConfig& next, const SaveOptions& options = {});

// The keys of SETTINGS_SECRET_FIELDS the credential store holds a value for,
// in table order. Blocks on the credential store: never call it on the
// window's main thread.
std::vector<std::string> configured_secret_fields();

}  // namespace orvik::config
