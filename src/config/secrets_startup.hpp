#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "config/config_state.hpp"
#include "config/hydration.hpp"
#include "config/store_file.hpp"

namespace orvik::config {

// Keys written to the credential store and keys left in plain text, each in
// the order the settings store listed them.
struct SecretMoveOutcome {
    std::vector<std::string> moved;
    std::vector<std::string> kept;
};

// Writes every entry whose key is a secret field and whose value is a
// non-empty text to the credential store. A failed write logs
// "[secrets] {} stays in plaintext: {}" and keeps the key.
SecretMoveOutcome migrate_secrets_to_keychain(
    const std::vector<std::pair<std::string, nlohmann::json>>& entries);

// Moves plaintext secrets out of the settings store: the moved keys are set
// to "" (the keys stay) and the store is saved once, with the log lines of
// the start-up sequence. A key whose value changed while its credential was
// written is left alone. Never fails.
void move_plaintext_secrets(StoreFile& store);

// Reads every secret field from the credential store with no lock held, lays
// the values found over the shared AppConfig, logs
// "[secrets] hydrated {} credential(s) from the keychain" and raises the
// signal, also when the overlay could not be made. A field that a settings
// save changed while the credential store was being read keeps the saved
// value.
void hydrate_secrets(ConfigState* config, const HydrationSender* sender);

// The secrets thread of the start-up: one detached thread that moves the
// plaintext secrets of `store` (when the settings store could be opened) and
// then hydrates. Credential calls can wait on a keyring prompt, so none of
// them runs on the main thread. Start it after the stored settings have been
// laid over AppConfig.
void spawn_secrets_thread(std::shared_ptr<ConfigState> config, HydrationSender sender,
                          std::shared_ptr<StoreFile> store);

}  // namespace orvik::config
