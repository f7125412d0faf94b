#include "db/task.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "core/paths.hpp"

namespace orvik::db {

namespace {

Result<nlohmann::json> read_store_file() {
    const auto path = core::app_data_dir() / "config-store.json";
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("cannot open {}", path.string()));
    auto parsed = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return fail(fmt::format("{} is not valid JSON", path.string()));
    return parsed;
}

void spawn_detached(std::function<void()> job) { std::thread(std::move(job)).detach(); }

Status wait_and_backfill(DatabaseTaskInputs& inputs, const PoolHandle& pool) {
    std::string url;
    try {
        url = inputs.qdrant_url.get();
    } catch (const std::future_error&) {
        return fail("Persisted configuration did not finish loading");
    }
    if (!inputs.backfill) return {};
    ORVIK_TRY(inputs.backfill(pool, url));
    return {};
}

}  // namespace

void init_database(DatabaseTaskInputs inputs) {
    const auto& log = inputs.log;
    auto folder =
        inputs.config_dir ? inputs.config_dir() : Result<std::filesystem::path>(core::app_config_dir());
    if (!folder) {
        emit(log,
             {logging::Level::Error,
              fmt::format("Failed to resolve app config dir; DB features disabled: {}", folder.error())});
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error) {
        emit(log, {logging::Level::Error,
                   fmt::format("Failed to create app config dir {}; DB features disabled: {}",
                               folder->string(), error.message())});
        return;
    }

    auto pool = open_pool(*folder / "orvik.db", inputs.pool_options);
    if (!pool) {
        emit(log,
             {logging::Level::Error, fmt::format("Failed to initialize database pool: {}", pool.error())});
        return;
    }

    auto store = inputs.read_config_store ? inputs.read_config_store() : read_store_file();
    if (auto days = retention_days_from_store(store)) {
        auto spawn = inputs.spawn ? inputs.spawn : spawn_detached;
        spawn([pool = *pool, days = *days, log] { run_startup_cleanup(pool, days, log); });
    }

    if (auto reconciled = wait_and_backfill(inputs, *pool); !reconciled)
        emit(log, {logging::Level::Error, "Generation stamp reconciliation failed",
                   std::pair<std::string, std::string>{"error", reconciled.error()}});

    if (inputs.fill_registry_slot) inputs.fill_registry_slot(*pool);
    if (inputs.publish_pool) inputs.publish_pool(*pool);
    emit(log, {logging::Level::Info, "Database connection pool initialized"});
}

void spawn_database_init(DatabaseTaskInputs inputs) {
    std::thread([inputs = std::move(inputs)]() mutable {
        try {
            init_database(std::move(inputs));
        } catch (const std::exception& exception) {
            emit({}, {logging::Level::Error, fmt::format("database task failed: {}", exception.what())});
        }
    }).detach();
}

}  // namespace orvik::db
