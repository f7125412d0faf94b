#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "db/cleanup.hpp"
#include "db/pool.hpp"

namespace orvik::db {

// What the database task needs from the rest of start-up. Empty functions
// take the defaults noted beside them.
struct DatabaseTaskInputs {
    // The application configuration folder. Default: core::app_config_dir().
    std::function<Result<std::filesystem::path>()> config_dir;
    // The parsed "config-store.json"; an error means it could not be opened.
    // Default: reads the file from core::app_data_dir().
    std::function<Result<nlohmann::json>()> read_config_store;
    // The loaded `qdrantUrl`, sent by the setup step once the store has been
    // laid over the settings; a promise dropped unsent ends the wait.
    std::future<std::string> qdrant_url;
    // Reconciles sync status with the index generations of that URL.
    // Default: none, the step is skipped.
    std::function<Result<std::int64_t>(const PoolHandle&, std::string_view)> backfill;
    // The registry's set-once database slot; a second fill is dropped.
    std::function<void(const PoolHandle&)> fill_registry_slot;
    // Adds the pool to the shared state unless one is there.
    std::function<void(const PoolHandle&)> publish_pool;
    // Starts the clean-up without waiting for it. Default: a detached thread.
    std::function<void(std::function<void()>)> spawn;
    PoolOptions pool_options;
    LogSink log;
};

// The task body: opens the pool, starts the retention clean-up, waits for the
// Qdrant URL, reconciles, and only then hands the pool out. Every failure is
// logged; before the pool exists a failure leaves the database features off.
void init_database(DatabaseTaskInputs inputs);

// Runs init_database on a detached thread of its own.
void spawn_database_init(DatabaseTaskInputs inputs);

}  // namespace orvik::db
