/*
 * Handles secrets at start-up, off the main thread. First, plaintext secrets found in the settings
 * store are copied to the credential store and blanked there. Then every secret field is read back
 * from the credential store and laid over the shared AppConfig, and finally the hydration signal
 * is raised. The overlay compares serializations of the record taken before and after the reads,
 * so a settings save that lands in between keeps its values. The shared record is locked only
 * briefly around each serialization, never during credential calls.
 */
#include "config/secrets_startup.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "config/secrets.hpp"
#include "logging/log.hpp"

namespace orvik::config {

using nlohmann::json;

SecretMoveOutcome migrate_secrets_to_keychain(const std::vector<std::pair<std::string, json>>& entries) {
    SecretMoveOutcome outcome;
    for (const auto& [key, value] : entries) {
        if (!is_secret_field(key)) continue;
        // Non-string values and empty texts are skipped and appear in neither moved nor kept.
        if (!value.is_string() || value.get_ref<const std::string&>().empty()) continue;
        if (auto stored = store_secret(key, value.get_ref<const std::string&>()); stored) {
            outcome.moved.push_back(key);
        } else {
            logging::error("orvik::secrets", "[secrets] {} stays in plaintext: {}", key, stored.error());
            outcome.kept.push_back(key);
        }
    }
    return outcome;
}

void move_plaintext_secrets(StoreFile& store) {
    // This snapshot, taken before any credential write, is the reference for which value each
    // moved key held.
    const auto entries = store.entries();
    const auto outcome = migrate_secrets_to_keychain(entries);
    if (!outcome.moved.empty()) {
        store.update([&](StoreEntries& current) {
            for (const auto& key : outcome.moved) {
                // Only the value that went to the keychain is cleared; a text
                // saved meanwhile is not ours to drop.
                auto before = std::find_if(entries.begin(), entries.end(),
                                           [&](const auto& e) { return e.first == key; });
                // Clearing only when the current value still equals the snapshot avoids wiping a
                // value written after the snapshot.
                if (current.get(key) == before->second) current.set(key, "");
            }
        });
        // If the save fails, the moved secrets sit both in the keychain and in plain text; only an
        // error is logged.
        if (auto saved = store.save(); saved)
            logging::info("orvik", "[secrets] moved {} credential(s) to the keychain", outcome.moved.size());
        else
            logging::error("orvik", "[secrets] migrated but could not clear plaintext: {}", saved.error());
    }
    if (!outcome.kept.empty())
        logging::error("orvik", "[secrets] {} credential(s) remain in plaintext: {}", outcome.kept.size(),
                       fmt::join(outcome.kept, ", "));
}

void hydrate_secrets(ConfigState* config, const HydrationSender* sender) {
    // What the record held before the slow reads; a field that differs from
    // it afterwards was changed by a settings save and keeps that value.
    std::optional<json> snapshot;
    if (config != nullptr) {
        // A poisoned lock leaves snapshot empty, which skips the overlay below, but the log line
        // and the signal still follow.
        if (auto guard = config->lock()) snapshot = serialize_app_config(**guard);
    }

    std::vector<std::pair<std::string_view, std::string>> hits;
    for (const auto key : SECRET_FIELDS) {
        // Each read may block on the credential store; hits holds only non-empty values, in
        // SECRET_FIELDS order.
        if (auto value = read_secret(key)) hits.emplace_back(key, std::move(*value));
    }

    if (config != nullptr && snapshot) {
        if (auto guard = config->lock()) {
            json object = serialize_app_config(**guard);
            if (object.is_object()) {
                for (const auto& [key, value] : hits) {
                    const std::string name(key);
                    const auto now = object.find(name);
                    const auto then = snapshot->find(name);
                    const bool in_now = now != object.end(), in_then = then != snapshot->end();
                    // Skip when the field appeared, vanished or changed since the snapshot,
                    // because a save landed in between and its value wins. For example, with
                    // paperlessToken "" in the snapshot and "abc" now, the stored hit is not
                    // applied.
                    if (in_now != in_then || (in_now && *now != *then)) continue;
                    // A legacy key that is not an AppConfig field is missing from both
                    // serializations, so it is added here too; what happens to it depends on
                    // deserialize_app_config.
                    object[name] = value;
                }
                // If deserialization fails, the record stays as it was and nothing is logged.
                if (auto record = deserialize_app_config(object)) **guard = std::move(*record);
            }
        }
    }

    logging::info("orvik", "[secrets] hydrated {} credential(s) from the keychain", hits.size());
    // The signal goes out even when no config was given or the overlay was skipped.
    if (sender != nullptr) sender->send(true);
}

void spawn_secrets_thread(std::shared_ptr<ConfigState> config, HydrationSender sender,
                          std::shared_ptr<StoreFile> store) {
    // The lambda owns the config, the sender and the store, keeping them alive after the caller
    // returns; the thread is detached, so nothing joins it.
    std::thread([config = std::move(config), sender = std::move(sender), store = std::move(store)] {
        // An escaping exception would end the process; the signal must come regardless.
        try {
            // Migration runs first so the values just moved are found by the hydration reads.
            if (store) move_plaintext_secrets(*store);
        } catch (const std::exception& error) {
            logging::error("orvik::secrets", "[secrets] moving plaintext secrets failed: {}", error.what());
        }
        try {
            hydrate_secrets(config.get(), &sender);
        } catch (const std::exception& error) {
            logging::error("orvik::secrets", "[secrets] hydration failed: {}", error.what());
            // The exception may have come before hydrate_secrets signalled, so the flag is raised
            // here.
            sender.send(true);
        }
    }).detach();
}

}  // namespace orvik::config
