#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/result.hpp"
#include "db/pool.hpp"
#include "logging/log.hpp"

namespace orvik::db {

inline constexpr std::int64_t kDefaultRetentionDays = 90;

// The retention period of the start-up clean-up, from the parsed
// "config-store.json" (an error: the store could not be opened). A null or
// absent `compliance.dataRetentionDays`, or no `compliance` at all, means no
// limit (nullopt). Any other value that is not an integer of at least 1 gives
// 90 days.
std::optional<std::int64_t> retention_days_from_store(const Result<nlohmann::json>& store);

// now − days × 86400, saturating at the smallest Unix time instead of
// wrapping, so a huge period never yields a cut-off after now.
std::int64_t retention_cutoff(std::int64_t now_seconds, std::int64_t days);

struct PurgeCounts {
    std::uint64_t history = 0;
    std::uint64_t audit = 0;
};

// Deletes unpinned search history and audit rows whose created_at is below the
// cut-off (rows at the cut-off stay). Two statements, each its own implicit
// transaction: a failed audit delete keeps the history rows deleted.
Result<PurgeCounts> purge_old_records(const PoolHandle& pool, std::int64_t days);

// One line the database code logs, for observers in tests.
struct LogLine {
    logging::Level level;
    std::string message;
    // One structured field, such as `error`.
    std::optional<std::pair<std::string, std::string>> field = std::nullopt;
};
// Writes to the log; an observer set here sees each line as well.
using LogSink = std::function<void(const LogLine&)>;
void emit(const LogSink& observer, LogLine line);

// Runs purge_old_records once and logs the outcome; nothing when no row went.
void run_startup_cleanup(const PoolHandle& pool, std::int64_t days, const LogSink& observer = {});

}  // namespace orvik::db
