/*
 * Reads, diffs and writes per-model API keys in the credential store. get_model_api_keys resolves
 * each id to its account and reads it. sync_model_api_keys can first prune keys of models dropped
 * since the last pruning sync, using the id list kept under kModelApiKeyIds in the settings store,
 * and then writes each current model's key through store_model_secret.
 */
#include "config/model_keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "config/secrets.hpp"
#include "logging/log.hpp"

namespace orvik::config {

Result<ModelSecret> read_model_secret(json::Node value) {
    ModelSecret secret;
    // Both fields are required; a missing or non-string id or apiKey makes r.read() fail.
    json::Record r("ModelSecret", value);
    r.required("id", secret.id, json::read_string);
    r.required("apiKey", secret.api_key, json::read_string);
    ORVIK_TRY(r.read());
    return secret;
}

std::vector<std::string> diff_model_ids(const std::vector<std::string>& previous,
                                        const std::vector<std::string>& current) {
    std::vector<std::string> gone;
    // Linear search per id, so the cost grows with the product of the list sizes. Example:
    // previous [a, b, c] and current [b] give [a, c].
    for (const auto& id : previous)
        if (std::find(current.begin(), current.end(), id) == current.end()) gone.push_back(id);
    return gone;
}

Result<std::map<std::string, std::string>> get_model_api_keys(const std::vector<std::string>& ids) {
    std::map<std::string, std::string> keys;
    for (const auto& id : ids) {
        // The first unusable id fails the whole lookup; no partial map is returned.
        if (!validate_model_id(id)) return fail(fmt::format("not a usable model id: {}", quoted_literal(id)));
        const std::string account = model_secret_account(id);
        auto entry = ORVIK_TRY(credential_store_entry(account));
        auto value = entry.store->read(entry.service, entry.account);
        if (!value) return fail(fmt::format("could not read {}: {}", account, value.error()));
        // A missing entry or an empty stored value is left out of the map rather than mapped to
        // "".
        if (*value && !(*value)->empty()) keys.insert_or_assign(id, std::move(**value));
    }
    return keys;
}

Status sync_model_api_keys(StoreFile& store, const std::vector<ModelSecret>& models, bool prune) {
    if (prune) {
        std::vector<std::string> previous;
        if (auto stored = store.get(kModelApiKeyIds)) {
            // An absent or malformed stored list leaves previous empty, so nothing is pruned on
            // that run.
            if (auto ids = json::vector_of(json::read_string)(*stored)) previous = std::move(*ids);
        }
        std::vector<std::string> current;
        current.reserve(models.size());
        for (const auto& model : models) current.push_back(model.id);
        for (const auto& id : diff_model_ids(previous, current)) {
            // A failed clear only warns; the id is still left out of the list recorded below, so a
            // later pruning sync will not see it as gone.
            if (auto cleared = store_model_secret(id, ""); !cleared)
                logging::warn("orvik::commands::config",
                              "[secrets] could not clear key for deleted model {}: {}", id, cleared.error());
        }
        store.set(kModelApiKeyIds, current);
        // The id list is saved before any key is written, so a write that fails below leaves the
        // new list already recorded.
        ORVIK_TRY(store.save());
    }
    for (const auto& model : models) ORVIK_TRY(store_model_secret(model.id, model.api_key));
    return {};
}

}  // namespace orvik::config
