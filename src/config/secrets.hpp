#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/credentials.hpp"

namespace orvik::config {

// The setting keys whose values are secrets. The first 15 are AppConfig
// fields; the last six are keys older versions kept in the settings file.
// Each key is also the credential-store account of its value.
inline constexpr std::array<std::string_view, 21> SECRET_FIELDS = {
    "paperlessToken",     "obsidianApiKey",    "bookstackTokenId", "bookstackTokenSecret", "qdrantApiKey",
    "emailAccessToken",   "nextcloudPassword", "embeddingApiKey",  "linearApiKey",         "clickupApiKey",
    "outlineApiKey",      "joplinApiKey",      "wikijsApiKey",     "ghostApiKey",          "karakeepApiKey",
    "gdriveAccessToken",  "braveApiKey",       "notionApiKey",     "slackBotToken",        "n8nApiKey",
    "confluenceApiToken",
};

// The secret keys that are AppConfig fields, in the same order.
inline constexpr std::span<const std::string_view, 15> SETTINGS_SECRET_FIELDS{SECRET_FIELDS.data(), 15};

// The service name of every credential-store entry (the bundle identifier).
inline constexpr std::string_view kCredentialService = "tech.quennimark.orvik";

// The longest value an entry may hold, in UTF-16 code units.
inline constexpr std::size_t kMaxSecretUtf16Units = 1280;

bool is_secret_field(std::string_view key);

// A model id is usable as part of an account name when its UTF-8 form has 1
// to 128 bytes and it holds no control character (U+0000..U+001F,
// U+007F..U+009F).
bool validate_model_id(std::string_view model_id);

// "model.{id}.apiKey".
std::string model_secret_account(std::string_view model_id);

struct CredentialEntry {
    std::string service;
    std::string account;
    std::shared_ptr<platform::CredentialStore> store;
};

// Opens the entry (service, account); fails with
// "keychain unavailable for {account}: {reason}". Logs nothing.
Result<CredentialEntry> credential_store_entry(std::string_view account);

// The stored value, or none when the entry cannot be opened, is missing or
// is empty. Other read failures log "[secrets] could not read {}: {}".
std::optional<std::string> read_secret(std::string_view account);

// Writes a non-empty value ("could not store {}: {}" on failure, also for a
// value over the UTF-16 limit); an empty value deletes the entry (a missing
// entry is success, other failures "could not clear {}: {}"). Logs nothing.
Status store_secret(std::string_view account, std::string_view value);

// store_secret under "model.{id}.apiKey", after validate_model_id; an
// unusable id fails with "refusing to store a credential under model id {}"
// and the id as a quoted, escaped literal.
Status store_model_secret(std::string_view model_id, std::string_view value);

// The id as a double-quoted literal with backslash, double quote and control
// characters escaped, as the refusal above shows it.
std::string quoted_literal(std::string_view text);

}  // namespace orvik::config
