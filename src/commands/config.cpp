/*
 * Lets the page read and save the settings record and read or sync per-model API keys. Reads and
 * saves go through the shared config state. Key syncing opens the configuration store file on each
 * call. All five commands run as tasks.
 */
#include <nlohmann/json.hpp>

#include "commands/areas.hpp"
#include "config/model_keys.hpp"
#include "config/settings_save.hpp"
#include "json/reader.hpp"

namespace orvik::commands {
namespace {

Result<nlohmann::json> get_app_config(Call& call) {
    // Replies with the page form of the settings, read from the shared config state.
    return config::app_config_for_page(*call.state().config);
}

Result<nlohmann::json> update_app_config(Call& call) {
    auto next = ORVIK_TRY(call.arg<config::AppConfig>("config", config::deserialize_app_config));
    config::SaveOptions options;
    // The save gets the credentials-loaded signal together with the new record.
    options.hydration = &call.state().hydration;
    ORVIK_TRY(config::save_app_config(*call.state().config, next, options));
    return nullptr;
}

Result<nlohmann::json> get_configured_secret_fields(Call&) { return config::configured_secret_fields(); }

Result<nlohmann::json> get_model_api_keys(Call& call) {
    // The reply is an object keyed by id, so an id sent twice yields one key, with the later entry
    // kept.
    auto ids = ORVIK_TRY(call.arg<std::vector<std::string>>("ids", json::vector_of(json::read_string)));
    auto keys = ORVIK_TRY(config::get_model_api_keys(ids));
    nlohmann::json reply = nlohmann::json::object();
    for (auto& [id, key] : keys) reply[id] = std::move(key);
    return reply;
}

Result<nlohmann::json> sync_model_api_keys(Call& call) {
    auto models = ORVIK_TRY(
        call.arg<std::vector<config::ModelSecret>>("models", json::vector_of(config::read_model_secret)));
    // prune is required; a missing or non-boolean value fails before the store is opened.
    bool prune = ORVIK_TRY(call.arg<bool>("prune", json::read_bool));
    // The store file is opened afresh on each call instead of being kept in the shared state.
    auto store = ORVIK_TRY(config::StoreFile::open(config::kConfigStoreName));
    ORVIK_TRY(config::sync_model_api_keys(*store, models, prune));
    return nullptr;
}

}  // namespace

void add_config_commands(std::vector<Command>& table) {
    table.push_back({"get_app_config", Mode::Task, get_app_config});
    table.push_back({"update_app_config", Mode::Task, update_app_config});
    // Its credential reads can wait on a keyring prompt, so it answers from
    // the task pool instead of the window's main thread.
    table.push_back({"get_configured_secret_fields", Mode::Task, get_configured_secret_fields});
    table.push_back({"get_model_api_keys", Mode::Task, get_model_api_keys});
    table.push_back({"sync_model_api_keys", Mode::Task, sync_model_api_keys});
}

}  // namespace orvik::commands
